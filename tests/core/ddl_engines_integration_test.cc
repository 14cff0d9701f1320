// The DDL, view, index and rebuild steps of the planners on every engine:
// real SQLite files (strict), a real PostgreSQL cluster and the real libduckdb
// (not strict), read back from each engine's catalog.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/rebuild.h"
#include "core/shape.h"
#include "core/table_ddl.h"
#include "plan_test_util.h"
#include "storage/engines_fixture.h"

namespace qv::core {
namespace {
using qv::storage::Engine;
using qv::storage::Storage;
using qv::storage::testing::EnginePair;
using qv::testing::J;
using qv::testing::Names;
using qv::testing::views;
using Owned = std::vector<std::string>;

// Gives values of different engines one comparable text form. Reals come out with six decimals,
// 1.5 as 1.500000, so tests that read a real convert it in SQL first.
std::string cellText(const storage::Value& v) {
  switch (v.tag()) {
    case storage::Value::Tag::Null:
      return "NULL";
    case storage::Value::Tag::Integer:
      return std::to_string(v.asInt());
    case storage::Value::Tag::Real:
      return std::to_string(v.asReal());
    case storage::Value::Tag::Text:
    case storage::Value::Tag::Blob:
      return v.bytes();
    case storage::Value::Tag::Boolean:
      return v.asBool() ? "true" : "false";
  }
  return "?";
}

// Each test and engine gets its own fixture object, so tables made in one test do not reach the
// next. pair_ owns the storage and db_ only borrows from it, so db_ must not be used after pair_
// is reset.
class EngineDdl : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    pair_ = std::make_unique<EnginePair>(GetParam());
    // A fatal failure here makes gtest skip the test body, which would otherwise use a null db_.
    ASSERT_TRUE(pair_->rw);
    db_ = pair_->rw.get();
  }
  bool strict() const { return GetParam() == Engine::sqlite; }

  // ASSERT leaves only this helper, not the calling test, so a failed statement is reported and
  // the test goes on.
  void exec(const std::string& sql) {
    auto r = db_->execSimple(sql);
    ASSERT_TRUE(r) << sql << ": " << storage::errorName(r.error()) << " " << db_->errMsg();
  }
  // For statements that are expected to be refused; it does not tell why one failed, so the test
  // must leave a single possible cause.
  bool tryExec(const std::string& sql) { return db_->execSimple(sql).has_value(); }
  // Runs the steps in array order and does not stop at a failed one. The rebuild tests loop by
  // themselves instead, because there the first error has to end the transaction.
  void run(const json::Value& steps) {
    for (const auto& s : steps.asArray()) exec(s.find("sql")->asString());
  }
  // The first column of every row, as text.
  Owned column(const std::string& sql) {
    Owned out;
    auto rows = db_->query(sql);
    EXPECT_TRUE(rows) << sql << ": " << db_->errMsg();
    if (rows) {
      for (const auto& r : *rows) out.push_back(cellText(r[0]));
    }
    return out;
  }
  // An error reads as an empty list, just like a table without columns; the tests use that to see
  // that a view or table is gone.
  Owned columns(const std::string& table) { return db_->tableColumns(table).value_or(Owned{}); }
  Owned keyColumns(const std::string& table) { return db_->tablePkColumns(table).value_or(Owned{}); }
  Owned indexes(const std::string& table) {
    Owned out = db_->indexNames(table).value_or(Owned{});
    // Sorted so that the expected lists do not depend on catalog order. A space sorts before an
    // underscore, hence "p uid" before "p_name".
    std::sort(out.begin(), out.end());
    return out;
  }
  Owned notNullColumns(const std::string& table) {
    if (GetParam() == Engine::sqlite) {
      return column("SELECT name FROM pragma_table_info('" + table + "') WHERE \"notnull\" = 1 ORDER BY cid");
    }
    // information_schema.columns spans the schemas of the database, so on PostgreSQL a table of
    // the same name elsewhere would mix in its columns.
    std::string schema = GetParam() == Engine::postgres ? " AND table_schema = current_schema()" : "";
    return column("SELECT column_name FROM information_schema.columns WHERE table_name = '" + table +
                  "' AND is_nullable = 'NO'" + schema + " ORDER BY ordinal_position");
  }
  Owned referencedTables(const std::string& table) {
    switch (GetParam()) {
      case Engine::sqlite:
        return column("SELECT \"table\" FROM pragma_foreign_key_list('" + table + "')");
      case Engine::postgres:
        // confrelid is the referenced table and conrelid the one holding the key. to_regclass
        // gives NULL for an unknown name, which yields no rows instead of an error.
        return column(
            "SELECT cl.relname::text FROM pg_constraint co JOIN pg_class cl ON cl.oid = co.confrelid "
            "WHERE co.contype = 'f' AND co.conrelid = to_regclass('" +
            table + "')");
      case Engine::duckdb:
        return column("SELECT referenced_table FROM duckdb_constraints() WHERE table_name = '" + table +
                      "' AND constraint_type = 'FOREIGN KEY'");
    }
    return {};
  }

  std::unique_ptr<EnginePair> pair_;
  Storage* db_ = nullptr;
};

// A default is SQL text, so the string x carries its own quotes.
const char* kParentCols =
    R"([{"name":"id","type":"INTEGER"},{"name":"name","type":"TEXT","required":true,"default":"'x'"},)"
    R"({"name":"uid","type":"TEXT"}])";
const char* kChildCols =
    R"([{"name":"id","type":"INTEGER"},{"name":"pid","type":"INTEGER"},{"name":"note","type":"TEXT"}])";
const char* kChildFks = R"([{"columns":["pid"],"references":"p","parent_columns":["id"]}])";

TEST_P(EngineDdl, TablesKeysForeignKeysViewsAndIndexes) {
  run(*createTableSteps("p", J(kParentCols), Names{"id"}, J("[]"), strict()));
  // The parent has to exist first, since PostgreSQL refuses a REFERENCES clause to an unknown
  // table.
  run(*createTableSteps("c", J(kChildCols), Names{"id"}, J(kChildFks), strict()));
  run(*createTableSteps("k",
                        J(R"([{"name":"a","type":"TEXT"},{"name":"b","type":"INTEGER"},{"name":"v","type":"REAL"}])"),
                        Names{"a", "b"}, J("[]"), strict()));
  EXPECT_EQ(columns("p"), (Owned{"id", "name", "uid"}));
  EXPECT_EQ(keyColumns("p"), (Owned{"id"}));
  EXPECT_EQ(keyColumns("k"), (Owned{"a", "b"}));
  // The id column is not marked required; it reads as NOT NULL because it is the key.
  EXPECT_EQ(notNullColumns("p"), (Owned{"id", "name"}));
  EXPECT_EQ(notNullColumns("k"), (Owned{"a", "b"}));
  EXPECT_EQ(referencedTables("c"), (Owned{"p"}));
  EXPECT_TRUE(referencedTables("p").empty());
  exec("INSERT INTO p (id) VALUES (1);");
  EXPECT_EQ(column("SELECT name FROM p"), (Owned{"x"}));
  EXPECT_FALSE(tryExec("INSERT INTO c (id, pid) VALUES (1, 99);"));
  // The same row with an existing parent goes in, so the refusal of pid 99 came from the foreign
  // key.
  exec("INSERT INTO c (id, pid) VALUES (1, 1);");

  // The view leaves uid out. When metadata is the only column offered, nothing is left to show and
  // the view is removed.
  run(*viewSteps("p", views(columns("p"))));
  EXPECT_EQ(columns("p_view"), (Owned{"id", "name"}));
  run(*viewSteps("p", Names{"metadata"}));
  EXPECT_TRUE(columns("p_view").empty());

  auto want = J(R"([{"name":"p_name","columns":["name"],"unique":true},{"name":"p uid","columns":["uid","name"]}])");
  // The plan is computed from the index names present now, so it has to be made anew after each
  // change.
  auto plan = *indexSyncPlan("p", views(indexes("p")), want);
  run(*plan.find("drops"));
  run(*plan.find("creates"));
  EXPECT_EQ(indexes("p"), (Owned{"p uid", "p_name"}));
  // Row 1 already holds the default name 'x' and id 2 is free, so only the unique index can refuse
  // this.
  EXPECT_FALSE(tryExec("INSERT INTO p (id, name) VALUES (2, 'x');"));
  auto again = *indexSyncPlan("p", views(indexes("p")), want);
  EXPECT_TRUE(again.find("drops")->asArray().empty() && again.find("creates")->asArray().empty());
  // p_name is no longer wanted and goes. The planner is given the names of existing indexes, not
  // their columns, and the check below compares names too.
  auto smaller = *indexSyncPlan("p", views(indexes("p")), J(R"([{"name":"p uid","columns":["uid"]}])"));
  run(*smaller.find("drops"));
  run(*smaller.find("creates"));
  EXPECT_EQ(indexes("p"), (Owned{"p uid"}));
}

// Without STRICT no cast is written: the engine converts on assignment, which
// PostgreSQL does towards text but not from text to numbers.
TEST_P(EngineDdl, RebuildInOneTransactionKeepsRows) {
  // Created without STRICT on each engine, so on SQLite the rebuild also has to turn a plain table
  // into a strict one.
  run(*createTableSteps("p",
                        J(R"([{"name":"id","type":"INTEGER"},{"name":"name","type":"TEXT"},)"
                          R"({"name":"uid","type":"INTEGER"}])"),
                        Names{"id"}, J("[]"), false));
  exec("INSERT INTO p (id, name, uid) VALUES (1, 'a', 10);");
  exec("INSERT INTO p (id, name, uid) VALUES (2, 'b', 20);");
  auto cols = J(R"([{"name":"id","type":"INTEGER"},{"name":"name","type":"TEXT","required":true},)"
                R"({"name":"uid","type":"TEXT"},{"name":"score","type":"REAL","default":"1.5"}])");
  // The last column argument lists what the old table has. id, name and uid exist on both sides
  // and are copied; score is new and takes its default.
  auto steps = *rebuildSteps("p", cols, Names{"id"}, J("[]"), views(columns("p")), strict());
  ASSERT_EQ(steps.asArray().size(), 5u);
  auto done = db_->transaction([&](Storage& s) -> Result<void, storage::Error> {
    for (const auto& step : steps.asArray()) {
      // Returning the first error ends the steps and makes the transaction fail as a whole.
      auto r = s.execSimple(step.find("sql")->asString());
      if (!r) return r;
    }
    return {};
  });
  ASSERT_TRUE(done) << db_->errMsg();
  EXPECT_EQ(columns("p"), (Owned{"id", "name", "uid", "score"}));
  EXPECT_EQ(keyColumns("p"), (Owned{"id"}));
  EXPECT_EQ(notNullColumns("p"), (Owned{"id", "name"}));
  EXPECT_EQ(column("SELECT name FROM p ORDER BY id"), (Owned{"a", "b"}));
  EXPECT_EQ(column("SELECT uid || '!' FROM p ORDER BY id"), (Owned{"10!", "20!"}));
  // 1.5 doubled is 3 in both rows, which reads the same on each engine without depending on how a
  // real is printed.
  EXPECT_EQ(column("SELECT CAST(score * 2 AS INTEGER) FROM p ORDER BY id"), (Owned{"3", "3"}));
  // STRICT exists only on SQLite. The two value_or calls unwrap first a failed lookup, then an
  // absent definition.
  if (strict()) {
    EXPECT_FALSE(strictMissing(db_->tableDdl("p").value_or(std::nullopt).value_or("")));
  }
  // The working table must not outlive the rebuild.
  EXPECT_TRUE(columns("p__migrating").empty());
}

// A copy that breaks the new key fails inside the transaction, which rolls
// back: the old table and its rows are untouched.
TEST_P(EngineDdl, FailedRebuildRollsBack) {
  run(*createTableSteps("p", J(kParentCols), Names{"id"}, J("[]"), strict()));
  exec("INSERT INTO p (id, name, uid) VALUES (1, 'a', 'same');");
  exec("INSERT INTO p (id, name, uid) VALUES (2, 'b', 'same');");
  // The new key is uid, and both rows hold 'same', so the copy meets a duplicate key on the second
  // row.
  auto steps = *rebuildSteps("p", J(R"([{"name":"uid","type":"TEXT"},{"name":"name","type":"TEXT"}])"), Names{"uid"},
                             J("[]"), views(columns("p")), strict());
  auto done = db_->transaction([&](Storage& s) -> Result<void, storage::Error> {
    for (const auto& step : steps.asArray()) {
      auto r = s.execSimple(step.find("sql")->asString());
      if (!r) return r;
    }
    return {};
  });
  EXPECT_FALSE(done);
  // The id column, which the new definition lacks, is still there, so the old table itself
  // survived and not a partly filled new one.
  EXPECT_EQ(columns("p"), (Owned{"id", "name", "uid"}));
  EXPECT_EQ(column("SELECT COUNT(*) FROM p"), (Owned{"2"}));
}

// The engine name becomes the test's suffix, so a filter can pick one engine; gtest accepts only
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Engines, EngineDdl, ::testing::Values(Engine::sqlite, Engine::postgres, Engine::duckdb),
                         [](const auto& info) { return std::string(storage::testing::engineName(info.param)); });

}  // namespace
}  // namespace qv::core

// The DDL, rebuild and index steps of the planners, run on a real SQLite file
// and read back from its catalog.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/rebuild.h"
#include "core/shape.h"
#include "core/table_ddl.h"
#include "plan_test_util.h"
#include "sqlite3.h"
#include "support/temp_dir.h"

namespace qv::core {
namespace {
using qv::testing::J;
using qv::testing::Names;
using qv::testing::views;
using Rows = std::vector<std::vector<std::string>>;
using Owned = std::vector<std::string>;

// Each test opens its own database file. The steps run through the plain SQLite API, and the
// helpers read the result back as text, so that expected rows can be written as string literals.
class SqliteDdl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(
        sqlite3_open_v2(dir_.file("replica.db").c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        SQLITE_OK);
    // SQLite keeps this setting per connection and normally starts with it off; without it the
    // orphan rows below would be accepted.
    exec("PRAGMA foreign_keys = ON;");
  }
  // Closing works only when no statement is left open, which is why query finalizes its own. A
  // null handle after a failed open is a no-op.
  void TearDown() override { sqlite3_close(db_); }

  // Returns the raw result code, so a test can expect a refusal as well as a success.
  int execRc(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  void exec(const std::string& sql) { ASSERT_EQ(execRc(sql), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_); }
  void run(const json::Value& steps) {
    for (const auto& s : steps.asArray()) {
      // The SQL is run without binding, so a step that carried parameters would not run as
      // planned.
      ASSERT_TRUE(s.find("params")->asArray().empty());
      exec(s.find("sql")->asString());
    }
  }
  // Every step in order; the first failure stops and is answered.
  int runUntilFailure(const json::Value& steps) {
    // A failure leaves the caller's transaction open, and the caller has to roll it back.
    for (const auto& s : steps.asArray()) {
      int rc = execRc(s.find("sql")->asString());
      if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
  }
  Rows query(const std::string& sql) {
    Rows rows;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    // When preparing fails st stays null, the loop is skipped and finalizing null does nothing.
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        // The text is copied at once, because SQLite may free it on the next step. A NULL becomes
        // the word NULL, which looks the same as a stored text of that spelling.
        row.emplace_back(t != nullptr ? reinterpret_cast<const char*>(t) : "NULL");
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return rows;
  }
  // name, type, notnull, default, pk position
  Rows columns(const std::string& table) {
    // notnull is an SQLite keyword and has to be quoted to be read as a column.
    return query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')");
  }
  Owned columnNames(const std::string& table) {
    Owned out;
    for (const auto& r : query("SELECT name FROM pragma_table_info('" + table + "')")) out.push_back(r[0]);
    return out;
  }
  std::string storedSql(const std::string& table) {
    // SQLite keeps the CREATE TABLE text itself, which is where the STRICT and foreign key checks
    // look.
    auto rows = query("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = '" + table + "'");
    return rows.empty() ? "" : rows[0][0];
  }
  Owned indexNames(const std::string& table) {
    Owned out;
    // The name filter hides the indexes that SQLite makes by itself for keys and unique
    // constraints.
    for (const auto& r : query("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = '" + table +
                               "' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
      out.push_back(r[0]);
    }
    return out;
  }

  qv::testing::TempDir dir_{"qvddl"};
  sqlite3* db_ = nullptr;
};

const char* kParentCols =
    R"([{"name":"id","type":"INTEGER"},{"name":"name","type":"TEXT","required":true,"default":"'x'"},)"
    R"({"name":"uid","type":"TEXT"}])";
const char* kChildCols =
    R"([{"name":"id","type":"INTEGER"},{"name":"pid","type":"INTEGER"},{"name":"note","type":"TEXT"}])";
const char* kChildFks = R"([{"columns":["pid"],"references":"p","parent_columns":["id"]}])";

TEST_F(SqliteDdl, CreateTablesKeysForeignKeysAndViews) {
  run(*createTableSteps("p", J(kParentCols), Names{"id"}, J("[]"), true));
  run(*createTableSteps("c", J(kChildCols), Names{"id"}, J(kChildFks), true));
  // The last argument leaves STRICT out here, so that strictMissing is tested with both answers.
  run(*createTableSteps("k",
                        J(R"([{"name":"a","type":"TEXT"},{"name":"b","type":"INTEGER"},{"name":"v","type":"REAL"}])"),
                        Names{"a", "b"}, J("[]"), false));

  // The default reads back as SQL text, quotes included. The id column is NOT NULL because it is
  // the key, though its definition does not mark it required.
  EXPECT_EQ(columns("p"), (Rows{{"id", "INTEGER", "1", "NULL", "1"},
                                {"name", "TEXT", "1", "'x'", "0"},
                                {"uid", "TEXT", "0", "NULL", "0"}}));
  // The last field is the position within the key, counted from 1: a is first, b second, and 0
  // means v is not part of it.
  EXPECT_EQ(
      columns("k"),
      (Rows{{"a", "TEXT", "1", "NULL", "1"}, {"b", "INTEGER", "1", "NULL", "2"}, {"v", "REAL", "0", "NULL", "0"}}));
  EXPECT_EQ(query("SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list('c')"), (Rows{{"p", "pid", "id"}}));
  EXPECT_FALSE(strictMissing(storedSql("p")));
  EXPECT_TRUE(strictMissing(storedSql("k")));
  // The stored text still carries the clause the planner wrote.
  EXPECT_FALSE(*fkTextDiffers(storedSql("c"), *fkClausesFor(J(kChildFks))));
  EXPECT_TRUE(*fkTextDiffers(storedSql("c"), ""));
  EXPECT_FALSE(*fkTextDiffers(storedSql("p"), ""));
  // STRICT is in force; the foreign key too.
  EXPECT_NE(execRc("INSERT INTO p (id, name) VALUES ('abc', 'n');"), SQLITE_OK);
  exec("INSERT INTO p (id) VALUES (1);");
  EXPECT_EQ(query("SELECT name FROM p"), (Rows{{"x"}}));
  // No parent 99 exists, and nothing else about the row breaks a rule.
  EXPECT_NE(execRc("INSERT INTO c (id, pid) VALUES (1, 99);"), SQLITE_OK);

  run(*viewSteps("p", views(columnNames("p"))));
  EXPECT_EQ(columnNames("p_view"), (Owned{"id", "name"}));
  // uid is kept out of the view, so offering it alone leaves no column and the view has to go.
  run(*viewSteps("p", Names{"uid"}));
  EXPECT_TRUE(query("SELECT name FROM sqlite_master WHERE name = 'p_view'").empty());

  // Creating again drops the old table with its rows.
  run(*createTableSteps("k", J(R"([{"name":"a","type":"TEXT"}])"), Names{}, J("[]"), true));
  // The three old columns are gone. With no key given, the remaining one is nullable and has key
  // position 0.
  EXPECT_EQ(columns("k"), (Rows{{"a", "TEXT", "0", "NULL", "0"}}));
}

TEST_F(SqliteDdl, IndexPlans) {
  run(*createTableSteps("p", J(kParentCols), Names{"id"}, J("[]"), true));
  // The entry without columns must be passed over, not turned into a broken CREATE INDEX.
  auto want = J(R"([{"name":"p_name","columns":["name"],"unique":true},{"name":"p uid","columns":["uid","name"]},)"
                R"({"name":"skipped","columns":[]}])");
  auto plan = *indexSyncPlan("p", views(indexNames("p")), want);
  run(*plan.find("drops"));
  run(*plan.find("creates"));
  EXPECT_EQ(indexNames("p"), (Owned{"p uid", "p_name"}));
  // Exactly two rows: an INTEGER primary key is the rowid itself and needs no automatic index.
  EXPECT_EQ(query("SELECT name, \"unique\" FROM pragma_index_list('p') ORDER BY name"),
            (Rows{{"p uid", "0"}, {"p_name", "1"}}));
  // The order of columns within the index follows the wish, uid before name.
  EXPECT_EQ(query("SELECT name FROM pragma_index_info('p uid') ORDER BY seqno"), (Rows{{"uid"}, {"name"}}));

  // A second pass with the same wish does nothing; a smaller wish drops.
  auto again = *indexSyncPlan("p", views(indexNames("p")), want);
  EXPECT_TRUE(again.find("drops")->asArray().empty());
  EXPECT_TRUE(again.find("creates")->asArray().empty());
  auto smaller = *indexSyncPlan("p", views(indexNames("p")), J(R"([{"name":"p uid","columns":["uid"]}])"));
  run(*smaller.find("drops"));
  run(*smaller.find("creates"));
  EXPECT_EQ(indexNames("p"), (Owned{"p uid"}));
}

// What schema sync does around a rebuild on SQLite: the view goes first, the
// foreign keys are off while the parent is replaced, all in one transaction.
TEST_F(SqliteDdl, RebuildKeepsRowsAndChildRows) {
  // Built without STRICT on purpose, so the rebuild has something to add.
  run(*createTableSteps("p", J(kParentCols), Names{"id"}, J("[]"), false));
  run(*createTableSteps("c", J(kChildCols), Names{"id"}, J(kChildFks), true));
  run(*viewSteps("p", views(columnNames("p"))));
  exec("INSERT INTO p (id, name, uid) VALUES (1, 'a', 'u1'), (2, 'b', 'u2');");
  // Rows 10 and 11 point at parents that are about to be replaced; row 12 has a NULL pid, which a
  // foreign key permits.
  exec("INSERT INTO c (id, pid, note) VALUES (10, 1, 'n'), (11, 2, 'm'), (12, NULL, 'o');");
  EXPECT_TRUE(strictMissing(storedSql("p")));

  auto cols = J(R"([{"name":"id","type":"INTEGER"},{"name":"name","type":"TEXT","required":true},)"
                R"({"name":"score","type":"REAL","default":"1.5"}])");
  // uid is dropped, score is added, and name loses its default because the new definition gives
  // none.
  auto steps = *rebuildSteps("p", cols, Names{"id"}, J("[]"), views(columnNames("p")), true);
  ASSERT_EQ(steps.asArray().size(), 5u);
  // An empty column list removes the view; it is made again after the commit from the new columns,
  // so score appears in it.
  run(*viewSteps("p", Names{}));
  // This setting has no effect inside a transaction, so it has to change before BEGIN and again
  // after COMMIT. Left on, dropping p would delete its rows implicitly and break the references of
  // rows 10 and 11.
  exec("PRAGMA foreign_keys = OFF;");
  // IMMEDIATE takes the write lock at the start, so another writer cannot get in between the
  // steps.
  exec("BEGIN IMMEDIATE;");
  run(steps);
  exec("COMMIT;");
  exec("PRAGMA foreign_keys = ON;");
  run(*viewSteps("p", views(columnNames("p"))));

  EXPECT_EQ(columns("p"), (Rows{{"id", "INTEGER", "1", "NULL", "1"},
                                {"name", "TEXT", "1", "NULL", "0"},
                                {"score", "REAL", "0", "1.5", "0"}}));
  EXPECT_FALSE(strictMissing(storedSql("p")));
  // score did not exist before, so both old rows get the default 1.5.
  EXPECT_EQ(query("SELECT id, name, score FROM p ORDER BY id"), (Rows{{"1", "a", "1.5"}, {"2", "b", "1.5"}}));
  EXPECT_EQ(query("SELECT id, pid, note FROM c ORDER BY id"),
            (Rows{{"10", "1", "n"}, {"11", "2", "m"}, {"12", "NULL", "o"}}));
  EXPECT_TRUE(query("PRAGMA foreign_key_check").empty());
  // SQLite can rewrite references in other tables when a table is renamed, so the child must be
  // seen to still name p.
  EXPECT_EQ(query("SELECT \"table\" FROM pragma_foreign_key_list('c')"), (Rows{{"p"}}));
  EXPECT_NE(execRc("INSERT INTO c (id, pid) VALUES (13, 99);"), SQLITE_OK);
  // Row 10 of the child still points at parent 1, so enforcement works from the parent's side too.
  EXPECT_NE(execRc("DELETE FROM p WHERE id = 1;"), SQLITE_OK);
  EXPECT_EQ(columnNames("p_view"), (Owned{"id", "name", "score"}));
  EXPECT_TRUE(query("SELECT name FROM sqlite_master WHERE name = 'p__migrating'").empty());
}

TEST_F(SqliteDdl, RebuildCastsToWantedTypes) {
  run(*createTableSteps("k", J(R"([{"name":"a","type":"TEXT"},{"name":"n","type":"TEXT"},{"name":"gone"}])"),
                        Names{"a"}, J("[]"), false));
  exec("INSERT INTO k (a, n, gone) VALUES ('x', '42', 1), ('y', '7', 2);");
  auto cols = J(R"([{"name":"a","type":"TEXT"},{"name":"n","type":"INTEGER"}])");
  auto stored_shape = J(R"([{"name":"a","type":"TEXT"},{"name":"n","type":"TEXT"}])");
  // Only n differs in type between the stored shape and the wanted one; a is TEXT in both.
  EXPECT_EQ(json::toString(*retypedColumns(*typeShape(stored_shape), cols)), R"(["n"])");
  exec("BEGIN IMMEDIATE;");
  // n holds the text '42' and must arrive as the integer 42, which typeof confirms, since the text
  // form alone would look the same. The column gone is not wanted and disappears.
  run(*rebuildSteps("k", cols, Names{"a"}, J("[]"), views(columnNames("k")), true));
  exec("COMMIT;");
  EXPECT_EQ(query("SELECT a, n, typeof(n) FROM k ORDER BY a"), (Rows{{"x", "42", "integer"}, {"y", "7", "integer"}}));
  EXPECT_EQ(columnNames("k"), (Owned{"a", "n"}));

  // Non-strict rebuild selects the columns as they are; with no common column
  // the table comes back empty.
  run(*rebuildSteps("k", cols, Names{"a"}, J("[]"), views(columnNames("k")), false));
  EXPECT_EQ(query("SELECT count(*) FROM k"), (Rows{{"2"}}));
  auto four =
      *rebuildSteps("k", J(R"([{"name":"z","type":"TEXT"}])"), Names{"z"}, J("[]"), views(columnNames("k")), true);
  // One step fewer than the five of a rebuild with shared columns: z does not exist in the old
  // table, so there is nothing to copy.
  ASSERT_EQ(four.asArray().size(), 4u);
  run(four);
  EXPECT_EQ(columns("k"), (Rows{{"z", "TEXT", "1", "NULL", "1"}}));
  EXPECT_EQ(query("SELECT count(*) FROM k"), (Rows{{"0"}}));
}

// A copy that violates the new definition fails its step; rolled back, the
// old table is untouched.
TEST_F(SqliteDdl, FailedRebuildRollsBack) {
  run(*createTableSteps("p", J(kParentCols), Names{"id"}, J("[]"), true));
  exec("INSERT INTO p (id, name, uid) VALUES (1, 'a', 'same'), (2, 'b', 'same');");
  // Both rows share the uid 'same', so they cannot both live under a key on uid.
  auto rekeyed = J(R"([{"name":"uid","type":"TEXT"},{"name":"name","type":"TEXT"}])");
  exec("BEGIN IMMEDIATE;");
  // Extended result codes are off by default, so a duplicate key gives the plain
  // SQLITE_CONSTRAINT.
  EXPECT_EQ(runUntilFailure(*rebuildSteps("p", rekeyed, Names{"uid"}, J("[]"), views(columnNames("p")), true)),
            SQLITE_CONSTRAINT);
  // The failed statement undoes only itself; the earlier steps stay pending until this rollback.
  exec("ROLLBACK;");
  EXPECT_EQ(columnNames("p"), (Owned{"id", "name", "uid"}));
  EXPECT_EQ(query("SELECT count(*) FROM p"), (Rows{{"2"}}));
  // Table creation is transactional in SQLite, so the working table vanishes with the rollback.
  EXPECT_TRUE(query("SELECT name FROM sqlite_master WHERE name = 'p__migrating'").empty());
}

}  // namespace
}  // namespace qv::core

// Row-write plans run on a real SQLite database: each plan must do what its
// name says, not only read well.
#include <gtest/gtest.h>

#include "core/json_helpers.h"
#include "core/row_plans.h"
#include "platform/json.h"
#include "sqlite3.h"
#include "core/sqlite_plan.h"
#include "support/temp_dir.h"

namespace qv::core {
namespace {

// Gives each test a fresh database file with a single-key table and a two-column-key table. Tests
// change rows through run and read them back through dump, so a plan is judged by its effect on
// the tables.
class PlanDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops the setup if the file can't be opened, so no statement runs on a bad handle.
    ASSERT_EQ(sqlite3_open(dir_.file("replica.db").c_str(), &db_), SQLITE_OK);
    exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, tags TEXT, data BLOB)");
    // The third column is named no"te, so plans must double the quote to reach it.
    exec("CREATE TABLE pairs (a TEXT NOT NULL, b INTEGER NOT NULL, \"no\"\"te\" TEXT, PRIMARY KEY (a, b))");
  }
  // sqlite3_close refuses while statements are still open, so whatever prepares one must finalize
  // it first. Closing here also comes before dir_ is destroyed.
  void TearDown() override { sqlite3_close(db_); }

  void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

  // Binds the plan's parameters the way the storage layer does (a blob
  // marker as a blob) and returns how many result rows the statement gave.
  int run(const Plan& plan) {
    const std::string& sql = plan.find("sql")->asString();
    sqlite3_stmt* stmt = nullptr;
    // Non-fatal, because a fatal assertion can't be used in a function that returns a value. After
    // a failed prepare stmt stays null and run returns -1, which matches no expected row count.
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
    if (stmt == nullptr) return -1;
    const json::Array& params = plan.find("params")->asArray();
    // SQLite treats unbound placeholders as NULL without an error, so a count mismatch has to be
    // caught here.
    EXPECT_EQ(sqlite3_bind_parameter_count(stmt), static_cast<int>(params.size())) << sql;
    bindPlanParams(stmt, params);
    int rows = 0, rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) ++rows;
    // The loop ends on any code other than a row; only SQLITE_DONE means the statement ran to its
    // end.
    EXPECT_EQ(rc, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return rows;
  }

  // The table's rows as one text, "|" between columns, ";" after each row.
  std::string dump(const char* sql) {
    std::string out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr), SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        if (c > 0) out += "|";
        // A null pointer stands for SQL NULL and is written as "NULL", so it looks the same as a
        // text column holding that word.
        auto t = sqlite3_column_text(stmt, c);
        out += t != nullptr ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out += ";";
    }
    sqlite3_finalize(stmt);
    return out;
  }

  static json::Value row(std::string_view text) { return json::parse(text).value(); }

  testing::TempDir dir_{"qvplans"};
  sqlite3* db_ = nullptr;
};

// The order of names in kPair sets the order in which key values are bound. The tests pass rows
// with b before a to show that member order has no say in it.
const PkCols kId = {"id"};
const PkCols kPair = {"a", "b"};

// The third row has no tags, so the conflict branch leaves ["t"] in place while the name changes
// from x to z.
TEST_F(PlanDb, UpsertInsertsThenUpdates) {
  run(planUpsert("items", kId, row(R"({"id":1,"name":"x","tags":["t"]})")).value());
  run(planUpsert("items", kId, row(R"({"id":2,"name":"y"})")).value());
  run(planUpsert("items", kId, row(R"({"name":"z","id":1})")).value());
  EXPECT_EQ(dump("SELECT id, name, tags FROM items ORDER BY id"), R"(1|z|["t"];2|y|NULL;)");
}

// With nothing but key columns there is nothing to update, so the second upsert hits the same key
// and must leave one row without failing.
TEST_F(PlanDb, UpsertOfKeyOnlyRowIgnoresDuplicates) {
  run(planUpsert("pairs", kPair, row(R"({"b":1,"a":"k"})")).value());
  run(planUpsert("pairs", kPair, row(R"({"a":"k","b":1})")).value());
  EXPECT_EQ(dump("SELECT a, b FROM pairs"), "k|1;");
}

// The "$bin" member must arrive as the bytes 00 01 02 with type blob, while an ordinary object is
// stored as its JSON text.
TEST_F(PlanDb, UpsertKeepsBlobsAsBlobs) {
  run(planUpsert("items", kId, row(R"({"id":1,"data":{"$bin":"AAEC"},"tags":{"x":1}})")).value());
  EXPECT_EQ(dump("SELECT typeof(data), hex(data), typeof(tags), tags FROM items"), R"(blob|000102|text|{"x":1};)");
}

TEST_F(PlanDb, ExistsUpdateDelete) {
  run(planUpsert("items", kId, row(R"({"id":1,"name":"a"})")).value());
  run(planUpsert("items", kId, row(R"({"id":2,"name":"b"})")).value());
  EXPECT_EQ(run(*planExists("items", kId, row(R"({"id":1})")).value()), 1);
  EXPECT_EQ(run(*planExists("items", kId, row(R"({"id":3})")).value()), 0);

  // "old.id" is not a column of the table; the update would fail to prepare if it were not left
  // out.
  run(*planUpdate("items", kId, row(R"({"tags":[1,2],"id":1,"name":"a2","old.id":9})")).value());
  EXPECT_EQ(dump("SELECT id, name, tags FROM items ORDER BY id"), "1|a2|[1,2];2|b|NULL;");

  // Only key columns reach the WHERE clause, so a name that differs from the stored one does not
  // stop the delete.
  run(*planDelete("items", kId, row(R"({"id":1,"name":"ignored"})")).value());
  EXPECT_EQ(dump("SELECT id FROM items"), "2;");
  EXPECT_EQ(run(*planExists("items", kId, row(R"({"id":1})")).value()), 0);
}

TEST_F(PlanDb, CompositeKeyFollowsKeyOrder) {
  run(planUpsert("pairs", kPair, row(R"({"no\"te":"n","b":2,"a":"x"})")).value());
  run(planUpsert("pairs", kPair, row(R"({"a":"x","b":3,"no\"te":"m"})")).value());
  // Both rows share a = "x", so the update must match on b as well; otherwise row 3 would change
  // too.
  run(*planUpdate("pairs", kPair, row(R"({"no\"te":"n2","b":2,"a":"x"})")).value());
  EXPECT_EQ(dump("SELECT a, b, \"no\"\"te\" FROM pairs ORDER BY b"), "x|2|n2;x|3|m;");
  run(*planDelete("pairs", kPair, row(R"({"b":3,"a":"x"})")).value());
  EXPECT_EQ(dump("SELECT a, b FROM pairs"), "x|2;");
}

TEST_F(PlanDb, KeyChangeMovesTheRow) {
  run(planUpsert("items", kId, row(R"({"id":6,"name":"old"})")).value());
  run(planUpsert("items", kId, row(R"({"id":8,"name":"other"})")).value());
  // A change event that moved row 6 to key 7: the sync client deletes under
  // the previous key, then upserts the new row.
  json::Value event = row(R"({"id":7,"name":"moved","old.id":6})");
  // The plan deletes by the previous key, 6. Without it the upsert of 7 would leave the old row
  // behind as a second copy.
  auto change = planKeyChange("items", kId, event).value();
  // Fatal, because the optional is dereferenced next.
  ASSERT_TRUE(change.has_value());
  run(*change);
  run(planUpsert("items", kId, event).value());
  EXPECT_EQ(dump("SELECT id, name FROM items ORDER BY id"), "7|moved;8|other;");
}

TEST_F(PlanDb, RowWithoutColumnsIsRefused) {
  Plan plan = planUpsert("items", kId, row(R"({"old.id":1})")).value();
  sqlite3_stmt* stmt = nullptr;
  // The planner still returns a plan for such a row; it is SQLite that rejects the empty column
  // list when the statement is prepared.
  EXPECT_NE(sqlite3_prepare_v2(db_, plan.find("sql")->asString().c_str(), -1, &stmt, nullptr), SQLITE_OK);
  sqlite3_finalize(stmt);
}

}  // namespace
}  // namespace qv::core

/*
 * Pins the SQL text generated for tables and views. A table body is the column texts, then a
 * table-level key if the key has several columns, then the foreign key clauses; createTableSteps
 * wraps that body in a CREATE TABLE statement. The step functions answer a JSON array of
 * statements with their parameters, in the order in which they are to run, the drop before the
 * create. The last test covers the check for a missing STRICT at the end of a statement.
 */
#include "core/table_ddl.h"

#include <gtest/gtest.h>

#include "plan_test_util.h"

namespace qv::core {
namespace {
using qv::testing::J;
using qv::testing::Names;
using qv::testing::T;

// One column as JSON text, the whole table's key, and the expected SQL. The full key is needed
// because a column that is the only key column carries PRIMARY KEY itself, while one of several
// gets just NOT NULL.
struct ColumnCase {
  const char* col;
  Names pk;
  const char* want;
};

TEST(TableDdl, ColumnDdl) {
  // Only a boolean true makes a column required; the string "true" does not. A default counts only
  // as a non-empty string and is written as raw SQL: "0.5" gives DEFAULT 0.5, while the number 0
  // and "" give none. A missing type leaves the blank after the name.
  const ColumnCase cases[] = {
      {R"({"name":"id","type":"INTEGER"})", {"id"}, R"("id" INTEGER NOT NULL PRIMARY KEY)"},
      {R"({"name":"note","type":"TEXT","required":true,"default":"''"})", {"id"}, R"("note" TEXT NOT NULL DEFAULT '')"},
      {R"({"name":"bare"})", {}, "\"bare\" "},
      {R"({"name":"r","type":"TEXT","required":"true"})", {}, R"("r" TEXT)"},
      {R"({"name":"d","type":"INT","default":0})", {}, R"("d" INT)"},
      {R"({"name":"d","type":"INT","default":""})", {}, R"("d" INT)"},
      {R"({"name":"a","type":"INT"})", {"a", "b"}, R"("a" INT NOT NULL)"},
      {R"({"name":"b","type":"INT"})", {"a", "b"}, R"("b" INT NOT NULL)"},
      {R"({"name":"col\"x","type":"TEXT","extra":1})", {}, R"("col""x" TEXT)"},
      {R"({"name":7,"type":["x"]})", {}, "\"\" "},
      {R"("not an object")", {}, "\"\" "},
      {R"x({"name":"n","type":"NUMERIC(10,2)","required":true,"default":"0.5"})x",
       {"n"},
       R"x("n" NUMERIC(10,2) NOT NULL DEFAULT 0.5 PRIMARY KEY)x"},
  };
  for (const auto& c : cases) {
    auto got = columnDdl(J(c.col), c.pk);
    // Stops the test here on failure, because the next line reads the value.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << c.col;
  }
}

TEST(TableDdl, ForeignKeyClauses) {
  const std::pair<const char*, const char*> cases[] = {
      {"[]", ""},
      {R"({"columns":["a"]})", ""},
      {R"([{"columns":["pid"],"references":"parent","parent_columns":["id"]}])",
       R"(, FOREIGN KEY ("pid") REFERENCES parent ("id"))"},
      // Unusable ones are skipped without a word; the others around them stay.
      {R"([{"columns":["a","b"],"references":"p","parent_columns":["x"]},
           {"columns":["c"],"references":"q","parent_columns":["y"]},
           {"columns":["d"],"references":"","parent_columns":["z"]},
           {"columns":[],"references":"r","parent_columns":[]},
           "junk",
           {"columns":["e",1],"references":"s","parent_columns":["u","v"]}])",
       R"(, FOREIGN KEY ("c") REFERENCES q ("y"), FOREIGN KEY ("e", "") REFERENCES s ("u", "v"))"},
  };
  // A clause needs as many columns as parent columns, so a, b against x is dropped, as are an
  // empty list and an empty table name. A column that is not a string stays as "". Each clause
  // brings its own leading comma, so the text can be appended directly to the columns.
  for (const auto& [fks, want] : cases) {
    auto got = fkClausesFor(J(fks));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want) << fks;
  }
}

TEST(TableDdl, TableBodyKeys) {
  auto cols = J(R"([{"name":"a","type":"INT"},{"name":"b","type":"TEXT"},{"name":"c","type":"REAL"}])");
  EXPECT_EQ(*tableBody(cols, Names{"a", "b"}, J("[]")),
            R"("a" INT NOT NULL, "b" TEXT NOT NULL, "c" REAL, PRIMARY KEY ("a", "b"))");
  // A key of one column is declared on that column, and no PRIMARY KEY clause follows the list.
  EXPECT_EQ(*tableBody(cols, Names{"b"}, J("[]")), R"("a" INT, "b" TEXT NOT NULL PRIMARY KEY, "c" REAL)");
  // A key column that no column bears: NOT NULL nowhere, no key at all.
  EXPECT_EQ(*tableBody(cols, Names{"zz"}, J("[]")), R"("a" INT, "b" TEXT, "c" REAL)");
  EXPECT_EQ(*tableBody(cols, Names{}, J(R"([{"columns":["a"],"references":"p","parent_columns":["id"]}])")),
            R"("a" INT, "b" TEXT, "c" REAL, FOREIGN KEY ("a") REFERENCES p ("id"))");
  EXPECT_EQ(*tableBody(J("{}"), Names{}, J("null")), "");
}

TEST(TableDdl, CreateTableSteps) {
  auto cols = J(R"([{"name":"id","type":"INTEGER"},{"name":"v","type":"TEXT"}])");
  EXPECT_EQ(T(*createTableSteps("t", cols, Names{"id"}, J("[]"), false)),
            R"([{"sql":"DROP TABLE IF EXISTS t;","params":[]},)"
            R"({"sql":"CREATE TABLE t (\"id\" INTEGER NOT NULL PRIMARY KEY, \"v\" TEXT);","params":[]}])");
  // The last argument only adds STRICT between the closing parenthesis and the semicolon; the drop
  // is the same.
  EXPECT_EQ(T(*createTableSteps("t", cols, Names{"id"}, J("[]"), true)),
            R"([{"sql":"DROP TABLE IF EXISTS t;","params":[]},)"
            R"({"sql":"CREATE TABLE t (\"id\" INTEGER NOT NULL PRIMARY KEY, \"v\" TEXT) STRICT;","params":[]}])");
}

TEST(TableDdl, ViewSteps) {
  EXPECT_EQ(T(*viewSteps("orders", Names{"id", "uid", "updated_at"})),
            R"([{"sql":"DROP VIEW IF EXISTS orders_view;","params":[]},)"
            R"({"sql":"CREATE VIEW orders_view AS SELECT \"id\" FROM orders;","params":[]}])");
  // With uid and metadata left out no column remains to select, so the old view is dropped and
  // none is created.
  EXPECT_EQ(T(*viewSteps("orders", Names{"uid", "metadata"})),
            R"([{"sql":"DROP VIEW IF EXISTS orders_view;","params":[]}])");
  // Names are left out by exact case: UID stays although uid would go.
  EXPECT_EQ(T(*viewSteps("t", Names{"a", "inserted_at", "UID", "b"})),
            R"([{"sql":"DROP VIEW IF EXISTS t_view;","params":[]},)"
            R"({"sql":"CREATE VIEW t_view AS SELECT \"a\", \"UID\", \"b\" FROM t;","params":[]}])");
}

TEST(TableDdl, StrictMissing) {
  const std::pair<const char*, bool> cases[] = {
      {"CREATE TABLE t (a INT) STRICT; \n", false},
      {"CREATE TABLE t (a INT) strict", false},
      {"CREATE TABLE t (a INT) StRiCt;;\t\r\n", false},
      {"CREATE TABLE t (a INT) WITHOUT ROWID", true},
      {"CREATE TABLE t (a INT)", true},
      {"  STRIC  ", true},
      {"STRICT", false},
      {";;;", true},
      {"", true},
      {"x STRICTER", true},
  };
  // Blanks and semicolons at the end are skipped before the last word is compared, in any letter
  // case. STRICT followed by ";;" and a line break still counts, while STRICTER does not.
  for (const auto& [sql, want] : cases) EXPECT_EQ(strictMissing(sql), want) << sql;
}

}  // namespace
}  // namespace qv::core

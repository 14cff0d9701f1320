/*
 * Checks the SQL that rebuilds a table under a new schema and the plan that brings its indexes in
 * line with a wanted list. A rebuild creates a side table, copies the columns both versions have,
 * drops the old table and renames the new one into its place. The tests compare whole statements
 * in order, because the order is what keeps the data: the copy must come before the drop. Nothing
 * is executed here.
 */
#include "core/rebuild.h"

#include <gtest/gtest.h>

#include "plan_test_util.h"

namespace qv::core {
namespace {
using qv::testing::J;
using qv::testing::Names;
using qv::testing::T;

using Sql = std::vector<std::string>;

// Keeps only the SQL of each step, in plan order. Each step must have a string "sql" member, since
// the lookup is dereferenced unchecked.
Sql sqlOf(const json::Value& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps.asArray()) out.push_back(s.find("sql")->asString());
  return out;
}

TEST(Rebuild, Steps) {
  auto cols = J(R"([{"name":"id","type":"INTEGER"},{"name":"v","type":"TEXT"}])");
  // "old" exists only in the old table and "v" only in the new one, so "id" alone is copied. The
  // strict form adds STRICT to the table and a CAST to each copied column.
  EXPECT_EQ(sqlOf(*rebuildSteps("t", cols, Names{"id"}, J("[]"), Names{"id", "old"}, true)),
            (Sql{"DROP TABLE IF EXISTS t__migrating;",
                 R"(CREATE TABLE t__migrating ("id" INTEGER NOT NULL PRIMARY KEY, "v" TEXT) STRICT;)",
                 R"(INSERT INTO t__migrating ("id") SELECT CAST("id" AS INTEGER) FROM t;)", "DROP TABLE IF EXISTS t;",
                 "ALTER TABLE t__migrating RENAME TO t;"}));
  EXPECT_EQ(sqlOf(*rebuildSteps("t", cols, Names{"id"}, J("[]"), Names{"id", "old"}, false)),
            (Sql{"DROP TABLE IF EXISTS t__migrating;",
                 R"(CREATE TABLE t__migrating ("id" INTEGER NOT NULL PRIMARY KEY, "v" TEXT);)",
                 R"(INSERT INTO t__migrating ("id") SELECT "id" FROM t;)", "DROP TABLE IF EXISTS t;",
                 "ALTER TABLE t__migrating RENAME TO t;"}));
  // No surviving column: no copy step.
  EXPECT_EQ(rebuildSteps("t", cols, Names{"id"}, J("[]"), Names{"x"}, true)->asArray().size(), 4u);
  // An empty list of old columns acts like one with no overlap: five steps less the copy leaves
  // four.
  EXPECT_EQ(rebuildSteps("t", cols, Names{"id"}, J("[]"), Names{}, false)->asArray().size(), 4u);
}

TEST(Rebuild, CastsAndForeignKeys) {
  // Odd column entries are kept, not skipped: a missing type leaves a blank after the name, and
  // "junk" becomes a column with an empty name.
  auto cols = J(R"([{"name":"id","type":"INTEGER"},{"name":"pid"},"junk",{"name":"n\"x","type":"REAL"}])");
  auto steps =
      *rebuildSteps("c", cols, Names{"id"}, J(R"([{"columns":["pid"],"references":"p","parent_columns":["id"]}])"),
                    Names{"n\"x", "pid", "id"}, true);
  // The existing names are passed in reverse, yet the copy lists id, pid, n"x: the order comes
  // from the new columns. The untyped pid is cast to TEXT.
  auto sql = sqlOf(steps);
  // Fatal, because the statements are indexed below.
  ASSERT_EQ(sql.size(), 5u);
  EXPECT_EQ(sql[1], R"(CREATE TABLE c__migrating ("id" INTEGER NOT NULL PRIMARY KEY, "pid" , "" , "n""x" REAL, )"
                    R"(FOREIGN KEY ("pid") REFERENCES p ("id")) STRICT;)");
  EXPECT_EQ(sql[2], R"(INSERT INTO c__migrating ("id", "pid", "n""x") SELECT CAST("id" AS INTEGER), )"
                    R"(CAST("pid" AS TEXT), CAST("n""x" AS REAL) FROM c;)");
  EXPECT_EQ(T(steps.asArray()[0]), R"({"sql":"DROP TABLE IF EXISTS c__migrating;","params":[]})");
}

TEST(IndexPlan, Golden) {
  struct Case {
    Names have;
    const char* want;
    const char* plan;
  };
  // Indexes are matched by name alone. With a and b present and b and c wanted, a is dropped, c is
  // created and b is left as it is. Only a real true makes an index unique, so "yes" gives a plain
  // one, and a column that is not a string is written as an empty name.
  const Case cases[] = {
      {{"a", "b"},
       R"([{"name":"b","columns":["x"]},{"name":"c","columns":["y"],"unique":true}])",
       R"({"drops":[{"sql":"DROP INDEX IF EXISTS \"a\";","params":[]}],)"
       R"("creates":[{"sql":"CREATE UNIQUE INDEX IF NOT EXISTS \"c\" ON t (\"y\");","params":[]}]})"},
      // An unusable wanted index is not created, yet its name keeps an existing one.
      {{"k"},
       R"([{"name":"k","columns":[]},{"name":"","columns":["x"]},{"columns":["x"]},"k"])",
       R"({"drops":[],"creates":[]})"},
      {{"a", "b"},
       "[]",
       R"({"drops":[{"sql":"DROP INDEX IF EXISTS \"a\";","params":[]},)"
       R"({"sql":"DROP INDEX IF EXISTS \"b\";","params":[]}],"creates":[]})"},
      {{},
       R"([{"name":"i1","columns":["a","b"],"unique":"yes"},{"name":"i\"2","columns":[3]}])",
       R"({"drops":[],"creates":[{"sql":"CREATE INDEX IF NOT EXISTS \"i1\" ON t (\"a\", \"b\");","params":[]},)"
       R"({"sql":"CREATE INDEX IF NOT EXISTS \"i\"\"2\" ON t (\"\");","params":[]}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(T(*indexSyncPlan("t", c.have, J(c.want))), c.plan) << c.want;
}

}  // namespace
}  // namespace qv::core

/*
 * Pins the exact SQL text of the insert and upsert builders, and the form that row values take
 * before they are bound. The statement table calls the builders while it is being filled and
 * dereferences each result at once, so its inputs must all be ones the builders accept. The
 * parameter test sends one mixed row through the conversion and compares its JSON text.
 */
#include "core/chain_upsert.h"

#include <gtest/gtest.h>

namespace qv::core {
namespace {

json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(ChainUpsert, Statements) {
  const ChainCols cols{"id", "name", "v"};
  const ChainCols id{"id"};
  struct Case {
    std::string sql;
    const char* expected;
  };
  // With a version column, the update applies to a strictly greater value, so an equal version
  // leaves the stored row alone. When the key covers all columns nothing is left to set, and DO
  // NOTHING is expected even though "v" is passed. A quote inside a column name is doubled: k"q
  // becomes "k""q".
  const Case cases[] = {
      {*chainUpsertSql("items", cols, id, "v"),
       R"(INSERT INTO items ("id", "name", "v") VALUES (?, ?, ?) ON CONFLICT("id") DO UPDATE SET )"
       R"("name" = excluded."name", "v" = excluded."v" WHERE excluded."v" > items."v")"},
      {*chainUpsertSql("items", cols, id, std::nullopt),
       R"(INSERT INTO items ("id", "name", "v") VALUES (?, ?, ?) ON CONFLICT("id") DO UPDATE SET )"
       R"("name" = excluded."name", "v" = excluded."v")"},
      {*pgUpsertFromCopySql("items", cols, id, "v"),
       R"(INSERT INTO items ("id", "name", "v") SELECT "id", "name", "v" FROM _qvx_copy WHERE true ON CONFLICT("id") )"
       R"(DO UPDATE SET "name" = excluded."name", "v" = excluded."v" WHERE excluded."v" > items."v")"},
      {*pgUpsertFromCopySql("items", cols, id, std::nullopt),
       R"(INSERT INTO items ("id", "name", "v") SELECT "id", "name", "v" FROM _qvx_copy WHERE true ON CONFLICT("id") )"
       R"(DO UPDATE SET "name" = excluded."name", "v" = excluded."v")"},
      {*chainUpsertSql("link", {"a", "b"}, {"a", "b"}, "v"),
       R"(INSERT INTO link ("a", "b") VALUES (?, ?) ON CONFLICT("a", "b") DO NOTHING)"},
      {*chainUpsertSql("t", {"a", "b"}, {}, std::nullopt),
       R"(INSERT INTO t ("a", "b") VALUES (?, ?) ON CONFLICT() DO UPDATE SET "a" = excluded."a", "b" = excluded."b")"},
      {*chainUpsertSql("t", {"k\"q", "x"}, {"k\"q"}, "x"),
       R"(INSERT INTO t ("k""q", "x") VALUES (?, ?) ON CONFLICT("k""q") DO UPDATE SET "x" = excluded."x" WHERE excluded."x" > t."x")"},
      {*chainInsertSql("items", cols), R"(INSERT INTO items ("id", "name", "v") VALUES (?, ?, ?))"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.sql, c.expected);
}

TEST(ChainUpsert, RowParams) {
  // UTC timestamps ending in +00 or +00:00 take the T...Z form, while the +02 one stays as it is.
  // Arrays and plain objects become JSON text, but the $bin object passes through.
  auto params = chainRowParams(
      J(R"([7,"2024-05-01 10:00:00+00",[1,2],{"$bin":"AAEC"},{"a":1},"2024-05-01 10:00:00.5+00:00","2024-05-01 10:00:00+02",null,true,1.5,"x"])")
          .asArray());
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(
      json::toString(json::Value(*params)),
      R"([7,"2024-05-01T10:00:00Z","[1,2]",{"$bin":"AAEC"},"{\"a\":1}","2024-05-01T10:00:00.5Z","2024-05-01 10:00:00+02",null,true,1.5,"x"])");
}

}  // namespace
}  // namespace qv::core

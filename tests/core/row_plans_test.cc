/*
 * Checks the exact SQL and parameters planned for writing one row given as a JSON object. Each
 * golden case feeds the same row and key columns to all five planners, so their different demands
 * on the row can be compared side by side. The other two tables look closer at when a key counts
 * as changed and at the scalar comparison with its number and type edge cases. Plans are compared
 * as JSON text and no database is involved.
 */
#include "core/row_plans.h"

#include <cmath>

#include <gtest/gtest.h>

#include "platform/json.h"

namespace qv::core {
namespace {

json::Value parse(std::string_view text) { return json::parse(text).value(); }

// A planner may succeed and still have no plan, and that shows as "none". An error result is not
// turned into text here.
std::string text(const Result<std::optional<Plan>, Error>& r) {
  return r.value().has_value() ? json::toString(*r.value()) : "none";
}
// Upsert results take this overload: they hold a plan directly, with no "none" case.
std::string text(const Result<Plan, Error>& r) { return json::toString(r.value()); }

// One row and the plans expected from it. All texts are exact, including the order of columns and
// parameters; the label only names the case in a failure message.
struct Golden {
  const char* label;
  PkCols pk;
  const char* row;
  const char* upsert;
  const char* update;
  const char* exists;
  const char* del;
  const char* key_change;
};

TEST(RowPlans, Golden) {
  // In the first case the update binds the changed columns and then the key, ["x","[1,2]",7], to
  // follow its placeholders, while "old.id" is used by the key change alone. Insert columns follow
  // the row's order, but key conditions follow the key list: {"b":2,"a":1} inserts [2,1] and
  // deletes by [1,2]. Update, exists and delete need every key value present and not null. Upsert
  // gives a plan regardless, and a key change needs only the previous key, showing a missing new
  // one as null.
  const Golden cases[] = {
      {"row with a previous key", {"id"}, R"j({"id":7,"name":"x","tags":[1,2],"old.id":6})j",
       R"j({"sql":"INSERT INTO items (\"id\", \"name\", \"tags\") VALUES (?, ?, ?) ON CONFLICT(\"id\") DO UPDATE SET \"name\" = excluded.\"name\", \"tags\" = excluded.\"tags\"","params":[7,"x","[1,2]"]})j",
       R"j({"sql":"UPDATE items SET \"name\" = ?, \"tags\" = ? WHERE \"id\" = ?","params":["x","[1,2]",7]})j",
       R"j({"sql":"SELECT 1 FROM items WHERE \"id\" = ? LIMIT 1","params":[7]})j",
       R"j({"sql":"DELETE FROM items WHERE \"id\" = ?","params":[7]})j",
       R"j({"sql":"DELETE FROM items WHERE \"id\" = ?","params":[6],"oldKey":[6],"newKey":[7]})j"},
      {"every column a key column", {"a", "b"}, R"j({"b":2,"a":1})j",
       R"j({"sql":"INSERT INTO items (\"b\", \"a\") VALUES (?, ?) ON CONFLICT(\"a\", \"b\") DO NOTHING","params":[2,1]})j",
       "none", R"j({"sql":"SELECT 1 FROM items WHERE \"a\" = ? AND \"b\" = ? LIMIT 1","params":[1,2]})j",
       R"j({"sql":"DELETE FROM items WHERE \"a\" = ? AND \"b\" = ?","params":[1,2]})j", "none"},
      {"no key columns", {}, R"j({"id":1,"v":"w"})j",
       R"j({"sql":"INSERT INTO items (\"id\", \"v\") VALUES (?, ?)","params":[1,"w"]})j", "none", "none", "none",
       "none"},
      {"key column absent", {"id"}, R"j({"name":"x"})j",
       R"j({"sql":"INSERT INTO items (\"name\") VALUES (?) ON CONFLICT(\"id\") DO UPDATE SET \"name\" = excluded.\"name\"","params":["x"]})j",
       "none", "none", "none", "none"},
      {"key column null", {"id"}, R"j({"id":null,"name":"x","old.id":3})j",
       R"j({"sql":"INSERT INTO items (\"id\", \"name\") VALUES (?, ?) ON CONFLICT(\"id\") DO UPDATE SET \"name\" = excluded.\"name\"","params":[null,"x"]})j",
       "none", "none", "none",
       R"j({"sql":"DELETE FROM items WHERE \"id\" = ?","params":[3],"oldKey":[3],"newKey":[null]})j"},
      {"not an object", {"id"}, "[1,2]",
       R"j({"sql":"INSERT INTO items () VALUES () ON CONFLICT(\"id\") DO NOTHING","params":[]})j", "none", "none",
       "none", "none"},
      {"only old members", {"id"}, R"j({"old.id":1})j",
       R"j({"sql":"INSERT INTO items () VALUES () ON CONFLICT(\"id\") DO NOTHING","params":[]})j", "none", "none",
       "none", R"j({"sql":"DELETE FROM items WHERE \"id\" = ?","params":[1],"oldKey":[1],"newKey":[null]})j"},
      {"empty object", {"id"}, "{}",
       R"j({"sql":"INSERT INTO items () VALUES () ON CONFLICT(\"id\") DO NOTHING","params":[]})j", "none", "none",
       "none", "none"},
      {"markers and structured keys", {"k"}, R"j({"k":[1],"b":{"$bin":"AAEC"},"o":{"x":1},"old.k":{"$bin":"AA=="}})j",
       R"j({"sql":"INSERT INTO items (\"k\", \"b\", \"o\") VALUES (?, ?, ?) ON CONFLICT(\"k\") DO UPDATE SET \"b\" = excluded.\"b\", \"o\" = excluded.\"o\"","params":["[1]",{"$bin":"AAEC"},"{\"x\":1}"]})j",
       R"j({"sql":"UPDATE items SET \"b\" = ?, \"o\" = ? WHERE \"k\" = ?","params":[{"$bin":"AAEC"},"{\"x\":1}",[1]]})j",
       R"j({"sql":"SELECT 1 FROM items WHERE \"k\" = ? LIMIT 1","params":[[1]]})j",
       R"j({"sql":"DELETE FROM items WHERE \"k\" = ?","params":[[1]]})j",
       R"j({"sql":"DELETE FROM items WHERE \"k\" = ?","params":[{"$bin":"AA=="}],"oldKey":[{"$bin":"AA=="}],"newKey":[[1]]})j"},
      {"quoted names", {"i\"d"}, R"j({"i\"d":1,"old.x":2,"v\"":3})j",
       R"j({"sql":"INSERT INTO items (\"i\"\"d\", \"v\"\"\") VALUES (?, ?) ON CONFLICT(\"i\"\"d\") DO UPDATE SET \"v\"\"\" = excluded.\"v\"\"\"","params":[1,3]})j",
       R"j({"sql":"UPDATE items SET \"v\"\"\" = ? WHERE \"i\"\"d\" = ?","params":[3,1]})j",
       R"j({"sql":"SELECT 1 FROM items WHERE \"i\"\"d\" = ? LIMIT 1","params":[1]})j",
       R"j({"sql":"DELETE FROM items WHERE \"i\"\"d\" = ?","params":[1]})j", "none"},
  };
  for (const auto& c : cases) {
    json::Value row = parse(c.row);
    // The same parsed row goes to all five planners in turn, so none of them may depend on another
    // having run.
    EXPECT_EQ(text(planUpsert("items", c.pk, row)), c.upsert) << c.label;
    EXPECT_EQ(text(planUpdate("items", c.pk, row)), c.update) << c.label;
    EXPECT_EQ(text(planExists("items", c.pk, row)), c.exists) << c.label;
    EXPECT_EQ(text(planDelete("items", c.pk, row)), c.del) << c.label;
    EXPECT_EQ(text(planKeyChange("items", c.pk, row)), c.key_change) << c.label;
  }
}

// A delete is planned only if every key column has an "old." member and at least one differs from
// the new value. For the key a, b, going from 1, 2 to 1, 3 is a change, but with "old.b" missing
// the previous row can't be named, so there is no plan. The identical 30-digit numbers still give
// a plan, in line with ScalarEquality, where numbers kept as text never compare equal.
TEST(RowPlans, KeyChange) {
  struct Case {
    PkCols pk;
    const char* row;
    // Whether a delete under the previous key is expected.
    bool plan;
  } cases[] = {
      {{"id"}, R"j({"id":1.0,"old.id":1})j", false},      // 1 and 1.0 are equal
      {{"id"}, R"j({"id":1,"old.id":1.0})j", false},
      {{"id"}, R"j({"id":1,"old.id":"1"})j", true},       // text against integer
      {{"id"}, R"j({"old.id":1})j", true},                // new value absent
      {{"id"}, R"j({"id":1})j", false},                   // previous absent
      {{"a", "b"}, R"j({"a":1,"b":2,"old.a":1,"old.b":2})j", false},
      {{"a", "b"}, R"j({"a":1,"b":3,"old.a":1,"old.b":2})j", true},
      {{"a", "b"}, R"j({"a":1,"b":3,"old.a":1})j", false},  // incomplete previous key
      {{"id"}, R"j({"id":true,"old.id":true})j", false},
      {{"id"}, R"j({"id":"x","old.id":"x"})j", false},
      {{"id"}, R"j({"id":123456789012345678901234567890,"old.id":123456789012345678901234567890})j", true},
  };
  for (const auto& c : cases) {
    // Only the presence of a plan is checked; its contents are covered by the golden cases.
    EXPECT_EQ(planKeyChange("t", c.pk, parse(c.row)).value().has_value(), c.plan) << c.row;
  }
}

// Integers and doubles compare by value in both directions, so 2 equals 2.0, but other kinds don't
// mix: true is not 1 and null is not 0. Arrays and objects are unequal even when both are empty,
// NaN is unequal to itself, and so are numbers held as text. Since a key change relies on
// inequality, changing any of these rows can change which rows get deleted.
TEST(RowPlans, ScalarEquality) {
  struct Case {
    json::Value a, b;
    bool equal;
  } cases[] = {
      {json::Value(), json::Value(), true},
      {json::Value(), json::Value(0), false},
      {json::Value(true), json::Value(true), true},
      {json::Value(true), json::Value(1), false},
      {json::Value(2), json::Value(2.0), true},
      {json::Value(2.0), json::Value(2), true},
      {json::Value(2.5), json::Value(2), false},
      {json::Value(std::nan("")), json::Value(std::nan("")), false},
      {json::Value("a"), json::Value("a"), true},
      {json::Value("a"), json::Value("A"), false},
      {json::Value(json::Array{}), json::Value(json::Array{}), false},
      {json::Value(json::Object{}), json::Value(json::Object{}), false},
      {json::Value(json::NumberText{"99999999999999999999"}), json::Value(json::NumberText{"99999999999999999999"}),
       false},
  };
  // The operands are printed because these cases have no label.
  for (const auto& c : cases) EXPECT_EQ(scalarEql(c.a, c.b), c.equal) << json::toString(c.a) << " " << json::toString(c.b);
}

}  // namespace
}  // namespace qv::core

/*
 * Pins the exact results of the functions that describe a table's key and columns as text and
 * compare such text with a new definition. keyShape and typeShape turn a JSON column list into an
 * array of name and type pairs, and retypedColumns reads a text of that form back against new
 * columns. The remaining tests cover the plan for changed column names and the comparison of
 * foreign key text. Inputs are parsed by J and structured results rendered by T, so the cases hold
 * plain text on both sides.
 */
#include "core/shape.h"

#include <gtest/gtest.h>

#include "plan_test_util.h"

namespace qv::core {
namespace {
using qv::testing::J;
using qv::testing::Names;
using qv::testing::T;

// These texts are stored per table and compared byte for byte on every later
// schema sync: any change here is a change of the persisted format.
TEST(Shape, KeyShapeGolden) {
  auto cols = J(R"([{"name":"a","type":"TEXT"},{"name":"id","type":"INTEGER"},{"name":"b"},"x"])");
  const std::pair<Names, const char*> cases[] = {
      {{"id"}, R"([["id","INTEGER"]])"},
      {{"b", "a"}, R"([["b",""],["a","TEXT"]])"},
      {{"zz"}, "[]"},
      {{"zz", "a"}, R"([["a","TEXT"]])"},
      {{}, "[]"},
  };
  // Pairs follow the key's order, not the columns': the key b, a gives b first, with "" for its
  // missing type. A key name that no column bears is dropped, so zz, a leaves only a.
  for (const auto& [pk, want] : cases) EXPECT_EQ(*keyShape(pk, cols), want);
  EXPECT_EQ(*keyShape(Names{"id"}, J("{}")), "[]");
}

TEST(Shape, TypeShapeGolden) {
  // Pairs are sorted by name and duplicates stay: both entries for a come out, ahead of ab and b.
  EXPECT_EQ(*typeShape(J(R"([{"name":"b","type":"T1"},{"name":"a","type":"T2"},{"name":"ab","type":"T3"},)"
                         R"({"name":"a","type":"T4"}])")),
            R"([["a","T2"],["a","T4"],["ab","T3"],["b","T1"]])");
  // Escaping, non-objects and missing members; bytes above 0x7f sort after ASCII.
  EXPECT_EQ(*typeShape(J(R"([{"name":"\u00e9","type":"X"},{"name":"q\"\\\t","type":"A\u0001"},7,{"type":"T"}])")),
            "[[\"\",\"\"],[\"\",\"T\"],[\"q\\\"\\\\\\t\",\"A\\u0001\"],[\"\xc3\xa9\",\"X\"]]");
  EXPECT_EQ(*typeShape(J("[]")), "[]");
  EXPECT_EQ(*typeShape(J("null")), "[]");
}

// The same columns listed in another order must give the same text, while the key a, b is a
// different key from b, a.
TEST(Shape, OrderOfColumnsAndKeys) {
  auto one = J(R"([{"name":"a","type":"INT"},{"name":"b","type":"TEXT"}])");
  auto two = J(R"([{"name":"b","type":"TEXT"},{"name":"a","type":"INT"}])");
  EXPECT_EQ(*typeShape(one), *typeShape(two));
  EXPECT_NE(*keyShape(Names{"a", "b"}, one), *keyShape(Names{"b", "a"}, one));
}

TEST(Shape, RetypedColumns) {
  const char* stored = R"([["id","INTEGER"],["v","TEXT"],["bad"],[1,"X"],"junk"])";
  const std::tuple<std::optional<std::string_view>, const char*, const char*> cases[] = {
      {stored, R"([{"name":"id","type":"INTEGER"},{"name":"v","type":"INTEGER"},{"name":"w","type":"TEXT"}])",
       R"(["v"])"},
      {stored, R"([{"name":"v"},{"name":"id","type":"integer"}])", R"(["v","id"])"},
      {stored, R"([{"name":"bad","type":"X"}])", "[]"},
      {"not json", R"([{"name":"v","type":"INTEGER"}])", "[]"},
      {R"({"v":"TEXT"})", R"([{"name":"v","type":"INTEGER"}])", "[]"},
      {"", R"([{"name":"v","type":"INTEGER"}])", "[]"},
      {std::nullopt, R"([{"name":"v","type":"INTEGER"}])", "[]"},
      // The first matching pair decides.
      {R"([["v","A"],["v","B"]])", R"([{"name":"v","type":"B"}])", R"(["v"])"},
  };
  // Names come out in the new columns' order: v, id although id is stored first. Types compare as
  // exact text, so integer differs from INTEGER and a missing type differs from TEXT. A column
  // without a usable stored pair, such as w, is not reported.
  for (const auto& [st, cols, want] : cases) EXPECT_EQ(T(*retypedColumns(st, J(cols))), want) << cols;
}

TEST(Shape, DiffColumns) {
  struct Case {
    Names existing, wanted;
    const char* renamed;
    const char* want;
  };
  const Case cases[] = {
      {{"a", "b"}, {"a", "c"}, R"({"c":"b"})", R"({"renames":[["b","c"]],"added":[],"removed":[]})"},
      {{"a", "b"}, {"a", "c"}, "null", R"({"renames":[],"added":["c"],"removed":["b"]})"},
      // New name already exists, old name missing, non-string value: nothing planned.
      {{"a", "b"}, {"a", "b"}, R"({"a":"b","x":"zz","y":1})", R"({"renames":[],"added":[],"removed":[]})"},
      {{}, {"a", "b"}, R"({"a":"b"})", R"({"renames":[],"added":[],"removed":[]})"},
      // Planned even when the new name is not wanted; the later of two renames of b counts.
      {{"a", "b"}, {"a"}, R"({"c":"b","d":"b"})", R"({"renames":[["b","c"],["b","d"]],"added":[],"removed":["d"]})"},
      {{"x", "a"}, {"a", "y", "z"}, "[]", R"({"renames":[],"added":["y","z"],"removed":["x"]})"},
  };
  // The renamed object maps new names to old ones, while the planned pairs run from old to new.
  // With c and d both taken from b, b ends up as d, which is not wanted, so d is what gets
  // removed. An empty existing list plans no additions, even though a and b are wanted.
  for (const auto& c : cases) EXPECT_EQ(T(*diffColumns(c.existing, c.wanted, J(c.renamed))), c.want) << c.renamed;
}

TEST(Shape, CollapseWs) {
  EXPECT_EQ(*collapseWs("  a\t\nb "), "a b");
  EXPECT_EQ(*collapseWs(" \v\f\r "), "");
  // A control byte that is not whitespace stays as it is.
  EXPECT_EQ(*collapseWs("x\x01y"), "x\x01y");
}

TEST(Shape, FkTextDiffers) {
  const char* ddl =
      "CREATE TABLE c (\n  \"id\" INTEGER NOT NULL PRIMARY KEY,\n  \"pid\" INTEGER,\n"
      "  FOREIGN KEY (\"pid\")\n      REFERENCES p (\"id\")\n) STRICT";
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"", ", FOREIGN KEY (\"pid\") REFERENCES p (\"id\")", false},
      {ddl, "", true},
      {"CREATE TABLE t (a INT, Foreign  Key (a) REFERENCES p (id))", "", false /* two blanks: no match */},
      {"CREATE TABLE t (a INT)", "", false},
      {ddl, ", FOREIGN KEY (\"pid\") REFERENCES p (\"id\")", false},
      {ddl, ",\n  FOREIGN KEY (\"pid\") REFERENCES p (\"id\")", false},
      {ddl, "FOREIGN KEY (\"pid\") REFERENCES p (\"id\")", false},
      {ddl, ", foreign key (\"pid\") references p (\"id\")", true},
      {ddl, ", FOREIGN KEY (\"pid\") REFERENCES q (\"id\")", true},
  };
  // Line breaks and indentation do not count as a difference, nor does the comma before the
  // clause, but letter case does. An empty statement reports no difference even when a clause is
  // wanted.
  for (const auto& [d, w, want] : cases) EXPECT_EQ(*fkTextDiffers(d, w), want) << d << " / " << w;
}

}  // namespace
}  // namespace qv::core

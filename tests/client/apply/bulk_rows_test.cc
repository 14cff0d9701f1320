// A bulk group's rows collapsed by key, and the running totals of the bulk
// apply with their debug line.
#include "client/apply/bulk_rows.h"

#include <gtest/gtest.h>

namespace qv::client {
namespace {

// A failed parse is recorded without ending the test, so the fallback to a default value keeps the
// helper from moving out of an empty result.
json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// "a|b|*" per row: values as text ("-" for null), "*" marking the insert flag.
std::vector<std::string> shown(const std::vector<BulkRow>& rows) {
  std::vector<std::string> out;
  for (const BulkRow& row : rows) {
    std::string line;
    for (const storage::Value& v : row.values) {
      // Whatever is neither null nor integer is read as bytes, so integer 1 and text "1" both
      // print as 1; only the number of rows tells such keys apart.
      if (v.tag() == storage::Value::Tag::Null)
        line += "-";
      else if (v.tag() == storage::Value::Tag::Integer)
        line += std::to_string(v.asInt());
      else
        line += v.bytes();
      line += "|";
    }
    if (row.insert) line += "*";
    out.push_back(line);
  }
  return out;
}

TEST(CollapseRows, OneRowPerKeyWithTheLaterValuesInTheFirstPlace) {
  struct Case {
    const char* what;
    std::vector<std::string_view> cols;
    std::vector<std::string> pk;
    const char* rows;  // JSON array of rows
    std::vector<bool> insert;
    std::vector<std::string> want;
  };
  // In the first case the third row replaces the values of the first, which keeps its place and
  // its insert flag: 1|c|* comes before 2|b|.
  const Case cases[] = {
      {"a key twice", {"id", "v"}, {"id"}, R"([[1,"a"],[2,"b"],[1,"c"]])", {true, false, false}, {"1|c|*", "2|b|"}},
      {"the first row's flag stays", {"id", "v"}, {"id"}, R"([[1,"a"],[1,"b"]])", {false, true}, {"1|b|"}},
      {"a composite key",
       {"a", "b", "v"},
       {"a", "b"},
       R"([[1,1,"x"],[1,2,"y"],[1,1,"z"]])",
       {false, false, false},
       {"1|1|z|", "1|2|y|"}},
      {"text and number keys differ", {"id", "v"}, {"id"}, R"([[1,"a"],["1","b"]])", {false, false}, {"1|a|", "1|b|"}},
      {"short rows get nulls", {"id", "v", "w"}, {"id"}, R"([[1],[2,"b"]])", {false, false}, {"1|-|-|", "2|b|-|"}},
      {"a keyless table keeps every row", {"v"}, {}, R"([["a"],["a"]])", {false, false}, {"a|", "a|"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json::Value rows = J(c.rows);
    std::vector<GroupRowIn> in;
    // Each entry points into the parsed array, so rows has to outlive in, and insert needs one
    // flag per row.
    for (size_t i = 0; i < rows.asArray().size(); ++i) in.push_back({&rows.asArray()[i], c.insert[i]});
    auto out = collapseRows(c.cols, c.pk, in);
    ASSERT_TRUE(out) << out.error().name();
    EXPECT_EQ(shown(*out), c.want);
  }
}

TEST(CollapseRows, AKeyColumnMissingFromTheGroupIsMalformed) {
  const json::Value row = J(R"([1, "a"])");
  const GroupRowIn in[] = {{&row, true}};
  EXPECT_EQ(collapseRows({"v", "w"}, {"id"}, in).error(), Code::ChainObjectMalformed);
  // The key column is required even when the group has no rows.
  EXPECT_EQ(collapseRows({}, {"id"}, {}).error(), Code::ChainObjectMalformed);
}

TEST(BulkStats, TheDebugLineWhenTheGroupTotalReachesAMultipleOfFifty) {
  struct Case {
    uint64_t before, bulked, groups, singles;
    bool line;
  };
  // The total must land on the multiple and groups must have been added: 48+2 gives 50 and a line,
  // 49+3 jumps to 52 without one, and 50+0 stays silent.
  const Case cases[] = {{48, 10, 2, 1, true}, {49, 10, 3, 0, false}, {50, 0, 0, 4, false}, {99, 1, 1, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    // Positional initialisation ties this to the field order: bulked, statements, singles.
    BulkStats stats{100, c.before, 7};
    const auto line = stats.add(c.bulked, c.groups, c.singles);
    EXPECT_EQ(stats.statements, c.before + c.groups);
    EXPECT_EQ(stats.bulked, 100 + c.bulked);
    EXPECT_EQ(stats.singles, 7 + c.singles);
    EXPECT_EQ(line.has_value(), c.line);
  }
  BulkStats stats{0, 49, 2};
  // The line shows totals after the addition: 0+5 events, 49+1 statements, 2+1 singles.
  EXPECT_EQ(stats.add(5, 1, 1), "bulk cdc: 5 events in 50 statements, 3 per event");
}

}  // namespace
}  // namespace qv::client

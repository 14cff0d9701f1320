/*
 * Exercises the shared JSON helpers: writers that append to a string, the one-member "$bin" object
 * that carries bytes as base64, conversions from storage and change values, comparison, member
 * readers, name lists and table sets. Most tests walk a table of inputs and compare the resulting
 * JSON text, which makes member order and escaping part of the contract. The tests share only the
 * parse helper.
 */
#include "core/json_helpers.h"

#include <gtest/gtest.h>

#include "platform/json.h"

namespace qv::core {
namespace {

// Meant for literals known to be valid JSON, since the result is unwrapped without a check.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(JsonHelpers, Writers) {
  std::string out = "x";
  ASSERT_TRUE(writeJsonString(out, "a\"\\\t\x01\xc3\xa9/").has_value());
  EXPECT_EQ(out, "x\"a\\\"\\\\\\t\\u0001\xc3\xa9/\"");
  out.clear();
  ASSERT_TRUE(writeValue(out, parse(R"({"b":[1,2.5,null],"a":"q"})")).has_value());
  EXPECT_EQ(out, R"({"b":[1,2.5,null],"a":"q"})");
  EXPECT_EQ(valueToString(parse("[1e21]")).value(), "[1000000000000000000000]");
}

TEST(JsonHelpers, BinMarkers) {
  // marker depends on shape alone: an object whose single member is "$bin" with a string value.
  // bytes is filled only when that string is also padded standard base64, so a row can be a marker
  // and still have no bytes.
  struct Case {
    const char* json;
    bool marker;
    std::optional<std::string> bytes;
  } cases[] = {
      {R"({"$bin":"AAEC"})", true, std::string("\x00\x01\x02", 3)},
      {R"({"$bin":""})", true, std::string()},
      {R"({"$bin":"AA=="})", true, std::string("\x00", 1)},
      {R"({"$bin":"AAE"})", true, std::nullopt},      // length not a multiple of four
      {R"({"$bin":"AA=A"})", true, std::nullopt},     // padding inside
      {R"({"$bin":"AA*A"})", true, std::nullopt},     // outside the alphabet
      {R"({"$bin":"AA-_"})", true, std::nullopt},     // URL-safe alphabet is not accepted
      {R"({"$bin":"AAEC","x":1})", false, std::nullopt},
      {R"({"$bin":5})", false, std::nullopt},
      {R"({"$BIN":"AAEC"})", false, std::nullopt},
      {R"(["$bin","AAEC"])", false, std::nullopt},
      {R"("AAEC")", false, std::nullopt},
  };
  for (const auto& c : cases) {
    json::Value v = parse(c.json);
    EXPECT_EQ(isBinMarker(v), c.marker) << c.json;
    // binOf wraps an optional in a Result: value() removes the outer layer, and nullopt then
    // stands both for a value that is no marker and for a marker that cannot be decoded.
    // isBinMarker is what tells the two apart.
    EXPECT_EQ(binOf(v).value(), c.bytes) << c.json;
  }
}

TEST(JsonHelpers, CdcValue) {
  struct Case {
    const char* in;
    const char* out;  // JSON text of the result
  } cases[] = {
      {"null", "null"},
      {"true", "true"},
      {"-3", "-3"},
      {"2.5", "2.5"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {R"("x\"y")", R"("x\"y")"},
      {R"({"$bin":"AAEC"})", R"({"$bin":"AAEC"})"},
      {R"({"$bin":"AAE"})", R"({"$bin":"AAE"})"},  // still a marker: not examined
      {"[1,2]", R"("[1,2]")"},
      {R"({"b":1,"a":"q"})", R"("{\"b\":1,\"a\":\"q\"}")"},
      {R"({"$bin":"AAEC","x":1})", R"("{\"$bin\":\"AAEC\",\"x\":1}")"},
  };
  // Scalars and markers pass through as they are; other arrays and objects turn into one JSON
  // string holding their text. So [1,2] becomes the string "[1,2]", and a "$bin" object with a
  // second member is flattened in the same way.
  for (const auto& c : cases) EXPECT_EQ(json::toString(cdcValue(parse(c.in)).value()), c.out) << c.in;
}

TEST(JsonHelpers, StorageToJson) {
  using storage::Value;
  struct Case {
    Value in;
    const char* out;
  } cases[] = {
      {Value::null(), "null"},
      {Value::integer(INT64_MIN), "-9223372036854775808"},
      {Value::real(0.1), "0.1"},
      {Value::text("h\"i"), R"("h\"i")"},
      {Value::blob(std::string("\x00\x01\x02", 3)), R"({"$bin":"AAEC"})"},
      {Value::blob(""), R"({"$bin":""})"},
      {Value::blob("ab"), R"({"$bin":"YWI="})"},
      {Value::boolean(true), "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::toString(storageToJson(c.in).value()), c.out) << c.out;
  // A blob written out reads back as the same bytes.
  std::string bytes;
  // 256 bytes are 85 groups of three plus one left over, so this covers each byte value and also
  // the two-character padding at the end.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  EXPECT_EQ(binOf(storageToJson(Value::blob(bytes)).value()).value(), bytes);
}

TEST(JsonHelpers, SameJson) {
  json::Value null_value;
  json::Value one = parse("1"), one_float = parse("1.0"), text_one = parse(R"("1")");
  json::Value ab = parse(R"({"a":1,"b":2})"), ba = parse(R"({"b":2,"a":1})");
  json::Value big1 = parse("123456789012345678901234567890"), big2 = parse("123456789012345678901234567890");
  // A null pointer, such as a lookup gives for a missing member, counts as equal to JSON null.
  // Numbers compare by value across integer and float, but objects with the same members in
  // another order differ.
  EXPECT_TRUE(sameJson(nullptr, &null_value));
  EXPECT_TRUE(sameJson(nullptr, nullptr));
  EXPECT_FALSE(sameJson(nullptr, &one));
  EXPECT_TRUE(sameJson(&one, &one_float));
  EXPECT_FALSE(sameJson(&one, &text_one));
  EXPECT_FALSE(sameJson(&ab, &ba));
  // These 30-digit integers do not fit in 64 bits, and two separately parsed copies must still
  // compare equal.
  EXPECT_TRUE(sameJson(&big1, &big2));
}

TEST(JsonHelpers, MemberReaders) {
  json::Value v = parse(R"({"s":"text","i":7,"f":7.0,"a":[1],"n":null})");
  // The readers answer nullopt, or nullptr for arrays, when the key is missing, differs in case,
  // holds another kind, or when the value is not an object at all.
  EXPECT_EQ(getStr(v, "s"), "text");
  EXPECT_EQ(getStr(v, "i"), std::nullopt);
  EXPECT_EQ(getStr(v, "S"), std::nullopt);
  EXPECT_EQ(getInt(v, "i"), 7);
  EXPECT_EQ(getInt(v, "f"), std::nullopt);  // a float is no integer
  EXPECT_EQ(getInt(v, "n"), std::nullopt);
  ASSERT_NE(getArr(v, "a"), nullptr);
  EXPECT_EQ(getArr(v, "a")->size(), 1u);
  EXPECT_EQ(getArr(v, "s"), nullptr);
  json::Value arr = parse(R"([{"s":"x"}])");
  EXPECT_EQ(getStr(arr, "s"), std::nullopt);
  EXPECT_EQ(getInt(parse("3"), "i"), std::nullopt);
}

TEST(JsonHelpers, NameLists) {
  // Elements that are not strings become empty names instead of being dropped, so positions still
  // match the source array: five elements in, five names out.
  json::Value arr = parse(R"(["a",1,"b",null,""])");
  auto names = strArr(arr.asArray()).value();
  std::vector<std::string_view> want = {"a", "", "b", "", ""};
  EXPECT_EQ(names, want);
  EXPECT_EQ(strArrPub(arr.asArray()).value(), want);
  EXPECT_TRUE(contains(names, "b"));
  EXPECT_FALSE(contains(names, "B"));
  // Empty names sit at 1, 3 and 4, and the first one is reported.
  EXPECT_EQ(indexOf(names, ""), 1u);
  EXPECT_EQ(indexOf(names, "z"), std::nullopt);
  std::vector<std::string> owned = {"a", "", "b", "", ""};
  EXPECT_TRUE(contains(owned, "a"));
  EXPECT_TRUE(sameStrings(names, owned));
  // The removed name is empty, so only the length now differs, and that must be enough to make the
  // lists unequal.
  owned.pop_back();
  EXPECT_FALSE(sameStrings(names, owned));
  EXPECT_FALSE(sameStrings(std::vector<std::string>{"a", "b"}, std::vector<std::string>{"b", "a"}));
}

TEST(JsonHelpers, ContainsIgnoreCase) {
  struct Case {
    const char* text;
    const char* part;
    bool found;
  } cases[] = {
      {"FOREIGN KEY constraint failed", "foreign key", true},
      {"abc", "", true},
      {"", "a", false},
      {"ab", "abc", false},
      {"xxABcx", "abC", true},
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\xa9", false},  // only ASCII letters fold
      {"a-b", "A_B", false},
  };
  for (const auto& c : cases) EXPECT_EQ(containsIgnoreCase(c.text, c.part), c.found) << c.text << " / " << c.part;
}

TEST(JsonHelpers, QuotedIdentifiers) {
  EXPECT_EQ(quotedJoin({}).value(), "");
  EXPECT_EQ(quotedJoin({"a", "b"}).value(), R"("a", "b")");
  EXPECT_EQ(quotedJoin({"col\"x"}).value(), R"("col""x")");
  // Two quotes double to four, and the enclosing pair makes six.
  EXPECT_EQ(quotedJoin({"\"\""}).value(), R"("""""")");
}

TEST(JsonHelpers, WriteStrArr) {
  std::string out = "pre";
  ASSERT_TRUE(writeStrArr(out, {"a", "q\"\t", ""}).has_value());
  EXPECT_EQ(out, R"(pre["a","q\"\t",""])");
  out.clear();
  ASSERT_TRUE(writeStrArr(out, {}).has_value());
  EXPECT_EQ(out, "[]");
}

TEST(JsonHelpers, TableSet) {
  // all selects the source of the follow list: keys when true, tables when false, and the other
  // list is ignored. Names in ondemand are taken out of follow, and repeats and empty names are
  // dropped with the first appearance setting the order. In the second row a, b, c, "", a minus b
  // leaves a, c.
  struct Case {
    bool all;
    std::vector<std::string_view> tables, ondemand, keys;
    const char* json;
  } cases[] = {
      {false, {"a", "b", "a", ""}, {"b", "c", "c"}, {}, R"({"follow":["a"],"ondemand":["b","c"]})"},
      {true, {"x"}, {"b"}, {"a", "b", "c", "", "a"}, R"({"follow":["a","c"],"ondemand":["b"]})"},
      {false, {}, {}, {"k"}, R"({"follow":[],"ondemand":[]})"},
      {false, {"t", "", "u"}, {"", ""}, {}, R"({"follow":["t","u"],"ondemand":[]})"},
  };
  for (const auto& c : cases) {
    TableSet set = tableSet(c.all, c.tables, c.ondemand, c.keys).value();
    std::string out;
    ASSERT_TRUE(writeTableSet(out, set).has_value());
    EXPECT_EQ(out, c.json);
  }
}

TEST(JsonHelpers, MsNow) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Milliseconds are truncated here, and this reading is taken before msNow, so the later value
  // cannot be smaller while the clock runs forward.
  int64_t before = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  int64_t now = msNow();
  EXPECT_GE(now, before);
  // The one-minute limit leaves room for a slow machine and still catches a wrong unit:
  // microseconds would be far above it, as seconds would already fail the lower bound.
  EXPECT_LT(now - before, 60'000);
}

}  // namespace
}  // namespace qv::core

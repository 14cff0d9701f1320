// The quick readers of JSON text against the tree path they stand in for:
// every text, taken or handed on, answers what json::parse and the tree give.
#include "core/json_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "core/msgpack_json.h"
#include "platform/msgpack.h"

namespace qv::core {
namespace {

// What the tree path answers: the MessagePack as hex, or the reader's error.
std::string viaTree(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return std::string("error:") + json::parseErrorName(tree.error());
  return msgpack::encode(*jsonToMsgpack(*tree));
}

std::string viaText(std::string_view text) {
  auto bytes = msgpackOfJsonText(text);
  if (!bytes) return std::string("error:") + json::parseErrorName(bytes.error());
  return *bytes;
}

std::string memberViaTree(std::string_view text, std::string_view key) {
  auto tree = json::parse(text);
  const json::Value* m = tree ? tree->find(key) : nullptr;
  return m != nullptr ? json::toString(*m) : "<none>";
}

std::string memberViaText(std::string_view text, std::string_view key) {
  auto m = topMemberOfJsonText(text, key);
  return m ? json::toString(*m) : "<none>";
}

TEST(JsonText, AnswersAsTheTreeDoes) {
  const std::string deep = std::string(256, '[') + std::string(256, ']');
  const std::string too_deep = std::string(257, '[') + std::string(257, ']');
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":" + std::to_string(i);
  const std::string many_repeated = many + ",\"k7\":\"again\"}";
  many += "}";
  const std::string texts[] = {
      // Scalars and containers of every size class of their headers.
      "null",
      "true",
      "false",
      " \t\r\n7 ",
      "-0",
      "0",
      "-17",
      "123456789012345678",
      "-123456789012345678",
      "1234567890123456789",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775809",
      "123456789012345678901234567890",
      "1.5",
      "-0.0",
      "1e3",
      "1E-3",
      "2.5e+2",
      "1e400",
      "-1e400",
      "1e-400",
      R"("")",
      R"("plain")",
      std::string("\"") + std::string(40, 's') + "\"",
      std::string("\"") + std::string(300, 'm') + "\"",
      "\"\xc3\xa9 \xff raw\"",
      R"("a\"b\\c\/d\b\f\n\r\t")",
      R"("\u00e9\ud83d\ude00")",
      "[]",
      "{}",
      "[[],[[]],{}]",
      "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]",
      many,
      deep,
      R"({"key":{"id":1},"version":"2024-01-01T00:00:00Z","client_id":"c1","data":{"title":"a","n":[1,2.5,null]}})",
      // Blob markers: bin only for one "$bin" member holding padded base64.
      R"({"$bin":"AAEC"})",
      R"({"$bin":""})",
      R"({"$bin":"AAE"})",
      R"({"$bin":"A*EC"})",
      R"({"$bin":7})",
      R"({"$bin":"AAEC","x":1})",
      R"({"\u0024bin":"AAEC"})",
      R"({"$bin":"AA\u0045C"})",
      R"([{"$bin":"AAEC"},{"a":{"$bin":"AAEC"}}])",
      // Keys the quick reader hands on: escaped, repeated.
      R"({"a\nb":1})",
      R"({"a":1,"b":2,"a":3})",
      many_repeated,
      // Not JSON: the reader's own error names.
      "",
      "   ",
      "nul",
      "nullx",
      "[1,]",
      "[1 2]",
      "{\"a\"}",
      "{\"a\":}",
      "{a:1}",
      "\"open",
      "\"a\x01b\"",
      "01",
      "1.",
      "-",
      "+1",
      "1-2",
      ".5",
      "1e",
      "NaN",
      "Infinity",
      R"("\ud800")",
      R"("\x")",
      too_deep,
      "[1]]",
      "{\"a\":1}}",
  };
  for (const std::string& text : texts) {
    // The quick reader takes every JSON text but those with an escaped or
    // repeated key, or nesting past the reader's depth.
    const bool handed_on = text == R"({"\u0024bin":"AAEC"})" || text == R"({"a\nb":1})" ||
                           text == R"({"a":1,"b":2,"a":3})" || text == many_repeated;
    EXPECT_EQ(quickReadsForTest(text), json::parse(text).has_value() && !handed_on) << text;
    EXPECT_EQ(viaText(text), viaTree(text)) << text;
    for (const char* key : {"version", "a", "k7", "$bin"}) {
      EXPECT_EQ(memberViaText(text, key), memberViaTree(text, key)) << text << " " << key;
    }
  }
}

// Random documents, written compactly and with blanks, and cut or bent at a
// random byte: the quick reader answers as the tree does every time.
TEST(JsonText, RandomTextsAnswerAsTheTreeDoes) {
  std::mt19937 rng(20261217);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* atoms[] = {"null",
                         "true",
                         "false",
                         "0",
                         "-3",
                         "17",
                         "2.5",
                         "-1e-7",
                         "12345678901234567890",
                         R"("")",
                         R"("x")",
                         R"("q\"uote")",
                         R"("\u00e9")",
                         R"({"$bin":"AAEC"})",
                         R"({"$bin":"AA"})"};
  std::function<std::string(int)> doc = [&](int depth) -> std::string {
    const int kind = depth > 4 ? 0 : pick(4);
    if (kind <= 1) return atoms[pick(std::size(atoms))];
    const int n = pick(6);
    std::string s = kind == 2 ? "[" : "{";
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += pick(3) == 0 ? " , " : ",";
      if (kind == 3) s += "\"" + std::string(1, static_cast<char>('a' + pick(5))) + "\":";
      s += doc(depth + 1);
    }
    return s + (kind == 2 ? "]" : "}");
  };
  const char bends[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '1', 'e', '-', ' ', '\x01'};
  for (int round = 0; round < 3000; ++round) {
    std::string text = doc(0);
    if (round % 3 == 1 && !text.empty())
      text[static_cast<size_t>(pick(static_cast<int>(text.size())))] = bends[pick(std::size(bends))];
    if (round % 3 == 2) text.resize(static_cast<size_t>(pick(static_cast<int>(text.size()) + 1)));
    ASSERT_EQ(viaText(text), viaTree(text)) << text;
    ASSERT_EQ(memberViaText(text, "a"), memberViaTree(text, "a")) << text;
  }
}

}  // namespace
}  // namespace qv::core

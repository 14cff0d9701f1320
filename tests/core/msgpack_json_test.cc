/*
 * Tests the conversion between JSON and MessagePack values in both directions, first kind by kind
 * and then with random documents. A random document goes through jsonToMsgpack, encode, decode and
 * mpToJson, and must come back as the same JSON text. The kind tables also hold the lossy cases,
 * which the random generator has to avoid because they would not survive that round trip.
 */
#include "core/msgpack_json.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/base64.h"

namespace qv::core {
namespace {

json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// A failed conversion is recorded and replaced by a default value, so the caller can go on without
// dereferencing an error.
msgpack::Value toMp(const json::Value& v) {
  auto r = jsonToMsgpack(v);
  EXPECT_TRUE(r.has_value());
  return r ? *r : msgpack::Value();
}

std::string toJsonText(const msgpack::Value& v) {
  auto r = mpToJson(v);
  EXPECT_TRUE(r.has_value());
  return r ? json::toString(*r) : "";
}

TEST(MsgpackJson, JsonToMsgpackByKind) {
  struct Case {
    const char* json;
    msgpack::Value mp;
  };
  // An integer too large for 64 bits travels as a string of its digits. A "$bin" object becomes
  // binary data only when it has no other member and its base64 decodes.
  const Case cases[] = {
      {"null", msgpack::Value()},
      {"true", msgpack::Value(true)},
      {"-5", msgpack::Value(-5)},
      {"1.5", msgpack::Value(1.5)},
      {"\"x\"", msgpack::Value("x")},
      {"123456789012345678901234567890", msgpack::Value("123456789012345678901234567890")},
      {"[]", msgpack::Value(msgpack::Array{})},
      {"{}", msgpack::Value(msgpack::Map{})},
      {"[1,[2]]", msgpack::Value(msgpack::Array{1, msgpack::Value(msgpack::Array{2})})},
      {R"({"$bin":"AAEC"})", msgpack::Value(msgpack::Bin{std::string("\0\1\2", 3)})},
      {R"({"$bin":""})", msgpack::Value(msgpack::Bin{""})},
      // Not readable as a blob: an ordinary map.
      {R"({"$bin":"AAE"})", msgpack::Value(msgpack::Map{{msgpack::Value("$bin"), msgpack::Value("AAE")}})},
      {R"({"$bin":"A!EC"})", msgpack::Value(msgpack::Map{{msgpack::Value("$bin"), msgpack::Value("A!EC")}})},
      {R"({"$bin":"AAEC","x":1})", msgpack::Value(msgpack::Map{{msgpack::Value("$bin"), msgpack::Value("AAEC")},
                                                               {msgpack::Value("x"), msgpack::Value(1)}})},
      {R"({"b":1,"a":2})", msgpack::Value(msgpack::Map{{msgpack::Value("b"), msgpack::Value(1)},
                                                       {msgpack::Value("a"), msgpack::Value(2)}})},
  };
  for (const Case& c : cases) EXPECT_TRUE(toMp(J(c.json)) == c.mp) << c.json;
}

TEST(MsgpackJson, MsgpackToJsonByKind) {
  struct Case {
    msgpack::Value mp;
    const char* json;
  };
  // Members whose key is not a string are dropped, a repeated key keeps its last value, and
  // extension and timestamp values become null. Unsigned integers above INT64_MAX turn into floats
  // and may lose digits.
  const Case cases[] = {
      {msgpack::Value(), "null"},
      {msgpack::Value(false), "false"},
      {msgpack::Value(INT64_MIN), "-9223372036854775808"},
      {msgpack::Value(uint64_t{5}), "5"},
      {msgpack::Value(UINT64_MAX), "18446744073709552000"},  // a float: 2^64 is the nearest double
      {msgpack::Value(uint64_t{1} << 63), "9223372036854776000"},
      {msgpack::Value(0.25), "0.25"},
      {msgpack::Value("é"), "\"é\""},
      {msgpack::Value(msgpack::Bin{std::string("\0\1\2", 3)}), R"({"$bin":"AAEC"})"},
      {msgpack::Value(msgpack::Bin{"ab"}), R"({"$bin":"YWI="})"},
      {msgpack::Value(msgpack::Map{{msgpack::Value(1), msgpack::Value("x")}, {msgpack::Value("a"), msgpack::Value(2)}}),
       R"({"a":2})"},
      {msgpack::Value(msgpack::Map{{msgpack::Value("a"), msgpack::Value(1)}, {msgpack::Value("a"), msgpack::Value(2)}}),
       R"({"a":2})"},
      {msgpack::Value(msgpack::Array{msgpack::Value(msgpack::Ext{3, "z"}), msgpack::Value(msgpack::Timestamp{1, 2})}),
       "[null,null]"},
      {msgpack::Value(msgpack::Array{}), "[]"},
      {msgpack::Value(msgpack::Map{}), "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toJsonText(c.mp), c.json) << c.json;
    // The table row is const, so a copy is made that can be given up as an rvalue. Converting by
    // move must give the same text as converting by reference.
    msgpack::Value spent = c.mp;
    auto moved = mpToJson(std::move(spent));
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(json::toString(*moved), c.json) << c.json;
  }
  auto big = mpToJson(msgpack::Value(UINT64_MAX));
  ASSERT_TRUE(big.has_value());
  // The printed digits alone would not show whether the number is a float or a big integer, so the
  // kind is checked as well.
  EXPECT_TRUE(big->isFloat());
}

// A large map with a repeated key keeps one member, in the first one's place.
TEST(MsgpackJson, LargeMapWithRepeatedKeys) {
  msgpack::Map m;
  for (int i = 0; i < 40; ++i) m.push_back({msgpack::Value("k" + std::to_string(i % 20)), msgpack::Value(i)});
  auto j = mpToJson(msgpack::Value(m));
  ASSERT_TRUE(j.has_value());
  ASSERT_EQ(j->asObject().size(), 20u);
  EXPECT_EQ(j->asObject()[3].key, "k3");
  // k3 is written by i = 3 and again by i = 23: the position comes from the first, the value from
  // the last.
  EXPECT_EQ(j->asObject()[3].value.asInt(), 23);
}

// Builds a random value whose JSON text survives the trip through MessagePack. Integers beyond 64
// bits are left out, since they would return as strings.
json::Value randomJson(std::mt19937_64& rng, int depth) {
  // At depth 0 the picks stop at 6, which leaves out the two cases that recurse, so the nesting
  // ends.
  const int pick = static_cast<int>(rng() % (depth > 0 ? 9 : 7));
  switch (pick) {
    case 0:
      return json::Value();
    case 1:
      return json::Value(rng() % 2 == 0);
    case 2:
      // Shifting by 0 to 63 bits spreads the magnitudes, so that short and long integer encodings
      // both turn up.
      return json::Value(static_cast<int64_t>(rng()) >> (rng() % 64));
    case 3:
      // The shift leaves 53 bits, which a double holds exactly, and dividing by a power of two
      // adds no rounding.
      return json::Value(static_cast<double>(static_cast<int64_t>(rng() >> 11)) / 1024.0);
    case 4:
      return json::Value("s\"\\\t" + std::to_string(rng() % 1000) + "\xc3\xa9");
    case 5: {
      // Lengths from 0 to 8 cover the empty blob and the three base64 padding cases.
      std::string bytes(rng() % 9, '\0');
      for (char& c : bytes) c = static_cast<char>(rng());
      json::Object marker;
      marker.append("$bin", json::Value(platform::base64Encode(bytes)));
      return json::Value(std::move(marker));
    }
    case 6: {
      json::Object o;
      // This text does not decode, so the object must travel as an ordinary map and come back
      // unchanged.
      o.append("$bin", json::Value("not base64!"));
      return json::Value(std::move(o));
    }
    case 7: {
      json::Array a;
      for (size_t i = 0, n = rng() % 6; i < n; ++i) a.push_back(randomJson(rng, depth - 1));
      return json::Value(std::move(a));
    }
    default: {
      json::Object o;
      // The numbered names keep keys distinct, as a repeated key would collapse on the way back.
      // None of them is "$bin", so no marker arises by accident.
      for (size_t i = 0, n = rng() % 6; i < n; ++i) o.append("m" + std::to_string(i), randomJson(rng, depth - 1));
      return json::Value(std::move(o));
    }
  }
}

TEST(MsgpackJson, RandomDocumentsRoundTripThroughBytes) {
  // The fixed seed makes a failure repeatable. The generator runs on from one round to the next,
  // so reaching a reported round means replaying those before it.
  std::mt19937_64 rng(3);
  for (int i = 0; i < 1000; ++i) {
    const json::Value doc = randomJson(rng, 4);
    const std::string bytes = msgpack::encode(toMp(doc));
    auto decoded = msgpack::decode(bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(toJsonText(*decoded), json::toString(doc)) << i;
  }
}

}  // namespace
}  // namespace qv::core

/*
 * Checks the JSON writer and reader first with fixed text, then against each other through Python.
 * The writer cases pin the exact bytes produced, and the reader cases pin values, kinds and the
 * error given for each malformed text. The last test generates random documents, lets Python read
 * and rewrite them, and parses that text back. It needs python3 to be runnable, since a non-zero
 * exit fails the test.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "support/process.h"
#include "support/temp_dir.h"

namespace qv::json {
namespace {

// writeFloat appends to a caller's string, so each call here starts from an empty one to get the
// text of one number alone.
std::string floatText(double d) {
  std::string out;
  writeFloat(out, d);
  return out;
}

TEST(JsonWriter, EscapesOnlyWhatItMust) {
  std::string out;
  writeString(out, "q\"b\\t\t\x01\x1f\x7f\xc3\xa9/\n\r");
  EXPECT_EQ(out, "\"q\\\"b\\\\t\\t\\u0001\\u001f\x7f\xc3\xa9/\\n\\r\"");
}

TEST(JsonWriter, FloatsInPlainShortestForm) {
  struct Case {
    double value;
    std::string text;
  } cases[] = {
      {100.0, "100"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {2.0, "2"},
      {1.5e-7, "0.00000015"},
      {1e21, "1000000000000000000000"},
      {1e300, "1" + std::string(300, '0')},
      {-1234.5678, "-1234.5678"},
      {0.30000000000000004, "0.30000000000000004"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(floatText(c.value), c.text) << c.text;
  // The largest double is about 1.8e308, so plain notation without an exponent needs 309 digits.
  EXPECT_GT(floatText(std::numeric_limits<double>::max()).size(), 300u);
}

TEST(JsonWriter, CompactInInsertionOrder) {
  Object o;
  o.put("b", 1);
  // NumberText carries its digits through unchanged, which is how thirty nines survive although
  // they fit no 64-bit integer.
  o.put("a", Array{nullptr, true, false, "x", NumberText{std::string(30, '9')}, std::numeric_limits<int64_t>::min()});
  o.put("b", 2.5);  // replaces in place, keeps the position
  EXPECT_EQ(toString(Value(o)), "{\"b\":2.5,\"a\":[null,true,false,\"x\"," + std::string(30, '9') +
                                    ",-9223372036854775808]}");
}

TEST(JsonReader, Numbers) {
  auto big = parse("123456789012345678901234567890");
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->isNumberText());
  EXPECT_EQ(big->numberText(), "123456789012345678901234567890");
  EXPECT_EQ(parse("-9223372036854775808")->asInt(), std::numeric_limits<int64_t>::min());
  // This is one past the largest int64_t, so the reader keeps the digits as text instead of
  // wrapping or rounding.
  EXPECT_TRUE(parse("9223372036854775808")->isNumberText());
  EXPECT_TRUE(parse("1.0")->isFloat());
  // Out-of-range exponents are not errors: too large gives an infinity of the right sign, too
  // small gives zero.
  EXPECT_EQ(parse("1e400")->asFloat(), HUGE_VAL);
  EXPECT_EQ(parse("-1e400")->asFloat(), -HUGE_VAL);
  EXPECT_EQ(parse("1e-400")->asFloat(), 0.0);
  EXPECT_EQ(parse("0.5E+1")->asFloat(), 5.0);
}

TEST(JsonReader, StringsAndSurrogates) {
  // The pair combines as 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, which takes four bytes in
  // UTF-8.
  EXPECT_EQ(parse(R"("\ud83d\ude00")")->asString(), "\xf0\x9f\x98\x80");
  // The length 6 is given explicitly because the expected text ends in a NUL, which a plain
  // literal conversion would cut off.
  EXPECT_EQ(parse(R"("\u00e9\/\b\f\u0000")")->asString(), std::string("\xc3\xa9/\b\f\0", 6));
  EXPECT_EQ(parse("\"\xff\xfe raw bytes\"")->asString(), "\xff\xfe raw bytes");
}

TEST(JsonReader, DuplicateKeysKeepFirstPositionLastValue) {
  auto v = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(toString(*v), R"({"a":3,"b":2})");
}

TEST(JsonReader, Errors) {
  struct Case {
    std::string text;
    // The error kind depends on where reading stops: "01" is a complete 0 followed by a stray 1,
    // hence TrailingBytes, while "1." has begun a number that cannot be finished, hence BadNumber.
    ParseError error;
  } cases[] = {
      {"", ParseError::Empty},
      {"  ", ParseError::Empty},
      {"nul", ParseError::Syntax},
      {"[1,]", ParseError::Syntax},
      {"{\"a\" 1}", ParseError::Syntax},
      {"{'a':1}", ParseError::Syntax},
      {"01", ParseError::TrailingBytes},
      {"1 2", ParseError::TrailingBytes},
      {"{} x", ParseError::TrailingBytes},
      {"-", ParseError::BadNumber},
      {"1.", ParseError::BadNumber},
      {"1e", ParseError::BadNumber},
      {"+1", ParseError::Syntax},
      {"\"abc", ParseError::BadString},
      {"\"a\nb\"", ParseError::BadString},
      {R"("\x")", ParseError::BadString},
      {R"("\ud83d")", ParseError::BadString},
      {R"("\ude00")", ParseError::BadString},
      {R"("\ud83d\u0041")", ParseError::BadString},
      {R"("\u12")", ParseError::BadString},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text << " gave " << parseErrorName(r.error());
  }
}

TEST(JsonReader, DepthLimit) {
  // Exactly kMaxDepth open arrays are allowed and one more is refused, so the limit is inclusive.
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(ok));
  std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ParseError::TooDeep);
  // Far past the limit must not exhaust the stack either.
  std::string huge(1'000'000, '{');
  EXPECT_FALSE(parse(huge));
  // The text nests array, object, array, which is three levels against a limit of two; objects
  // count as well as arrays.
  EXPECT_EQ(parse("[{\"a\":[1]}]", 2).error(), ParseError::TooDeep);
}

// Random documents written by us are read by an independent reader (Python's
// json module) to the same values: it re-writes each one, and reading that
// text back must give exactly our text again.
class RandomDocs {
 public:
  explicit RandomDocs(uint32_t seed) : rng_(seed) {}

  Value make(int depth) {
    // Kinds 6 and 7 are the containers. Past depth 3 only kinds 0 to 5 can be drawn, so recursion
    // ends at depth 4 with scalars.
    int kind = static_cast<int>(pick(depth > 3 ? 6 : 8));
    switch (kind) {
      case 0: return Value();
      case 1: return Value(pick(2) == 1);
      // Widening both 32-bit draws before subtracting gives either sign without overflow.
      case 2: return Value(static_cast<int64_t>(rng_()) - static_cast<int64_t>(rng_()));
      case 3: return Value(randomFloat());
      // The leading 1 prevents a leading zero, which JSON forbids, and the length usually puts the
      // number beyond 64 bits.
      case 4: return Value(NumberText{"1" + std::to_string(rng_()) + std::to_string(rng_()) + "0000000000"});
      case 5: return Value(randomString());
      case 6: {
        Array a;
        for (size_t i = pick(5); i > 0; --i) a.push_back(make(depth + 1));
        return Value(std::move(a));
      }
      default: {
        Object o;
        // A repeated key replaces the earlier value in the object, so the written text never holds
        // duplicates for Python to merge.
        for (size_t i = pick(5); i > 0; --i) o.put(randomString(), make(depth + 1));
        return Value(std::move(o));
      }
    }
  }

 private:
  // n must not be zero, because it is the divisor.
  size_t pick(size_t n) { return rng_() % n; }

  double randomFloat() {
    std::uniform_real_distribution<double> mantissa(-10, 10);
    // The decimal exponent runs from -40 to 39, so both long integer-like texts and long fractions
    // come up.
    double d = mantissa(rng_) * std::pow(10.0, static_cast<double>(static_cast<int>(pick(80)) - 40));
    // The comparison matches both zeros, so positive zero is replaced too.
    return d == 0 ? 1.5 : d;  // negative zero reads back as the integer 0 elsewhere
  }

  std::string randomString() {
    // The points cover UTF-8 lengths of one to four bytes plus characters that need escaping. None
    // is a surrogate, so the encoder below has no check for them.
    static const uint32_t kPoints[] = {'a', 'Z', '"', '\\', '/', 0x01, 0x1f, 0x7f, '\t', 0xe9, 0x4e2d, 0x1f600, ' '};
    std::string s;
    for (size_t i = pick(8); i > 0; --i) {
      uint32_t cp = kPoints[pick(std::size(kPoints))];
      // Each branch splits the code point into six-bit groups from the top. For 0xe9 the lead byte
      // is 0xC0 | 3 = 0xC3 and the next is 0x80 | 0x29 = 0xA9.
      if (cp < 0x80) {
        s.push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else if (cp < 0x10000) {
        s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else {
        s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      }
    }
    return s;
  }

  std::mt19937 rng_;
};

TEST(JsonRoundTrip, AgreesWithPythonJson) {
  qv::testing::TempDir dir;
  RandomDocs docs(20261216);
  std::vector<std::string> ours;
  std::string input;
  for (int i = 0; i < 2000; ++i) {
    ours.push_back(toString(docs.make(0)));
    // One document per line works because the compact text holds no raw newline.
    input += ours.back() + "\n";
  }
  qv::testing::writeFile(dir.file("in.jsonl"), input);
  // ensure_ascii makes Python write 0x1f600 as a surrogate pair, so our reader must decode escapes
  // that our writer does not produce for it.
  qv::testing::writeFile(dir.file("rt.py"),
                         "import json, sys\n"
                         "for line in open(sys.argv[1], encoding='utf-8'):\n"
                         "    print(json.dumps(json.loads(line), ensure_ascii=True, separators=(',', ':')))\n");
  std::string output;
  ASSERT_EQ(qv::testing::runCommand({"python3", dir.file("rt.py"), dir.file("in.jsonl")}, &output), 0) << output;
  size_t start = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    size_t end = output.find('\n', start);
    // Without this check, npos + 1 would wrap to 0 and the scan would start again from the first
    // line.
    ASSERT_NE(end, std::string::npos) << "python wrote fewer lines";
    std::string theirs = output.substr(start, end - start);
    start = end + 1;
    auto back = parse(theirs);
    ASSERT_TRUE(back) << theirs;
    // Comparing text rather than values also covers key order and number form: an exponent written
    // by Python must return to our plain notation.
    ASSERT_EQ(toString(*back), ours[i]) << "python wrote " << theirs;
  }
}

}  // namespace
}  // namespace qv::json

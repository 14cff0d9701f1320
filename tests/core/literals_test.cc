/*
 * Checks how JSON arrays and packed vector blobs are turned into PostgreSQL literal text. The
 * small byte builders f32s, u32s and u16s assemble blobs in the layout vecLiteral reads, and the
 * tables pair each input with its exact literal. Blobs whose length does not fit their kind must
 * be refused with InvalidVector.
 */
#include "core/literals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace qv::core {
namespace {

json::Value J(std::string_view text) {
  auto v = json::parse(text);
  // The ASSERT macros need a function returning void, so a bad text is recorded here as a failure
  // and a default value is handed back.
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

std::string f32s(std::initializer_list<float> fs) {
  std::string out;
  for (float f : fs) {
    uint32_t bits;
    // Copying the bytes reads the float's bits without breaking the aliasing rules. The shifts
    // then emit the low byte first on a host of either byte order: 1.0f is 0x3f800000 and gives 00
    // 00 80 3f.
    std::memcpy(&bits, &f, 4);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xff);
  }
  return out;
}

std::string u32s(std::initializer_list<uint32_t> us) {
  std::string out;
  for (uint32_t u : us) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((u >> (8 * i)) & 0xff);
  }
  return out;
}

std::string u16s(std::initializer_list<uint16_t> us) {
  std::string out;
  for (uint16_t u : us) {
    out += static_cast<char>(u & 0xff);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

TEST(Literals, ArrayLiterals) {
  struct Case {
    const char* json;
    const char* literal;
  };
  // A bare NULL is the null element, so the word null as a string needs quotes in whatever case it
  // is written, while nulls does not. Empty strings, blanks, commas, braces, quotes and
  // backslashes also force quoting.
  const Case cases[] = {
      {R"([1,null,true,"a b","","null"])", R"({1,NULL,t,"a b","","null"})"},
      {R"(["NuLl","nulls","x,y","{","}","\\","q\"q","tab\there","plain"])",
       R"({"NuLl",nulls,"x,y","{","}","\\","q\"q","tab	here",plain})"},
      {R"([[1,2],[[]],false])", R"({{1,2},{{}},f})"},
      {R"([{"a":"b"}])", R"({"{\"a\":\"b\"}"})"},
      {"[]", "{}"},
      {"[1.5,-0.0,1e21,123456789012345678901234567890,-9223372036854775808]",
       "{1.5,-0,1000000000000000000000,123456789012345678901234567890,-9223372036854775808}"},
  };
  for (const Case& c : cases) {
    // The parsed array is a temporary that is gone after this statement, so the literal has to own
    // its text.
    auto lit = pgArrayLiteral(J(c.json).asArray());
    ASSERT_TRUE(lit.has_value());
    EXPECT_EQ(*lit, c.literal) << c.json;
  }
}

TEST(Literals, NonFiniteFloatsUsePostgresSpellings) {
  json::Array a{json::Value(std::numeric_limits<double>::quiet_NaN()),
                json::Value(std::numeric_limits<double>::infinity()),
                json::Value(-std::numeric_limits<double>::infinity())};
  EXPECT_EQ(*pgArrayLiteral(a), "{NaN,Infinity,-Infinity}");
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(*vecLiteral(VecKind::vector, 0, f32s({std::nanf(""), inf, -inf})), "[NaN,Infinity,-Infinity]");
  // In a 16-bit float an exponent of all ones means infinity when the fraction is zero (0x7c00, or
  // 0xfc00 with the sign bit) and NaN when it is not (0x7e00).
  EXPECT_EQ(*vecLiteral(VecKind::halfvec, 0, u16s({0x7e00, 0x7c00, 0xfc00})), "[NaN,Infinity,-Infinity]");
}

TEST(Literals, ArrayQuoteAppends) {
  std::string out = "x";
  ASSERT_TRUE(pgArrayQuote(out, "a\"b").has_value());
  ASSERT_TRUE(pgArrayQuote(out, "c").has_value());
  EXPECT_EQ(out, R"(x"a\"b"c)");
}

TEST(Literals, VectorLiterals) {
  struct Case {
    VecKind kind;
    uint32_t bits;
    std::string blob;
    const char* literal;
  };
  // A sparse blob holds the dimension, the entry count, zero-based indices and then the values;
  // the literal counts from one, so indices 0 and 3 of dimension 5 print as 1 and 4. Bits are read
  // from the high end: 0xa0 is 10100000, and a length of 3 keeps 101. Length 0 prints the whole
  // blob, and a length of 12 stops at the eight bits present.
  const Case cases[] = {
      {VecKind::vector, 0, f32s({1.0f, 0.5f, -2.0f}), "[1,0.5,-2]"},
      {VecKind::vector, 0, "", "[]"},
      // Shortest digits of the 32-bit value, not of its double widening.
      {VecKind::vector, 0, f32s({0.1f, 1e-7f, 3e10f}), "[0.1,0.0000001,30000000000]"},
      // 1, 0.5, -2, 0.1 (nearest half 0.0999755859375), 65504, smallest subnormal.
      {VecKind::halfvec, 0, u16s({0x3c00, 0x3800, 0xc000, 0x2e66, 0x7bff, 0x0001}), "[1,0.5,-2,0.1,65500,0.00000006]"},
      {VecKind::halfvec, 0, "", "[]"},
      {VecKind::sparsevec, 0, u32s({5, 2, 0, 3}) + f32s({1.5f, 2.0f}), "{1:1.5,4:2}/5"},
      {VecKind::sparsevec, 0, u32s({7, 0}), "{}/7"},
      {VecKind::bit, 3, "\xa0", "101"},
      {VecKind::bit, 0, "\xa0", "10100000"},
      {VecKind::bit, 12, "\xa0", "10100000"},
      {VecKind::bit, 9, "\xa0\x80", "101000001"},
      {VecKind::bit, 5, "", ""},
  };
  for (const Case& c : cases) {
    auto lit = vecLiteral(c.kind, c.bits, c.blob);
    ASSERT_TRUE(lit.has_value()) << c.literal;
    EXPECT_EQ(*lit, c.literal);
  }
}

TEST(Literals, VectorBlobsOfTheWrongLength) {
  struct Case {
    VecKind kind;
    std::string blob;
  };
  // Six bytes are no whole number of 4-byte floats, three no whole number of halves, and seven are
  // less than the 8-byte sparse header. The fourth row claims two entries, which need 24 bytes,
  // but has 16. The last claims 4294967295 entries and holds none; their size does not even fit in
  // 32 bits.
  const Case cases[] = {
      {VecKind::vector, std::string(6, '\0')},     {VecKind::halfvec, std::string(3, '\0')},
      {VecKind::sparsevec, std::string(7, '\0')},  {VecKind::sparsevec, u32s({5, 2, 0}) + f32s({1.0f})},
      {VecKind::sparsevec, u32s({5, 0xffffffff})},
  };
  for (const Case& c : cases) {
    auto lit = vecLiteral(c.kind, 0, c.blob);
    ASSERT_FALSE(lit.has_value());
    EXPECT_STREQ(errorName(lit.error()), "InvalidVector");
  }
}

}  // namespace
}  // namespace qv::core

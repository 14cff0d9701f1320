/*
 * Checks the MessagePack codec against fixed wire bytes and then with random and damaged data. The
 * fixed cases pin the form the encoder picks, the other forms the decoder accepts and the error
 * for each kind of bad input. Further tests cover limits on depth and size, and decodeOne, which
 * reads one value from the front of a longer buffer. Random values come from a shared generator
 * with fixed seeds.
 */
#include "platform/msgpack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "support/msgpack_random.h"

namespace qv::msgpack {
namespace {

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reads two digits per byte and ignores an odd one at the end. Writing the bound as i + 1 keeps it
// correct for empty text, where size() - 1 would wrap.
std::string unhex(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

// Every wire form the encoder chooses, at both sides of each boundary.
TEST(Msgpack, EncodesSmallestForms) {
  struct Case {
    Value value;
    std::string hex;
  };
  // Neighbouring values straddle the form changes: 127 is a single byte but 128 needs the cc
  // prefix, and -32 is a single byte but -33 needs d0. A timestamp with nanoseconds packs them
  // above 34 bits of seconds, so 5 appears as 5 << 2 = 0x14 in the upper word; negative seconds
  // need the 12-byte form.
  const Case cases[] = {
      {Value(), "c0"},
      {Value(true), "c3"},
      {Value(false), "c2"},
      {Value(0), "00"},
      {Value(127), "7f"},
      {Value(128), "cc80"},
      {Value(255), "ccff"},
      {Value(256), "cd0100"},
      {Value(65536), "ce00010000"},
      {Value(int64_t{1} << 32), "cf0000000100000000"},
      {Value(-1), "ff"},
      {Value(-32), "e0"},
      {Value(-33), "d0df"},
      {Value(-129), "d1ff7f"},
      {Value(-32769), "d2ffff7fff"},
      {Value(INT64_MIN), "d38000000000000000"},
      {Value(UINT64_MAX), "cfffffffffffffffff"},
      {Value(1.5), "cb3ff8000000000000"},
      {Value(""), "a0"},
      {Value("abc"), "a3616263"},
      {Value(std::string(31, 'x')), "bf" + hex(std::string(31, 'x'))},
      {Value(Bin{"\x01\x02"}), "c4020102"},
      {Value(Array{}), "90"},
      {Value(Array{1, "a"}), "9201a161"},
      {Value(Map{}), "80"},
      {Value(Map{{Value("a"), Value(1)}}), "81a16101"},
      {Value(Ext{5, "\x01"}), "d40501"},
      {Value(Ext{5, "abc"}), "c70305616263"},
      {Value(Ext{-2, std::string(16, 'z')}), "d8fe" + hex(std::string(16, 'z'))},
      {Value(Timestamp{1, 0}), "d6ff00000001"},
      {Value(Timestamp{1, 5}), "d7ff0000001400000001"},
      {Value(Timestamp{-1, 0}), "c70cff00000000ffffffffffffffff"},
  };
  for (const Case& c : cases) {
    std::string bytes = encode(c.value);
    // The exact bytes are checked before decoding, since a round trip alone would also accept a
    // form that is longer than needed.
    EXPECT_EQ(hex(bytes), c.hex);
    auto back = decode(bytes);
    ASSERT_TRUE(back.has_value()) << c.hex;
    EXPECT_TRUE(*back == c.value) << c.hex;
  }
}

TEST(Msgpack, LongHeadersUseTheirWideForms) {
  // Only the header is compared. 32 is the first length that no longer fits in the one-byte string
  // header, so d9 and the length 0x20 follow, which is four hex digits.
  EXPECT_EQ(hex(encode(Value(std::string(32, 'a')))).substr(0, 4), "d920");
  EXPECT_EQ(hex(encode(Value(std::string(256, 'a')))).substr(0, 6), "da0100");
  EXPECT_EQ(hex(encode(Value(std::string(65536, 'a')))).substr(0, 10), "db00010000");
  EXPECT_EQ(hex(encode(Value(Bin{std::string(256, 'a')}))).substr(0, 6), "c50100");
  EXPECT_EQ(hex(encode(Value(Array(16, Value())))).substr(0, 6), "dc0010");
  EXPECT_EQ(hex(encode(Value(Array(65536, Value())))).substr(0, 10), "dd00010000");
  Map m;
  // Sixteen pairs are one more than the short map header can count.
  for (int i = 0; i < 16; ++i) m.push_back({Value(i), Value()});
  EXPECT_EQ(hex(encode(Value(m))).substr(0, 6), "de0010");
}

// Forms our encoder never writes but peers do: canonical integers, float32.
TEST(Msgpack, DecodesForeignForms) {
  struct Case {
    const char* hex;
    Value value;
  };
  // A longer form must compare equal to the plainly built value, so the width used on the wire
  // does not leak into equality.
  const Case cases[] = {
      {"cf0000000000000005", Value(5)},
      {"d000", Value(0)},
      {"d3000000000000007f", Value(127)},
      {"ca3fc00000", Value(1.5)},
      {"d90161", Value("a")},
      {"dc000101", Value(Array{1})},
      {"de0001a16101", Value(Map{{Value("a"), Value(1)}})},
      {"c70007", Value(Ext{7, ""})},
      {"d7ff0000000000000002", Value(Timestamp{2, 0})},
      {"81c0c0", Value(Map{{Value(), Value()}})},
  };
  for (const Case& c : cases) {
    auto v = decode(unhex(c.hex));
    ASSERT_TRUE(v.has_value()) << c.hex;
    EXPECT_TRUE(*v == c.value) << c.hex;
  }
  // 2^63 is one more than int64_t can hold, so the value has to stay unsigned.
  auto big = decode(unhex("cf8000000000000000"));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->kind(), Kind::Uint);
  EXPECT_EQ(big->asUint(), uint64_t{1} << 63);
}

TEST(Msgpack, RefusesMalformedInput) {
  struct Case {
    std::string bytes;
    DecodeError error;
  };
  // The timestamp failures differ: d5 gives a two-byte payload, which is not one of the timestamp
  // sizes, and 3b9aca00 is 1,000,000,000 nanoseconds, one above the largest allowed.
  const Case cases[] = {
      {"", DecodeError::Truncated},
      {unhex("c1"), DecodeError::InvalidByte},
      {unhex("cd01"), DecodeError::Truncated},
      {unhex("a36162"), DecodeError::Truncated},
      {unhex("92c0"), DecodeError::Truncated},
      // A count far beyond the input must fail before anything is reserved.
      {unhex("ddffffffff"), DecodeError::Truncated},
      {unhex("dfffffffff"), DecodeError::Truncated},
      {unhex("dbffffffff61"), DecodeError::Truncated},
      {unhex("c0c0"), DecodeError::TrailingBytes},
      {unhex("d5ff0001"), DecodeError::BadTimestamp},
      {unhex("c70cff3b9aca00") + std::string(8, '\0'), DecodeError::BadTimestamp},
      {unhex("d4ff"), DecodeError::Truncated},
  };
  for (const Case& c : cases) {
    auto v = decode(c.bytes);
    ASSERT_FALSE(v.has_value()) << hex(c.bytes);
    // Comparing names instead of enum values makes a mismatch readable in the test output.
    EXPECT_STREQ(errorName(v.error()), errorName(c.error)) << hex(c.bytes);
  }
}

TEST(Msgpack, EnforcesDepthAndSizeLimits) {
  // Each 0x91 opens an array of one element, so this is 300 nested arrays around a nil, 301 bytes
  // in total.
  std::string nested(300, '\x91');
  nested += '\xc0';
  auto deep = decode(nested);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), DecodeError::TooDeep);
  // The first limit is depth and the second is input bytes. Depth 300 is allowed and 299 is not;
  // the last case has depth to spare but only 300 bytes for 301.
  EXPECT_TRUE(decode(nested, DecodeLimits{300, 1024}).has_value());
  EXPECT_EQ(decode(nested, DecodeLimits{299, 1024}).error(), DecodeError::TooDeep);
  EXPECT_EQ(decode(nested, DecodeLimits{400, 300}).error(), DecodeError::TooLarge);
}

TEST(Msgpack, DecodesOneValueAtTheStartAndTellsItsLength) {
  // A value followed by other bytes: the value and its length; the rest is
  // not looked at (0xc1 is never valid).
  const std::string one = encode(Value(Array{Value("ab"), Value(int64_t{300})}));
  auto got = decodeOne(one + "\xc1\xc1");
  ASSERT_TRUE(got);
  // The used length is what lets a caller find where the next value starts.
  EXPECT_EQ(got->used, one.size());
  EXPECT_EQ(got->value, Value(Array{Value("ab"), Value(int64_t{300})}));
  EXPECT_EQ(decodeOne(one.substr(0, one.size() - 1)).error(), DecodeError::Truncated);

  // The caller's limits: depth, bytes of one payload, elements of one container.
  std::string deep(6, '\x91');  // six nested arrays
  deep += '\xc0';
  // The same object is tightened step by step, so earlier limits still hold in later checks: the
  // element cases also run with depth 6 and payload 3.
  ValueLimits limits;
  limits.max_depth = 5;
  EXPECT_EQ(decodeOne(deep, limits).error(), DecodeError::TooDeep);
  limits.max_depth = 6;
  EXPECT_TRUE(decodeOne(deep, limits));
  // The limit is inclusive: payloads of four bytes are refused in each of the three kinds, while
  // the string of three passes.
  limits.max_payload = 3;
  EXPECT_EQ(decodeOne(unhex("c40401020304"), limits).error(), DecodeError::TooLarge);    // bin 4
  EXPECT_EQ(decodeOne(unhex("a461626364"), limits).error(), DecodeError::TooLarge);      // str 4
  EXPECT_EQ(decodeOne(unhex("c7040101020304"), limits).error(), DecodeError::TooLarge);  // ext 4
  EXPECT_TRUE(decodeOne(unhex("a3616263"), limits));
  // A map is counted in pairs, not in keys plus values: two pairs hold four values and still pass,
  // three pairs are refused.
  limits.max_elements = 2;
  EXPECT_EQ(decodeOne(unhex("93010203"), limits).error(), DecodeError::TooLarge);
  EXPECT_EQ(decodeOne(unhex("83010102020303"), limits).error(), DecodeError::TooLarge);
  EXPECT_TRUE(decodeOne(unhex("82010102020303"), limits));
  // The default limits are the step reader's: 1000 levels, 100 MiB, 2^31 elements.
  EXPECT_EQ(ValueLimits{}.max_depth, 1000u);
  EXPECT_EQ(ValueLimits{}.max_payload, size_t{100} << 20);
  EXPECT_EQ(decodeOne(unhex("dd80000001")).error(), DecodeError::TooLarge);   // 2^31 + 1 elements
  EXPECT_EQ(decodeOne(unhex("dd80000000")).error(), DecodeError::Truncated);  // 2^31: allowed, then short
}

TEST(Msgpack, RandomValuesRoundTrip) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 500; ++i) {
    Value v = testing::randomValue(rng, 4);
    std::string bytes = encode(v);
    auto back = decode(bytes);
    ASSERT_TRUE(back.has_value()) << i << " " << errorName(back.error());
    EXPECT_TRUE(*back == v) << i;
    // Equal bytes are a stricter check than equality, which treats different wire forms of a
    // number as the same.
    EXPECT_EQ(encode(*back), bytes);
  }
}

// Damaged input never crashes or over-reads: each corruption either decodes
// to some value (which then round-trips) or yields a named error.
TEST(Msgpack, DamagedInputIsRefusedOrReadSafely) {
  std::mt19937_64 rng(13);
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string bytes = encode(testing::randomValue(rng, 3));
    // The damage is one of three kinds: a cut at a random length, one overwritten byte, or one
    // inserted byte.
    switch (rng() % 3) {
      case 0:
        // The new length may be anything from 0 to the full size, so now and then the input stays
        // whole.
        bytes.resize(rng() % (bytes.size() + 1));
        break;
      case 1:
        // An encoded value has at least one byte, so the modulo never divides by zero here.
        bytes[rng() % bytes.size()] = static_cast<char>(rng());
        break;
      default:
        // 0xc4 + 0..27 covers 0xc4 to 0xdf, all of them header bytes, so the bytes that follow are
        // read as lengths, payloads or elements they were not meant to be.
        bytes.insert(rng() % (bytes.size() + 1), 1, static_cast<char>(0xc4 + rng() % 28));
        break;
    }
    auto v = decode(bytes);
    if (!v) {
      ++refused;
      // The fallback name would mean that an error value has no name of its own.
      EXPECT_STRNE(errorName(v.error()), "UnknownDecodeError");
      continue;
    }
    // Whatever damaged input decodes to must itself be encodable and readable again.
    auto again = decode(encode(*v));
    ASSERT_TRUE(again.has_value());
    // NaN aside (it equals nothing), the value survives another round.
    if (*again == *again) {
      EXPECT_TRUE(*again == *v);
    }
  }
  // At least 1,001 of the 3,000 inputs must be refused, which guards against a decoder that
  // accepts nearly everything and would pass the checks above.
  EXPECT_GT(refused, 1000);
}

}  // namespace
}  // namespace qv::msgpack

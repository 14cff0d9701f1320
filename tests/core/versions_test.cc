#include "core/versions.h"

#include <gtest/gtest.h>

namespace qv::core {
namespace {

TEST(Versions, Normalize) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-03-01T10:20:30Z", "2024-03-01T10:20:30.000000Z"},
      {"2024-03-01T10:20:30.5Z", "2024-03-01T10:20:30.500000Z"},
      {"2024-03-01T10:20:30.123456Z", "2024-03-01T10:20:30.123456Z"},
      {"2024-03-01T10:20:30.123456789Z", "2024-03-01T10:20:30.123456Z"},
      {"2024-03-01T10:20:30.999999999Z", "2024-03-01T10:20:30.999999Z"},  // cut, not rounded
      // Unchanged: blank for T, empty fraction, ten digits, no Z, letter in
      // the fraction, a missing digit, an arbitrary text.
      {"2024-03-01 10:20:30.5Z", "2024-03-01 10:20:30.5Z"},
      {"2024-03-01T10:20:30.Z", "2024-03-01T10:20:30.Z"},
      {"2024-03-01T10:20:30.1234567890Z", "2024-03-01T10:20:30.1234567890Z"},
      {"2024-03-01T10:20:30.5", "2024-03-01T10:20:30.5"},
      {"2024-03-01T10:20:30.5aZ", "2024-03-01T10:20:30.5aZ"},
      {"2024-03-1T10:20:30.5Z", "2024-03-1T10:20:30.5Z"},
      {"2024-03-01T10:20:30,5Z", "2024-03-01T10:20:30,5Z"},
      {"", ""},
      {"hello", "hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeVersion(c.in).value(), c.out) << c.in;
}

TEST(Versions, WireForm) {
  // The forms a client mints and a server sends; anything else is not one.
  for (const char* yes : {"2024-03-01T10:20:30Z", "2024-03-01T10:20:30.5Z", "2024-03-01T10:20:30.123456789Z"}) {
    EXPECT_TRUE(isWireVersion(yes)) << yes;
  }
  for (const char* no : {"", "zzz", "2024-03-01 10:20:30.5Z", "2024-03-01T10:20:30.Z", "2024-03-01T10:20:30.5",
                         "2024-03-01T10:20:30.5aZ", "2024-03-01T10:20:30.5Z\"", "2024-03-1T10:20:30.5Z"}) {
    EXPECT_FALSE(isWireVersion(no)) << no;
  }
}

TEST(Versions, Max) {
  std::string_view a = "2024-01-01T00:00:00.1Z", b = "2024-01-01T00:00:00.1Z";
  EXPECT_EQ(maxVersion(a, b).data(), a.data());  // equal: the first
  EXPECT_EQ(maxVersion("abc", "abcd"), "abcd");
  EXPECT_EQ(maxVersion("abcd", "abc"), "abcd");
  EXPECT_EQ(maxVersion("2024-01-02", "2024-01-10"), "2024-01-10");
  // "Z" sorts above digits: a longer fraction sorts lower.
  EXPECT_EQ(maxVersion("2024-01-01T00:00:00.5Z", "2024-01-01T00:00:00.50Z"), "2024-01-01T00:00:00.5Z");
  // Bytes compare unsigned.
  EXPECT_EQ(maxVersion("a\x7f", "a\x80"), "a\x80");
}

TEST(Versions, Next) {
  struct Case {
    const char* now;
    const char* last;
    const char* out;
  } cases[] = {
      // Clock ahead (or last too short): the clock carried to nine digits.
      {"2024-01-01T00:00:01.000000Z", "", "2024-01-01T00:00:01.000000000Z"},
      {"2024-01-01T00:00:01.000000Z", "abcdef", "2024-01-01T00:00:01.000000000Z"},
      {"2024-01-01T00:00:02.000000Z", "2024-01-01T00:00:01.000000000Z", "2024-01-01T00:00:02.000000000Z"},
      {"2024-01-01T00:00:01.000000", "", "2024-01-01T00:00:01.000000000Z"},  // no final Z
      // now equal to last (canonical): one microsecond more.
      {"2024-01-01T00:00:01.000000Z", "2024-01-01T00:00:01.000000Z", "2024-01-01T00:00:01.000001Z"},
      // last minted by this clock and now behind it: ninth digit raised.
      {"2024-01-01T00:00:00.500000Z", "2024-01-01T00:00:01.000000000Z", "2024-01-01T00:00:01.000000001Z"},
      // An equal candidate does not sort after last.
      {"2024-01-01T00:00:01.000000Z", "2024-01-01T00:00:01.000000000Z", "2024-01-01T00:00:01.000000001Z"},
      // The final byte of last becomes "Z".
      {"2020-01-01T00:00:00.000000Z", "2024-01-01T00:00:01.000041X", "2024-01-01T00:00:01.000042Z"},
      // Six nines carry into the seconds rather than sorting lower.
      {"2020-01-01T00:00:00.000000Z", "2024-01-01T00:00:01.999999Z", "2024-01-01T00:00:02.000000Z"},
      {"2020-01-01T00:00:00.000000Z", "2024-01-01T00:00:59.999999Z", "2024-01-01T00:00:60.000000Z"},
      {"2020-01-01T00:00:00.000000Z", "2024-01-01T00:00:01.000999999Z", "2024-01-01T00:00:01.001000000Z"},
      // No fraction: the seconds step.
      {"2020-01-01T00:00:00.000000Z", "2024-01-01T00:00:09Z", "2024-01-01T00:00:10Z"},
      // Nothing to raise: a longer text with the same beginning.
      {"2020", "999-9999", "999-9999Z"},
      {"", "abcdefgh", "abcdefghZ"},
  };
  for (const auto& c : cases) {
    std::string out = nextVersion(c.now, c.last).value();
    EXPECT_EQ(out, c.out) << c.now << " / " << c.last;
    if (std::string_view(c.last).size() >= 7) {
      EXPECT_GT(compareVersions(out, c.last), 0) << c.last;
    }
  }
}

TEST(Versions, ClockStepsPastEveryVersionSeen) {
  // A clock stuck in the past keeps minting strictly increasing versions.
  std::string last = "2030-06-01T12:00:00.123456Z";
  for (int i = 0; i < 2000; ++i) {
    std::string next = nextVersion("2024-01-01T00:00:00.000000Z", last).value();
    ASSERT_GT(compareVersions(next, last), 0) << last;
    last = next;
  }
  EXPECT_EQ(last, "2030-06-01T12:00:00.125456Z");
}

TEST(Versions, Hlc) {
  EXPECT_EQ(
      hlcVersion("2024-01-01T00:00:00.000000Z", "2024-01-01T00:00:01.000000Z", "2024-01-01T00:00:05.000000Z").value(),
      "2024-01-01T00:00:05.000001Z");
  EXPECT_EQ(
      hlcVersion("2024-01-01T00:00:09.000000Z", "2024-01-01T00:00:01.000000Z", "2024-01-01T00:00:05.000000Z").value(),
      "2024-01-01T00:00:09.000000000Z");
  EXPECT_EQ(hlcVersion("2024-01-01T00:00:00.000000Z", "2024-01-01T00:00:05.000000Z", "").value(),
            "2024-01-01T00:00:05.000001Z");
}

TEST(Versions, PgTsToWire) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-03-01 10:20:30+00", "2024-03-01T10:20:30Z"},
      {"2024-03-01 10:20:30+00:00", "2024-03-01T10:20:30Z"},
      {"2024-03-01 10:20:30.5+00", "2024-03-01T10:20:30.5Z"},
      {"2024-03-01 10:20:30.123456789+00:00", "2024-03-01T10:20:30.123456789Z"},
      // Unchanged: other offsets, none, a bare point, trailing text, a T.
      {"2024-03-01 10:20:30+02", "2024-03-01 10:20:30+02"},
      {"2024-03-01 10:20:30-05:00", "2024-03-01 10:20:30-05:00"},
      {"2024-03-01 10:20:30.5", "2024-03-01 10:20:30.5"},
      {"2024-03-01 10:20:30", "2024-03-01 10:20:30"},
      {"2024-03-01 10:20:30.+00", "2024-03-01 10:20:30.+00"},
      {"2024-03-01 10:20:30+00 ", "2024-03-01 10:20:30+00 "},
      {"2024-03-01 10:20:30+00:00:00", "2024-03-01 10:20:30+00:00:00"},
      {"2024-03-01T10:20:30+00", "2024-03-01T10:20:30+00"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pgTsToWire(c.in).value(), c.out) << c.in;
}

TEST(Versions, LsnToNumber) {
  struct Case {
    const char* in;
    int64_t out;
  } cases[] = {
      {"1/2", (int64_t{1} << 32) + 2},
      {"A/ff", (int64_t{10} << 32) + 255},
      {"0/1", 1},
      {"16/B374D848", (int64_t{0x16} << 32) + 0xB374D848},
      {"", 0},
      {"12345", 0},
      {"zz/5", 5},  // unreadable high part counts as 0
      {"5/", int64_t{5} << 32},
      {"1_0/2", (int64_t{0x10} << 32) + 2},  // "_" between digits
      {"_1/2", 2},
      {"-1/0", static_cast<int64_t>(0xFFFFFFFF00000000u)},  // wraps
      {"+2/1/", (int64_t{2} << 32)},                        // "1/" is not a number
      {"0x1/1", 1},
      {"10000000000000000/1", 1},  // overflow does not read
  };
  for (const auto& c : cases) EXPECT_EQ(lsnToNumber(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv::core

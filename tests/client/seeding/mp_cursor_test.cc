// The bounded cursor: accepted headers, cut-off input and the value limits.
#include "client/seeding/mp_cursor.h"

#include <gtest/gtest.h>

#include <string>

#include "client/seeding/seed_fixture.h"

namespace qv::client::seeding {
namespace {

using testing::bytes;

// Each case starts a cursor at offset 0 and calls one reader. Map and array readers stop right
// after the header, so map16 ends at 3 with its 256 entries not even present, while the string
// reader also takes the body: str16 with one byte ends at 4. A refused read must leave the offset
// at 0, even when the header itself was complete, as in "str32 cut in body".
TEST(MpCursorTest, HeaderReaders) {
  struct Case {
    const char* what;
    std::string in;
    char reader;    // m map, a array, s string
    int64_t count;  // -1: ChainObjectMalformed
    size_t off;
  };
  const Case cases[] = {
      {"fixmap", bytes({0x83}), 'm', 3, 1},
      {"map16", bytes({0xde, 0x01, 0x00}), 'm', 256, 3},
      {"map32", bytes({0xdf, 0, 1, 0, 0}), 'm', 65536, 5},
      {"map16 cut", bytes({0xde, 0x01}), 'm', -1, 0},
      {"array is no map", bytes({0x91, 0x01}), 'm', -1, 0},
      {"empty", "", 'm', -1, 0},
      {"fixarray", bytes({0x9f}), 'a', 15, 1},
      {"array16", bytes({0xdc, 0x00, 0x11}), 'a', 17, 3},
      {"array32 cut", bytes({0xdd, 0, 0, 1}), 'a', -1, 0},
      {"map is no array", bytes({0x80}), 'a', -1, 0},
      {"fixstr", bytes({0xa2, 'h', 'i'}), 's', 2, 3},
      {"str8", bytes({0xd9, 0x01, 'x'}), 's', 1, 3},
      {"str16", bytes({0xda, 0x00, 0x01, 'y'}), 's', 1, 4},
      {"str32 cut in body", bytes({0xdb, 0, 0, 0, 5, 'a'}), 's', -1, 0},
      {"bin is no str", bytes({0xc4, 0x01, 'z'}), 's', -1, 0},
  };
  for (const Case& c : cases) {
    MpCursor cur{c.in, 0};
    // Starts as an error that no case expects, so a reader letter matched by none of the branches
    // fails the test instead of passing unread.
    Res<uint64_t> got = fail(Code::Unknown);
    if (c.reader == 'm') got = cur.readMapLen();
    if (c.reader == 'a') got = cur.readArrayLen();
    if (c.reader == 's') {
      auto s = cur.readStr();
      // Reduces the string to its length so that all three readers share the checks below.
      got = s ? Res<uint64_t>(s->size()) : fail(s.error());
    }
    if (c.count < 0) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), Error(Code::ChainObjectMalformed)) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error().name();
      EXPECT_EQ(*got, static_cast<uint64_t>(c.count)) << c.what;
    }
    EXPECT_EQ(cur.off, c.off) << c.what;
  }
}

// The string takes two bytes, header and 'k'; the trailing 0x01 shows that the read stops at the
// string's own end.
TEST(MpCursorTest, PeekDoesNotMove) {
  const std::string in = bytes({0xa1, 'k', 0x01});
  MpCursor cur{in, 0};
  EXPECT_EQ(*cur.peekStr(), "k");
  EXPECT_EQ(cur.off, 0u);
  EXPECT_EQ(*cur.readStr(), "k");
  EXPECT_EQ(cur.off, 2u);
}

// 0x91 opens an array of one element, so this gives `depth` arrays around the integer 1, in depth
// + 1 bytes: depth 1000 spans 1001.
std::string nestedArrays(size_t depth) {
  std::string s(depth, static_cast<char>(0x91));
  s.push_back(0x01);
  return s;
}

TEST(MpCursorTest, ValueSpansAndLimits) {
  struct Case {
    const char* what;
    std::string in;
    int64_t span;  // -1: an error
    const char* error;
  };
  // Only the header is present, with no body behind it. Getting TooLarge rather than Truncated
  // shows that the announced length is held against the limit before the input is found too short.
  const std::string big_bin = bytes({0xc6, 0x06, 0x40, 0x00, 0x01});  // 100 MiB + 1
  // Several inputs carry bytes after the value, which the span must leave out: the nested map
  // takes 8 bytes and "tail" stays. The two nanosecond cases sit on either side of the bound:
  // 0x3b9ac9ff is 999999999 and passes, while 0xee6b2800 shifted right by 2 is 1000000000 and is
  // refused.
  const Case cases[] = {
      {"nested map", msgpack::encode(msgpack::Value(msgpack::Map{{"a", msgpack::Array{1, "x", nullptr}}})) + "tail", 8,
       nullptr},
      {"fixext 4", bytes({0xd6, 0x01, 1, 2, 3, 4, 0xc0}), 6, nullptr},
      {"ext8", bytes({0xc7, 0x02, 0x05, 1, 2}), 5, nullptr},
      {"timestamp 96", bytes({0xc7, 0x0c, 0xff, 0x3b, 0x9a, 0xc9, 0xff, 0, 0, 0, 0, 0, 0, 0, 1}), 15, nullptr},
      {"timestamp of 3 bytes", bytes({0xc7, 0x03, 0xff, 1, 2, 3}), -1, "BadTimestamp"},
      {"timestamp of a second's nanoseconds", bytes({0xd7, 0xff, 0xee, 0x6b, 0x28, 0x00, 0, 0, 0, 0}), -1,
       "BadTimestamp"},
      {"float32 then more", bytes({0xca, 0, 0, 0, 0, 0xc0}), 5, nullptr},
      {"depth 1000 is fine", nestedArrays(1000), 1001, nullptr},
      {"depth 1001 is too deep", nestedArrays(1001), -1, "TooDeep"},
      {"bin over 100 MiB", big_bin, -1, "TooLarge"},
      {"count beyond the input", bytes({0xdd, 0, 0, 0, 9, 1, 2}), -1, "Truncated"},
      {"cut str", bytes({0xa5, 'a'}), -1, "Truncated"},
      {"never-used byte", bytes({0x92, 0x01, 0xc1}), -1, "InvalidByte"},
      {"empty", "", -1, "Truncated"},
  };
  for (const Case& c : cases) {
    MpCursor cur{c.in, 0};
    // Returns the length of the value and also moves the cursor by it; both are checked below.
    auto n = cur.skipValueLen();
    if (c.span < 0) {
      ASSERT_FALSE(n) << c.what;
      EXPECT_STREQ(n.error().name(), c.error) << c.what;
      // Holds also when the error lies deeper in, as with 0xc1 behind an array header and a good
      // first element.
      EXPECT_EQ(cur.off, 0u) << c.what;
    } else {
      ASSERT_TRUE(n) << c.what << ": " << n.error().name();
      EXPECT_EQ(*n, static_cast<size_t>(c.span)) << c.what;
      EXPECT_EQ(cur.off, static_cast<size_t>(c.span)) << c.what;
    }
  }
}

TEST(MpCursorTest, ReadValueDecodesOneValueAndMovesPastIt) {
  const msgpack::Value row = msgpack::Array{1, "two", msgpack::Bin{"\x01\x02"}, msgpack::Map{{"k", true}}};
  // Two values back to back: the second decodes to 7 only if the first read stopped exactly at the
  // border.
  const std::string in = msgpack::encode(row) + msgpack::encode(msgpack::Value(7));
  MpCursor cur{in, 0};
  auto v = cur.readValue();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, row);
  auto next = cur.readValue();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, msgpack::Value(7));
  EXPECT_TRUE(cur.atEnd());
  // Within the depth limit the tree is built too.
  const std::string deep_bytes = nestedArrays(1000);
  MpCursor deep{deep_bytes, 0};
  EXPECT_TRUE(deep.readValue());
}

// Signedness follows the marker, not the value: 0x2a is unsigned 42, while 0xd0 0x2a is signed 42.
// The row index builds different sort keys from the two, so the distinction must survive decoding.
TEST(MpCursorTest, IntegersKeepTheirMarker) {
  struct Case {
    std::string in;
    bool is_signed;
    uint64_t u;
    int64_t i;
  };
  const Case cases[] = {
      {bytes({0x2a}), false, 42, 0},
      {bytes({0xcc, 0xff}), false, 255, 0},
      {bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), false, UINT64_MAX, 0},
      {bytes({0xd0, 0x2a}), true, 0, 42},
      {bytes({0xfb}), true, 0, -5},
      {bytes({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}), true, 0, INT64_MIN},
  };
  for (const Case& c : cases) {
    MpCursor cur{c.in, 0};
    MpInt n;
    ASSERT_TRUE(readMpInt(cur, n));
    EXPECT_EQ(n.is_signed, c.is_signed);
    // Compares only the member that is_signed selects. Casting the signed side to uint64_t gives
    // both arms one type and loses nothing, since equal int64_t values stay equal.
    EXPECT_EQ(c.is_signed ? static_cast<uint64_t>(n.i) : n.u, c.is_signed ? static_cast<uint64_t>(c.i) : c.u);
    EXPECT_TRUE(cur.atEnd());
  }
  const std::string not_int = bytes({0xa1, 'x'});
  MpCursor cur{not_int, 0};
  MpInt n;
  EXPECT_FALSE(readMpInt(cur, n));
  // A value of another type is refused without being consumed, so the caller can still read it as
  // something else.
  EXPECT_EQ(cur.off, 0u);
}

}  // namespace
}  // namespace qv::client::seeding

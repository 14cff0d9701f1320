// One cell as a storage value and as a COPY field, read in place and from a
// decoded value alike.
#include "client/seeding/cells.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "client/seeding/seed_fixture.h"

namespace qv::client::seeding {
namespace {

using testing::bytes;

using storage::Value;

// Each cell is converted twice, straight from its bytes and through a decoded msgpack value, and
// both results must equal the same expected value.
TEST(CellsTest, StorageValueOfEachKind) {
  struct Case {
    const char* what;
    std::string cell;
    Value want;
  };
  // An unsigned integer stays an integer up to INT64_MAX; 2^63 no longer fits a signed 64-bit
  // value and turns into a real. The signed case is a big-endian int16, 0xff38, which is -200.
  // Bytes at the top level become a blob, but inside a map they are base64 under "$bin", since the
  // map is stored as JSON text. The ext cell gives the four-letter text "null", not a NULL value.
  const Case cases[] = {
      {"nil", bytes({0xc0}), Value::null()},
      {"bool", bytes({0xc3}), Value::boolean(true)},
      {"signed", bytes({0xd1, 0xff, 0x38}), Value::integer(-200)},
      {"unsigned below 2^63", bytes({0xcf, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), Value::integer(INT64_MAX)},
      {"unsigned at 2^63", bytes({0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0}), Value::real(9223372036854775808.0)},
      {"float32", bytes({0xca, 0x3f, 0xc0, 0, 0}), Value::real(1.5)},
      {"float64", bytes({0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}), Value::real(1.5)},
      {"text", bytes({0xa3, 'a', '\t', 'b'}), Value::text("a\tb")},
      {"timestamp text", msgpack::encode(msgpack::Value("2024-05-06 07:08:09.5+00")),
       Value::text("2024-05-06T07:08:09.5Z")},
      {"other zone stays", msgpack::encode(msgpack::Value("2024-05-06 07:08:09+02")),
       Value::text("2024-05-06 07:08:09+02")},
      {"bin", bytes({0xc4, 0x02, 0x00, 0xff}), Value::blob(std::string("\x00\xff", 2))},
      {"array", msgpack::encode(msgpack::Value(msgpack::Array{1, "x", nullptr})), Value::text("[1,\"x\",null]")},
      {"map", msgpack::encode(msgpack::Value(msgpack::Map{{"k", msgpack::Bin{"\x01"}}})),
       Value::text("{\"k\":{\"$bin\":\"AQ==\"}}")},
      {"ext", bytes({0xd4, 0x05, 0x01}), Value::text("null")},
  };
  for (const Case& c : cases) {
    MpCursor cur{c.cell, 0};
    auto in_place = readCellValue(cur);
    ASSERT_TRUE(in_place) << c.what << ": " << in_place.error().name();
    EXPECT_EQ(*in_place, c.want) << c.what;
    // The reader must stop exactly behind the cell, or the next cell read with the same cursor
    // would start at a wrong byte.
    EXPECT_TRUE(cur.atEnd()) << c.what;
    auto decoded = msgpack::decode(c.cell);
    ASSERT_TRUE(decoded) << c.what;
    auto from_tree = payloadToStorage(*decoded);
    ASSERT_TRUE(from_tree) << c.what;
    EXPECT_EQ(*from_tree, c.want) << c.what;
  }
  // 0xa5 announces a string of five bytes and only one follows.
  const std::string cut = bytes({0xa5, 'a'});
  MpCursor cur{cut, 0};
  EXPECT_STREQ(readCellValue(cur).error().name(), "Truncated");
}

// Copies the float's bytes as they lie in memory; on a little-endian host 1.0 gives 00 00 80 3f.
std::string le32(float f) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &f, 4);
  return out;
}

TEST(CellsTest, CopyFields) {
  struct Case {
    const char* what;
    msgpack::Value cell;
    // These flags choose between renderings of the same kind of cell: a bin is plain hex as
    // geometry and otherwise hex behind an escaped \x, and text holding a JSON array becomes a
    // PostgreSQL array literal only in an array column.
    bool is_geom, is_array;
    // Null for every cell that is not a vector; when set, the blob is read as packed floats.
    const VecIdx* vec;
    std::string want;
  };
  const VecIdx vec{0, 2, core::VecKind::vector};
  // The expected strings are what stands in the COPY stream, before PostgreSQL undoes its escapes.
  // The bytea field therefore starts with two backslashes, which COPY reads as the one in
  // \x0001ff. The tab in the map is escaped twice: JSON makes it \t, then COPY doubles that
  // backslash. NULL is \N, while an empty array is still the text []. An array column rewrites
  // only text that is a JSON array: "plain" and a msgpack array pass as they would elsewhere.
  const Case cases[] = {
      {"nil", nullptr, false, false, nullptr, "\\N"},
      {"empty array", msgpack::Array{}, false, false, nullptr, "[]"},
      {"true", true, false, false, nullptr, "t"},
      {"false", false, false, false, nullptr, "f"},
      {"negative", -5, false, false, nullptr, "-5"},
      {"uint64 max", msgpack::Value(UINT64_MAX), false, false, nullptr, "18446744073709551615"},
      {"float", 0.1, false, false, nullptr, "0.1"},
      {"large float, no exponent", 1e21, false, false, nullptr, "1000000000000000000000"},
      {"nan", std::nan(""), false, false, nullptr, "nan"},
      {"negative nan", -std::nan(""), false, false, nullptr, "-nan"},
      {"-inf", -std::numeric_limits<double>::infinity(), false, false, nullptr, "-inf"},
      {"escapes", "a\tb\nc\rd\\e", false, false, nullptr, "a\\tb\\nc\\rd\\\\e"},
      {"timestamp", "2024-05-06 07:08:09+00:00", false, false, nullptr, "2024-05-06T07:08:09Z"},
      {"array column", "[1,\"a b\",null]", false, true, nullptr, "{1,\"a b\",NULL}"},
      {"array column, no array", "plain", false, true, nullptr, "plain"},
      {"array cell in array column", msgpack::Array{1, 2}, false, true, nullptr, "[1,2]"},
      {"bytea", msgpack::Bin{std::string("\x00\x01\xff", 3)}, false, false, nullptr, "\\\\x0001ff"},
      {"geometry", msgpack::Bin{std::string("\x01\xab", 2)}, true, false, nullptr, "01ab"},
      {"vector", msgpack::Bin{le32(1) + le32(2.5f)}, false, false, &vec, "[1,2.5]"},
      {"map with a tab", msgpack::Map{{"k", "a\tb"}}, false, false, nullptr, "{\"k\":\"a\\\\tb\"}"},
  };
  for (const Case& c : cases) {
    const std::string enc = msgpack::encode(c.cell);
    MpCursor cur{enc, 0};
    // The marker shows that the writer appends to what the buffer already holds, as it must when
    // the fields of a row share one buffer.
    std::string out = "<";
    auto w = writeCopyCell(out, cur, c.is_geom, c.is_array, c.vec);
    ASSERT_TRUE(w) << c.what << ": " << w.error().name();
    EXPECT_EQ(out, "<" + c.want) << c.what;
    EXPECT_TRUE(cur.atEnd()) << c.what;
  }
  // A vector blob that does not fit its layout.
  const std::string odd = msgpack::encode(msgpack::Value(msgpack::Bin{"abc"}));
  MpCursor cur{odd, 0};
  std::string out;
  // Three bytes cannot be divided into four-byte floats, so the cell is refused with an error.
  EXPECT_STREQ(writeCopyCell(out, cur, false, false, &vec).error().name(), "InvalidVector");
}

}  // namespace
}  // namespace qv::client::seeding

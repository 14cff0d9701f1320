// The row index: sort keys by cell marker, the order they give, stability
// among equal keys, and the errors of rows that cannot be skipped.
#include "client/seeding/row_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "client/seeding/seed_fixture.h"

namespace qv::client::seeding {
namespace {

using testing::bytes;

// Rows [<key cell>, "x"] back to back, each key cell given as raw bytes.
std::string rowsWithKeys(const std::vector<std::string>& key_cells) {
  std::string out;
  for (const std::string& k : key_cells) out += bytes({0x92}) + k + bytes({0xa1, 'x'});
  return out;
}

const std::vector<std::string> kCols = {"id", "x"};
const std::vector<std::string> kPk = {"id"};

std::vector<std::string> keysOf(const std::string& buf, size_t n, const std::vector<std::string>& cols = kCols,
                                const std::vector<std::string>& pk = kPk) {
  MpCursor c{buf, 0};
  auto index = indexRows(c, n, cols, pk);
  EXPECT_TRUE(index) << index.error().name();
  if (!index) return {};
  EXPECT_EQ(c.off, buf.size());
  return std::vector<std::string>(index->keys.begin(), index->keys.end());
}

TEST(RowIndexTest, KeyOfEachCellKind) {
  struct Case {
    const char* what;
    std::string cell;
    std::string key;
  };
  const Case cases[] = {
      {"fixstr", bytes({0xa2, 'a', 'b'}), "ab"},
      {"str8", bytes({0xd9, 0x01, 'z'}), "z"},
      {"unsigned 42", bytes({0x2a}), "00000000000000000042"},
      {"uint64 max", bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "18446744073709551615"},
      {"signed 42 (int8 marker)", bytes({0xd0, 0x2a}), "00000000000000000+42"},
      {"signed -5", bytes({0xfb}), "000000000000000000-5"},
      {"int64 min", bytes({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}), "-9223372036854775808"},
      {"float", bytes({0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}), ""},
      {"bool", bytes({0xc3}), ""},
      {"bin", bytes({0xc4, 0x01, 0x07}), ""},
      {"nil", bytes({0xc0}), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keysOf(rowsWithKeys({c.cell}), 1), std::vector<std::string>{c.key}) << c.what;
  }
}

TEST(RowIndexTest, RowsWithoutAKeyCell) {
  const std::string two = rowsWithKeys({bytes({0x01}), bytes({0x02})});
  // No key columns, or the first key column not among the step's columns.
  EXPECT_EQ(keysOf(two, 2, kCols, {}), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(keysOf(two, 2, kCols, {"other", "id"}), (std::vector<std::string>{"", ""}));
  // A composite key: only its first column forms the key.
  EXPECT_EQ(keysOf(two, 2, kCols, {"x", "id"}), (std::vector<std::string>{"x", "x"}));
  // A row shorter than the key position, and a row that is a map: indexed
  // with an empty key (writing the map fails later).
  const std::string odd = bytes({0x91, 0xa1, 'a'}) + bytes({0x81, 0xa1, 'k', 0x01});
  EXPECT_EQ(keysOf(odd, 2, {"x", "id"}, kPk), (std::vector<std::string>{"", ""}));
}

TEST(RowIndexTest, OffsetsAndErrors) {
  const std::string buf = rowsWithKeys({bytes({0x01}), bytes({0xa1, 'q'})});
  MpCursor c{buf, 0};
  auto index = indexRows(c, 2, kCols, kPk);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->offsets, (std::vector<size_t>{0, 4}));

  // More rows announced than present: the missing row starts past the end.
  MpCursor more{buf, 0};
  auto missing = indexRows(more, 3, kCols, kPk);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error(Code::ChainObjectMalformed));
  // A truncated last row: the decoder's error.
  const std::string cut = buf.substr(0, buf.size() - 1);
  MpCursor short_c{cut, 0};
  auto truncated = indexRows(short_c, 2, kCols, kPk);
  ASSERT_FALSE(truncated);
  EXPECT_STREQ(truncated.error().name(), "Truncated");
}

std::vector<size_t> orderOf(const std::vector<std::string>& key_cells) {
  const std::string buf = rowsWithKeys(key_cells);
  MpCursor c{buf, 0};
  auto index = indexRows(c, key_cells.size(), kCols, kPk);
  EXPECT_TRUE(index);
  auto order = sortedByKeys(*index);
  EXPECT_TRUE(order);
  return *order;
}

TEST(RowIndexTest, ByteOrderOfKeys) {
  const auto s = [](std::string_view t) { return bytes({0xa0 | static_cast<int>(t.size())}) + std::string(t); };
  EXPECT_EQ(orderOf({s("b"), s("ab"), s("a")}), (std::vector<size_t>{2, 1, 0}));
  EXPECT_EQ(orderOf({bytes({0x64}), bytes({0x0a}), bytes({0x09})}), (std::vector<size_t>{2, 1, 0}));  // 100 10 9
  // Signed -7 and -5 compare by their digits; a signed key sorts before an
  // unsigned one of the same width.
  EXPECT_EQ(orderOf({bytes({0xf9}), bytes({0xfb})}), (std::vector<size_t>{1, 0}));
  EXPECT_EQ(orderOf({bytes({0x03}), bytes({0xfb})}), (std::vector<size_t>{1, 0}));
  // Bytes compare unsigned: 0xc3 0xa9 ("é") after "z".
  EXPECT_EQ(orderOf({bytes({0xa2, 0xc3, 0xa9}), s("z")}), (std::vector<size_t>{1, 0}));
}

TEST(RowIndexTest, EqualKeysKeepArrivalOrder) {
  // Many rows over few keys, in a scrambled arrival order: an unstable sort
  // mixes rows of one key; the later row of a key must come later.
  std::vector<std::string> cells;
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) cells.push_back(bytes({static_cast<int>(rng() % 5)}));
  cells.push_back(bytes({0xc0}));  // no key: sorts first, with the others of its kind
  const std::vector<size_t> order = orderOf(cells);
  ASSERT_EQ(order.size(), cells.size());
  EXPECT_EQ(order.front(), cells.size() - 1);
  for (size_t i = 2; i < order.size(); ++i) {
    if (cells[order[i]] == cells[order[i - 1]]) {
      EXPECT_LT(order[i - 1], order[i]) << "at " << i;
    }
    EXPECT_LE(cells[order[i - 1]], cells[order[i]]);
  }
}

}  // namespace
}  // namespace qv::client::seeding

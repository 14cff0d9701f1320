// Fuzzes the readers of an inflated step object: the MessagePack cursor, the
// object's top-level map and the row index over plain input.
//
// The input is read three ways. As values one after another, where the
// cursor must agree with the prefix decoder under the same limits (what
// decodes, how many bytes it spans, what it holds) and its string and integer
// readers with what that value is. As rows back to back, which indexRows must
// index exactly as far as the walk got. And as a step object of a table with
// the columns the seeds use, whose index must point at rows that skip and key
// as the cursor says, in an order sorted by key and stable among equal keys.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/seeding/mp_cursor.h"
#include "client/seeding/row_index.h"
#include "client/seeding/step_object.h"
#include "platform/msgpack.h"

namespace {

using namespace qv::client::seeding;
namespace mp = qv::msgpack;

const mp::ValueLimits kLimits{kMpMaxDepth, kMpMaxBytes, kMpMaxCount};

// The header and integer readers on a copy of `at`, against the value the
// prefix decoder read there.
void checkReaders(const MpCursor& at, const mp::Value& value, size_t used) {
  MpCursor peek = at;
  MpCursor read = at;
  auto peeked = peek.peekStr();
  auto str = read.readStr();
  if (peeked.has_value() != str.has_value() || peek.off != at.off) __builtin_trap();
  if (str) {
    if (value.kind() != mp::Kind::Str || value.asStr() != *str || *peeked != *str) __builtin_trap();
    if (read.off != at.off + used) __builtin_trap();
  }
  MpCursor number = at;
  MpInt n;
  if (readMpInt(number, n)) {
    if (number.off != at.off + used) __builtin_trap();
    // The decoder keeps every integer that fits int64 signed.
    const bool same = n.is_signed ? value.kind() == mp::Kind::Int && value.asInt() == n.i
                                  : (value.kind() == mp::Kind::Int && value.asInt() >= 0 &&
                                     static_cast<uint64_t>(value.asInt()) == n.u) ||
                                        (value.kind() == mp::Kind::Uint && value.asUint() == n.u);
    if (!same) __builtin_trap();
  }
  MpCursor map = at;
  if (auto len = map.readMapLen(); len && (value.kind() != mp::Kind::Map || value.asMap().size() != *len)) {
    __builtin_trap();
  }
  MpCursor array = at;
  if (auto len = array.readArrayLen(); len && (value.kind() != mp::Kind::Array || value.asArray().size() != *len)) {
    __builtin_trap();
  }
}

// Walks the input value by value and answers the cursor's position after the
// last whole value and how many there were.
std::pair<size_t, uint64_t> walkValues(std::string_view bytes) {
  MpCursor c{bytes, 0};
  uint64_t count = 0;
  while (!c.atEnd()) {
    auto one = mp::decodeOne(bytes.substr(c.off), kLimits);
    MpCursor reading = c;
    auto value = reading.readValue();
    if (one.has_value() != value.has_value()) __builtin_trap();
    if (!one) break;
    if (reading.off != c.off + one->used || mp::encode(*value) != mp::encode(one->value)) __builtin_trap();
    checkReaders(c, one->value, one->used);
    auto len = c.skipValueLen();
    if (!len || *len != one->used) __builtin_trap();
    ++count;
  }
  return {c.off, count};
}

void checkIndex(std::string_view bytes, const RowIndex& index, uint64_t nrows, const std::vector<std::string>& cols,
                const std::vector<std::string>& pk) {
  if (index.offsets.size() != nrows || index.keys.size() != nrows) __builtin_trap();
  const std::optional<size_t> key_pos = keyPosition(cols, pk);
  for (size_t i = 0; i < nrows; ++i) {
    if (i > 0 && index.offsets[i] <= index.offsets[i - 1]) __builtin_trap();
    MpCursor row{bytes, index.offsets[i]};
    KeyText scratch;
    if (rowKey(row, key_pos, scratch) != index.keys[i]) __builtin_trap();
    if (!row.valueLen()) __builtin_trap();
  }
  auto order = sortedByKeys(index);
  if (!order || order->size() != nrows) __builtin_trap();
  std::vector<bool> seen(nrows, false);
  for (size_t i = 0; i < order->size(); ++i) {
    const size_t at = (*order)[i];
    if (at >= nrows || seen[at]) __builtin_trap();
    seen[at] = true;
    if (i == 0) continue;
    const size_t before = (*order)[i - 1];
    const auto& keys = index.keys;
    if (keys[at] < keys[before] || (keys[at] == keys[before] && at < before)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto [end, count] = walkValues(bytes);
  // The same bytes as rows, keyed by their second cell: as many as the walk
  // read index and leave the cursor where it stopped; one more does not.
  const std::vector<std::string> cols = {"x", "id"};
  const std::vector<std::string> pk = {"id"};
  MpCursor rows{bytes, 0};
  auto index = indexRows(rows, count, cols, pk);
  if (!index || rows.off != end) __builtin_trap();
  checkIndex(bytes, *index, count, cols, pk);
  MpCursor past{bytes, 0};
  if (indexRows(past, count + 1, cols, pk)) __builtin_trap();

  SeedTable table;
  table.name = "t";
  table.cols = {"id", "name", "v", "deleted", "data"};
  table.pk = {"id"};
  auto obj = readStepObject(bytes, table, "o");
  if (!obj || obj->missing_column) return 0;
  if (obj->cols.empty()) __builtin_trap();
  checkIndex(bytes, obj->index, obj->nrows, obj->cols, table.pk);
  return 0;
}

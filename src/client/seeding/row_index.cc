#include "client/seeding/row_index.h"

#include <algorithm>

#include "core/json_helpers.h"

namespace qv::client::seeding {
namespace {

// Decimal digits of v right-aligned in `out`, after `sign` when given, the
// rest filled with "0" in front (before the sign).
std::string_view paddedKey(KeyText& out, uint64_t v, char sign) {
  out.fill('0');
  size_t at = out.size();
  do {
    out[--at] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (sign != 0) out[--at] = sign;
  return {out.data(), out.size()};
}

}  // namespace

std::optional<size_t> keyPosition(const std::vector<std::string>& cols, const std::vector<std::string>& pk) {
  if (pk.empty()) return std::nullopt;
  return core::indexOf(cols, pk.front());
}

std::string_view rowKey(const MpCursor& row, std::optional<size_t> key_pos, KeyText& scratch) {
  if (!key_pos) return {};
  MpCursor c = row;
  auto cells = c.readArrayLen();
  if (!cells || *cells <= *key_pos) return {};
  for (size_t i = 0; i < *key_pos; ++i) {
    if (!c.skipValue()) return {};
  }
  if (auto s = c.readStr()) return *s;
  MpInt n;
  if (!readMpInt(c, n)) return {};
  if (!n.is_signed) return paddedKey(scratch, n.u, 0);
  // The magnitude of INT64_MIN does not fit int64: negate in unsigned.
  const uint64_t magnitude = n.i < 0 ? uint64_t{0} - static_cast<uint64_t>(n.i) : static_cast<uint64_t>(n.i);
  return paddedKey(scratch, magnitude, n.i < 0 ? '-' : '+');
}

Res<RowIndex> indexRows(MpCursor& cursor, uint64_t nrows, const std::vector<std::string>& cols,
                        const std::vector<std::string>& pk) {
  return guardAlloc([&]() -> Res<RowIndex> {
    RowIndex index;
    // Every row takes at least one byte: reserve no more than the bytes can
    // bear, and let a count that lies fail at the row that is missing.
    const uint64_t left = cursor.bytes.size() - std::min(cursor.off, cursor.bytes.size());
    index.offsets.reserve(static_cast<size_t>(std::min(nrows, left)));
    index.keys.reserve(static_cast<size_t>(std::min(nrows, left)));
    const std::optional<size_t> key_pos = keyPosition(cols, pk);
    KeyText scratch;
    for (uint64_t i = 0; i < nrows; ++i) {
      if (cursor.atEnd()) return fail(Code::ChainObjectMalformed);
      index.offsets.push_back(cursor.off);
      std::string_view key = rowKey(cursor, key_pos, scratch);
      if (key.data() == scratch.data()) {
        key = {index.int_keys.emplace_back(scratch).data(), scratch.size()};
      }
      index.keys.push_back(key);
      if (auto skipped = cursor.skipValue(); !skipped) return fail(skipped.error());
    }
    return index;
  });
}

Res<std::vector<size_t>> sortedByKeys(const RowIndex& index) {
  return guardAlloc([&]() -> Res<std::vector<size_t>> {
    std::vector<size_t> order(index.keys.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stable: two rows of one key are written in the order they came, so the
    // later one decides.
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return index.keys[x] < index.keys[y]; });
    return order;
  });
}

}  // namespace qv::client::seeding

// The row index of a step's rows: where each row starts and its sort key,
// taken from the table's first key column, and the application order that
// writes rows in the byte order of those keys.
//
// Keys: a string cell gives its bytes; an unsigned integer its decimal digits
// left-padded with "0" to 20 characters; a signed integer "+" or "-" and the
// digits of its absolute value, padded before the sign to 20; anything else
// (or no such cell) the empty key. Rows with equal keys keep their arrival
// order, so a later row of a key is always written after an earlier one.
//
// String keys are slices of the indexed buffer, which must outlive the index.
// Plain values; one thread at a time.
#pragma once
#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/error.h"
#include "client/seeding/mp_cursor.h"

namespace qv::client::seeding {

using KeyText = std::array<char, 20>;

struct RowIndex {
  std::vector<size_t> offsets;
  std::vector<std::string_view> keys;
  std::deque<KeyText> int_keys;  // backing of the integer keys (stable addresses)
};

// Position of the table's first key column among the step's columns.
std::optional<size_t> keyPosition(const std::vector<std::string>& cols, const std::vector<std::string>& pk);

// The key of the row at the cursor (the cursor does not move); integer keys
// are written into `scratch`. Unreadable rows and cells give the empty key.
std::string_view rowKey(const MpCursor& row, std::optional<size_t> key_pos, KeyText& scratch);

// Indexes `nrows` rows from the cursor and leaves it behind the last one.
// Errors: ChainObjectMalformed for a row starting past the end, the
// decoder's names for a row that does not decode, OutOfMemory.
Res<RowIndex> indexRows(MpCursor& cursor, uint64_t nrows, const std::vector<std::string>& cols,
                        const std::vector<std::string>& pk);

// Row positions ordered by key, bytes compared unsigned, a proper prefix
// first; equal keys in arrival order.
Res<std::vector<size_t>> sortedByKeys(const RowIndex& index);

}  // namespace qv::client::seeding

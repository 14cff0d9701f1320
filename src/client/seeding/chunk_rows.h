// Shared by the three ways of writing a chunk (step_shape.cc, bulk_paths.cc):
// opening a chunk's rows, the rows a later row of their key supersedes, and
// tombstones.
#pragma once
#include <cstddef>
#include <vector>

#include "client/error.h"
#include "client/seeding/mp_cursor.h"
#include "client/seeding/step_shape.h"
#include "storage/storage.h"

namespace qv::client::seeding::detail {

struct RowCells {
  size_t idx = 0;  // position among the indexed rows
  MpCursor cells;  // at the first cell
  uint64_t ncells = 0;
};

// The row at position `ri` of the chunk's order. Errors: ChainObjectMalformed
// for an offset past the buffer or a row that is no array, the decoder's for
// a row that does not decode.
Res<RowCells> openRow(const ChainStep& chunk, size_t ri);

// One flag per position of the chunk (from..to): true when a later row of
// the chunk has the same key. All false when the key is not among the columns.
// Over a ChainStep spanning a whole step it gives the step's flags.
Res<std::vector<bool>> supersededRows(const ChainStep& chunk);

bool isTombstone(const StepShape& shape, const RowCells& row);

// Whether the shape writes the row: always, unless it writes the open
// tenant's rows alone and the row's tenant cell names another tenant (a
// cell that is no text names none that is open).
bool writesRow(const StepShape& shape, const RowCells& row);

// Deletes the tombstone's row by its key; nothing when a key cell is missing
// or nil.
Res<void> deleteTombstone(storage::Storage& st, const StepShape& shape, const RowCells& row);

// Walks the chunk in application order: passes over the rows the shape does
// not write, deletes each tombstone where it stands, passes over live rows
// that a later row of their key supersedes, and hands every other live row
// to `live`.
template <class F>
Res<void> walkChunk(const ChainStep& chunk, storage::Storage& st, F&& live) {
  std::vector<bool> own;
  if (chunk.superseded == nullptr) {
    auto superseded = supersededRows(chunk);
    if (!superseded) return fail(superseded.error());
    own = std::move(*superseded);
  }
  auto isSuperseded = [&](size_t ri) {
    return chunk.superseded != nullptr ? (*chunk.superseded)[ri] : own[ri - chunk.from];
  };
  for (size_t ri = chunk.from; ri < chunk.to; ++ri) {
    auto row = openRow(chunk, ri);
    if (!row) return fail(row.error());
    if (!writesRow(*chunk.shape, *row)) continue;
    if (isTombstone(*chunk.shape, *row)) {
      if (auto d = deleteTombstone(st, *chunk.shape, *row); !d) return d;
      continue;
    }
    if (isSuperseded(ri)) continue;
    if (auto r = live(*row); !r) return r;
  }
  return {};
}

// The DuckDB and PostgreSQL ways (bulk_paths.cc).
Res<void> applyAppendStep(const ChainStep& chunk, storage::Storage& st);
Res<void> applyCopyStep(const ChainStep& chunk, storage::Storage& st);

}  // namespace qv::client::seeding::detail

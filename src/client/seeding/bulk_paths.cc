// The bulk ways of writing a chunk: DuckDB's appender into a temporary table
// and PostgreSQL's COPY, each followed by one set-based statement. Tombstones
// are deleted as they come; the live rows that survive the chunk are loaded
// at its end.
#include <algorithm>

#include "client/seeding/cells.h"
#include "client/seeding/chunk_rows.h"
#include "core/formats.h"
#include "core/json_helpers.h"

namespace qv::client::seeding::detail {
namespace {

using storage::Value;

// Null for a column that holds no vector, which writeCopyCell takes as "no vector literal here".
const VecIdx* vecAt(const StepShape& shape, size_t i) {
  for (const VecIdx& v : shape.vec_idx) {
    if (v.i == i) return &v;
  }
  return nullptr;
}

Res<std::string> columnList(const StepShape& shape) {
  auto cl = core::quotedJoin(std::vector<std::string_view>(shape.cols.begin(), shape.cols.end()));
  if (!cl) return fail(cl.error());
  return std::move(*cl);
}

Res<void> exec(storage::Storage& st, const std::string& sql) {
  auto done = st.execSimple(sql);
  if (!done) return fail(done.error());
  return {};
}

}  // namespace

// The callback gathers the chunk's live rows in memory; after the walk they go through _qvx_copy
// into the table with one statement.
Res<void> applyAppendStep(const ChainStep& chunk, storage::Storage& st) {
  const StepShape& shape = *chunk.shape;
  std::vector<storage::Row> rows;
  auto walked = walkChunk(chunk, st, [&](const RowCells& row) -> Res<void> {
    // The row is as wide as the step's columns whatever its cell count: with 5 columns and 3 cells
    // the last two keep the default value, with 7 cells two are not read.
    storage::Row& vals = rows.emplace_back(shape.cols.size());
    MpCursor c = row.cells;
    for (size_t i = 0; i < vals.size() && i < row.ncells; ++i) {
      auto v = readCellValue(c);
      if (!v) return fail(v.error());
      vals[i] = std::move(*v);
    }
    // readCellValue gives a vector's bytes as a blob, rewritten here as the literal's text. A
    // value with another tag, such as a null, stays as it is.
    for (const VecIdx& vec : shape.vec_idx) {
      if (vec.i >= vals.size() || vals[vec.i].tag() != Value::Tag::Blob) continue;
      auto literal = core::vecLiteral(vec.kind, vec.bits, vals[vec.i].bytes());
      if (!literal) return fail(literal.error());
      vals[vec.i] = Value::text(std::move(*literal));
    }
    return {};
  });
  if (!walked) return walked;
  if (rows.empty()) return {};
  auto cl = columnList(shape);
  if (!cl) return fail(cl.error());
  auto create = core::copyTableSql(*cl, shape.table);
  if (!create) return fail(create.error());
  if (auto r = exec(st, *create); !r) return r;
  if (auto appended = st.dkAppend("_qvx_copy", rows); !appended) return fail(appended.error());
  // A replacing chunk has its own statement. Otherwise a full that wipes the whole table goes in
  // by a plain INSERT, without conflict handling, and the rest upsert.
  const std::string move_rows = chunk.replacing() ? shape.copy_replace_sql
                                : shape.is_full && shape.wipe_whole
                                    ? "INSERT INTO " + shape.table + " (" + *cl + ") SELECT " + *cl + " FROM _qvx_copy"
                                    : shape.copy_upsert_sql;
  if (auto r = exec(st, move_rows); !r) return r;
  return exec(st, "DROP TABLE _qvx_copy");
}

Res<void> applyCopyStep(const ChainStep& chunk, storage::Storage& st) {
  if (st.engine() == storage::Engine::duckdb) return applyAppendStep(chunk, st);
  const StepShape& shape = *chunk.shape;
  std::string& buf = *chunk.copy_buf;
  // The buffer comes with the chunk and may still hold earlier text, which COPY would load again.
  buf.clear();
  size_t n_live = 0;
  auto walked = walkChunk(chunk, st, [&](const RowCells& row) -> Res<void> {
    MpCursor c = row.cells;
    for (size_t i = 0; i < row.ncells; ++i) {
      if (i > 0) buf.push_back('\t');
      const bool is_array = std::find(shape.array_idx.begin(), shape.array_idx.end(), i) != shape.array_idx.end();
      const bool is_geom = std::find(shape.geom_idx.begin(), shape.geom_idx.end(), i) != shape.geom_idx.end();
      // writeCopyCell moves c past the cell, so it must run once per cell, in order; a skipped
      // call would shift the later fields.
      if (auto w = writeCopyCell(buf, c, is_geom, is_array, vecAt(shape, i)); !w) return w;
    }
    buf.push_back('\n');
    ++n_live;
    return {};
  });
  if (!walked) return walked;
  if (n_live == 0) return {};
  auto cl = columnList(shape);
  if (!cl) return fail(cl.error());
  // COPY has no conflict handling, so it writes the table directly only for a full that wipes it
  // whole; other chunks are staged first.
  if (shape.is_full && shape.wipe_whole && !chunk.replacing()) {
    const std::string copy = "COPY " + shape.table + " (" + *cl + ") FROM STDIN";
    if (auto done = st.pgCopy(copy.c_str(), buf); !done) return fail(done.error());
    return {};
  }
  // ON COMMIT DROP ties the table to the transaction, so this path must run inside one: in
  // autocommit the table would be gone before the COPY.
  if (auto r = exec(st, "CREATE TEMP TABLE _qvx_copy (LIKE " + shape.table + ") ON COMMIT DROP"); !r) return r;
  const std::string copy = "COPY _qvx_copy (" + *cl + ") FROM STDIN";
  if (auto done = st.pgCopy(copy.c_str(), buf); !done) return fail(done.error());
  return exec(st, chunk.replacing() ? shape.copy_replace_sql : shape.copy_upsert_sql);
}

}  // namespace qv::client::seeding::detail

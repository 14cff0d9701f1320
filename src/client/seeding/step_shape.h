// Writing one chain step into the replica table, one chunk per transaction.
//
// stepShape works out once per step what every chunk needs: the row
// statement (a plain INSERT for a full step that covers the whole table,
// else the version-guarded upsert), the wipe a full step starts with, the
// bulk statement of PostgreSQL and DuckDB and the positions of the special
// columns. StepShape::step cuts a chunk; ChainStep::apply is the body of the
// chunk's transaction: the wipe on a full step's first chunk, then the rows
// in application order, row by row on SQLite, through the appender into a
// temporary table on DuckDB, through COPY on PostgreSQL.
//
// Within a chunk the last row of a key decides, on every engine: a tombstone
// deletes where it stands, and a live row is written only when no later row
// of the chunk has the same key (so "updated then deleted" stays deleted and
// "deleted then re-created" is present, even though the bulk paths load all
// live rows after the deletions). Across the chunks of a step the same holds
// where the whole step is known before it is written (the caller passes the
// step's superseded rows); a step written while it is read cannot know its
// later rows, so the chunks after a full step's first replace a row of their
// key (an upsert without the version guard) instead of inserting beside it.
//
// A full wipes the whole table, unless the client holds two or more tenants
// and the table is tenant-scoped: then it wipes the rows of the chain's
// tenant, and those of the open tenant too when the chain's rows of it
// replace the replica's. A chain whose tenant holds newer rows than its full
// may still write the open tenant's rows alone: its full wipes those and the
// other rows are passed over.
//
// Column names reach SQL as quoted identifiers; the table name unquoted, after
// the name rule. Shapes and chunks borrow their buffers; one thread at a time.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error.h"
#include "client/seeding/cells.h"
#include "client/seeding/seed_input.h"
#include "storage/storage.h"

namespace qv::client::seeding {

struct ChainStep;

struct StepShape {
  std::string table;
  std::string sql;  // one row, row by row
  std::vector<std::string> cols;
  std::vector<std::string> pk;
  std::optional<size_t> tomb_idx;
  std::vector<size_t> array_idx;  // PostgreSQL only
  std::vector<size_t> geom_idx;   // PostgreSQL only
  std::vector<VecIdx> vec_idx;    // PostgreSQL and DuckDB
  std::string copy_upsert_sql;    // empty on SQLite
  std::string wipe_sql;
  std::vector<std::string> wipe_args;
  bool is_full = false;
  bool copy = false;
  bool wipe_whole = true;
  storage::Engine engine = storage::Engine::sqlite;
  // Positions of the key columns among `cols` (the last column of each
  // name), empty when some key column is not among them: such rows have no
  // key to delete by and none to compare.
  std::vector<size_t> key_idx;
  std::string delete_sql;  // DELETE by the key, for tombstones
  // A full step's rows that replace a row of their key whatever its version:
  // one row, and from _qvx_copy on the bulk paths. Empty without key_idx.
  std::string replace_sql;
  std::string copy_replace_sql;
  // Only the open tenant's rows are written, tombstones included; the rest
  // are passed over. The tenant column's position among `cols`: none, and
  // every row counts as the open tenant's.
  bool open_only = false;
  std::optional<size_t> tenant_idx;
  std::string open_tenant;

  ChainStep step(std::string_view bytes, std::span<const size_t> offsets, std::span<const size_t> order, size_t from,
                 size_t to, bool first_chunk, std::string& copy_buf) const;
};

// `vcol`: the step's version column, already found among `cols`. What the
// step does with the open tenant's rows is `in.open_rows` (none of it for a
// table without a tenant column).
// Errors: InvalidName for a table name that fails the name rule, OutOfMemory.
Res<StepShape> stepShape(const SeedInput& in, std::vector<std::string> cols, std::optional<std::string_view> vcol,
                         bool is_full);

struct ChainStep {
  const StepShape* shape = nullptr;
  std::string_view bytes;           // the rows' buffer
  std::span<const size_t> offsets;  // start of each indexed row
  std::span<const size_t> order;    // application order
  size_t from = 0;
  size_t to = 0;
  bool first_chunk = false;
  std::string* copy_buf = nullptr;  // the step's COPY buffer, reused per chunk
  // Per position of `order` over the whole step: a later row of the step has
  // the same key. Null: only the chunk's own rows are compared.
  const std::vector<bool>* superseded = nullptr;
  // Live rows replace a row of their key (a full step's later chunk written
  // while the step is read); honoured only when the shape has replace_sql.
  bool replace = false;

  bool replacing() const { return replace && !shape->replace_sql.empty(); }

  // The transaction body. Errors: the wipe's, ChainObjectMalformed (an
  // offset past the buffer, a row that is no array), the decoder's, the
  // storage's (a refused row is logged first on SQLite), InvalidVector,
  // OutOfMemory.
  Res<void> apply(storage::Storage& st) const;
};

// Runs `chunk` in one transaction on `st`; its error comes back unchanged.
Res<void> runChunk(storage::Storage& st, const ChainStep& chunk);

}  // namespace qv::client::seeding

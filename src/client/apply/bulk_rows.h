// The rows of one bulk group of the DuckDB batch apply, and their upsert
// through a kept staging table.
//
// A group may carry one key several times (an INSERT and later UPDATEs of the
// same row). One INSERT ... SELECT cannot write a key twice the way row by row
// apply would (DuckDB keeps the first), so the rows are collapsed by key
// first: the later values win, at the place of the key's first row.
//
// Plain functions; one thread at a time on the storage given.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/apply/stats.h"
#include "client/error.h"
#include "platform/json.h"
#include "storage/storage.h"

namespace qv::client {

// One row of the planner's group: its cells (a JSON array aligned with the
// group's columns) and whether an INSERT event carried it.
struct GroupRowIn {
  const json::Value* cells = nullptr;
  bool insert = false;
};

// One row to write: its values in the group's column order, and whether it
// may be appended straight into the table (the key's first row was an INSERT).
struct BulkRow {
  storage::Row values;
  bool insert = false;
};

// The group's rows, one per key (each key column's value as JSON text, then
// 0x1F): a key met again replaces the earlier row's values in place and keeps
// its insert flag; rows of a keyless table stay apart. Missing cells are null. ChainObjectMalformed when a key
// column is not among `cols`, or `cols` is empty while the table has a key.
Res<std::vector<BulkRow>> collapseRows(const std::vector<std::string_view>& cols, const std::vector<std::string>& pk,
                                       std::span<const GroupRowIn> rows);

// A group of at most this many rows is written row by row rather than
// appended or staged: an appender, and even more an upsert (DuckDB checks its
// rows for conflicts through a hash table it builds for every statement),
// costs several times a statement of one row.
constexpr size_t kRowByRow = 8;

// One INSERT per row (values in `cols` order); a duplicate key fails it as
// it fails an append. SchemaUnusable for a table name that fails the name
// rule, before any SQL.
Res<void> insertRowByRow(storage::Storage& on, std::string_view table, const std::vector<std::string_view>& cols,
                         std::span<const storage::Row> rows);

// The staging table the DuckDB batch apply keeps from one upsert to the
// next, temporary to its connection: made for one table and column list,
// emptied after each upsert, made again for another list, or once a
// transaction that may have made or filled it did not commit (a rollback
// takes a temporary table made in it away).
struct UpsertStaging {
  std::string shape;     // the table, NUL, the quoted column list; empty: none
  uint64_t made_at = 0;  // the ledger's lost count when made
};

// Upserts `rows` (values in `cols` order) into `table` on `pk` (no version
// guard): at most kRowByRow rows of a table with a column besides the key
// one by one, each an UPDATE and, when it found no row, an INSERT; more
// through the kept staging table _qvx_upsert, with one upsert, after which
// the staging table is emptied. `lost_count`: the
// ledger's count now. Column names reach SQL quoted; a table name that fails
// the name rule is SchemaUnusable before any SQL. Adds the staging and
// append time to stats.append, the upsert and emptying time to stats.upsert.
Res<void> upsertThroughCopy(storage::Storage& on, std::string_view table, const std::vector<std::string_view>& cols,
                            const std::vector<std::string_view>& pk, std::span<const storage::Row> rows,
                            ApplyStats& stats, UpsertStaging& staging, uint64_t lost_count);

}  // namespace qv::client

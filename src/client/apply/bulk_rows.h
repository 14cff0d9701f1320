// The rows of one bulk group of the DuckDB batch apply, and their upsert
// through the staging table _qvx_copy.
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

// Stages `rows` (values in `cols` order) in a fresh _qvx_copy and moves them
// into `table` with one upsert on `pk` (no version guard), then drops the
// staging table. Column names reach SQL quoted; a table name that fails the
// name rule is SchemaUnusable before any SQL. Adds the create and append time
// to stats.append, the upsert and drop time to stats.upsert.
Res<void> upsertThroughCopy(storage::Storage& on, std::string_view table, const std::vector<std::string_view>& cols,
                            const std::vector<std::string_view>& pk, std::span<const storage::Row> rows,
                            ApplyStats& stats);

}  // namespace qv::client

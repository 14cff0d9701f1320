// Statements that write many rows of the same columns: the chain upsert (one
// row, "?" placeholders), the plain insert, and the upsert of every row staged
// in the temporary table _qvx_copy. With a version column the conflict clause
// lets an incoming row replace the stored one only when its version is
// greater. chainRowParams converts one row's values for binding.
//
// Table names are written as given; column names as quoted identifiers.
// Pure; safe from any thread. Only OutOfMemory.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/json.h"

namespace qv::core {

using ChainCols = std::vector<std::string_view>;

// INSERT INTO t (cols) VALUES (?, ...) ON CONFLICT(pk) DO UPDATE SET
// c = excluded.c, ... [WHERE excluded.v > t.v]; DO NOTHING when every column
// is a key column.
Result<std::string, Error> chainUpsertSql(std::string_view table, const ChainCols& cols, const ChainCols& pk_cols,
                                          std::optional<std::string_view> version_col);
// INSERT INTO t (cols) VALUES (?, ...)
Result<std::string, Error> chainInsertSql(std::string_view table, const ChainCols& cols);
// INSERT INTO t (cols) SELECT cols FROM <staging> WHERE true, then the same
// conflict clause as chainUpsertSql.
Result<std::string, Error> pgUpsertFromCopySql(std::string_view table, const ChainCols& cols, const ChainCols& pk_cols,
                                               std::optional<std::string_view> version_col,
                                               std::string_view staging = "_qvx_copy");
// Blob markers and scalars unchanged, other arrays and objects as JSON text,
// strings through pgTsToWire.
Result<json::Array, Error> chainRowParams(const json::Array& row);

}  // namespace qv::core

// Table DDL: column definitions, foreign-key clauses, CREATE TABLE bodies and
// the step lists that create a table and recreate its view.
//
// Pure functions over table-descriptor parts (JSON values): no I/O, no state,
// no locks; any thread may call them. Results are owned by the caller. The
// only error is OutOfMemory. Input of the wrong shape is never an error: a
// member of the wrong kind counts as absent and unusable parts are skipped.
//
// The statement text is the same on every engine; column types and default
// expressions arrive already chosen for the engine and are copied verbatim.
// Table names are written as given (unquoted), column names quoted.
// A step is {"sql": text ending in ";", "params": []}; a step list is an array.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/json.h"

namespace qv::core {

// Column names a view never shows.
inline constexpr std::string_view kViewExcluded[] = {"uid", "inserted_at", "updated_at", "metadata"};

// One column definition: quoted name, blank, type, then NOT NULL, DEFAULT and
// an inline PRIMARY KEY as the descriptor and key columns ask.
Result<std::string, Error> columnDdl(const json::Value& col, const std::vector<std::string_view>& pk_cols);

// Zero or more ", FOREIGN KEY (...) REFERENCES parent (...)" clauses.
Result<std::string, Error> fkClausesFor(const json::Value& fks);

// What stands between the parentheses of CREATE TABLE.
Result<std::string, Error> tableBody(const json::Value& cols, const std::vector<std::string_view>& pk_cols,
                                     const json::Value& fks);

// DROP TABLE IF EXISTS, then CREATE TABLE (STRICT when `strict`).
Result<json::Value, Error> createTableSteps(std::string_view table, const json::Value& cols,
                                            const std::vector<std::string_view>& pk_cols, const json::Value& fks,
                                            bool strict);

// DROP VIEW IF EXISTS <table>_view, then CREATE VIEW over the shown names
// (all but kViewExcluded) when any remain.
Result<json::Value, Error> viewSteps(std::string_view table, const std::vector<std::string_view>& names);

// Whether a stored CREATE TABLE text lacks a trailing STRICT.
bool strictMissing(std::string_view sql);

// The step {"sql": sql, "params": []}.
json::Value ddlStep(std::string sql);

}  // namespace qv::core

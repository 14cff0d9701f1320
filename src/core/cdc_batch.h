// The batch plan of change events: groups of one table's INSERT/UPDATE events
// with the same columns, each written by one bulk statement; events that must
// be applied one at a time, with the reason; events dropped unapplied.
//
// Output: a JSON array of segments in the order they are decided:
//   {"kind":"bulk","table","cols","sql","rows","events"}
//   {"kind":"single","event","why"}   {"kind":"drop","event","why"}
// where "event"/"events" are positions in the events array (counting every
// element). Only "sqlite" and "duckdb" allow bulk groups; the SQLite bulk
// statement reads its rows from one JSON text parameter.
//
// Pure; safe from any thread. Only OutOfMemory; a malformed batch is never an
// error (it yields single or drop segments).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/json.h"

namespace qv::core {

Result<json::Value, Error> planCdcBulk(std::string_view engine, const json::Value& tables, const json::Value& events);

// INSERT INTO t (cols) SELECT json_extract(value, '$[0]'), ... FROM
// json_each(?) WHERE true ON CONFLICT(pk) DO UPDATE SET c = excluded.c, ...
// (DO NOTHING when every column is a key column); no version guard.
Result<std::string, Error> cdcBulkSql(std::string_view table, const std::vector<std::string_view>& cols,
                                      const std::vector<std::string_view>& pk_cols);

// {"kind":kind,"event":event,"why":why}
Result<json::Value, Error> segment(std::string_view kind, int64_t event, std::string_view why);

// True only for a member that is present and the boolean true.
bool boolField(const json::Value& value, std::string_view key);
// A tombstone column is named and the row holds it with a non-null value.
bool tombstoned(const json::Value& data, std::optional<std::string_view> tombstone_column);
// Equal lengths and every name of a is in b.
bool sameSet(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

}  // namespace qv::core

// Turns DuckDB results into engine-neutral rows of Values: native tags for
// booleans, integers, floats, text and blobs; fixed text forms for times,
// big integers, decimals, enums, UUIDs and bit strings; JSON text for lists,
// arrays and structs; empty text for anything else.
// Errors: only running out of memory, thrown as std::bad_alloc (the caller,
// Storage, turns it into OutOfMemory after destroying the result).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "duckdb.h"
#include "storage/storage.h"

namespace qv::storage::duckdb_read {

__extension__ typedef __int128 Int128;

NamedRows readResult(duckdb_result& result, bool want_names);
// The names, then every row of a streaming result to the visitor, one chunk
// of rows held at a time; false when fetching a chunk failed (the result's
// error tells why).
bool visitResult(duckdb_result& result, RowVisitor& visitor);
Value readCell(duckdb_vector vector, duckdb_logical_type type, idx_t row);

// "YYYY-MM-DD HH:MM:SS.ffffff+00"
std::string timestampText(int64_t micros);
// 12345 at scale 2 gives "123.45"; 5 at scale 3 gives "0.005".
std::string decimalText(Int128 value, uint8_t scale);
void jsonValue(std::string& out, const Value& value);
void jsonString(std::string& out, std::string_view bytes);

}  // namespace qv::storage::duckdb_read

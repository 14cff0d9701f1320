// One MessagePack cell of a step's row as a storage value (for statements and
// the DuckDB appender) or as one field of PostgreSQL's COPY text format.
//
// Storage values: nil null, bool boolean, integers integer (an unsigned of
// 2^63 or more a real), floats real, str text after pgTsToWire, bin blob,
// arrays, maps, ext and timestamps their compact JSON text.
//
// Pure; safe from any thread. Errors: the decoder's names for a cell that
// does not decode, InvalidVector from a vector literal, OutOfMemory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/error.h"
#include "client/schema/array_values.h"
#include "client/seeding/mp_cursor.h"
#include "client/seeding/seed_input.h"
#include "core/literals.h"
#include "platform/msgpack.h"
#include "storage/value.h"

namespace qv::client::seeding {

// A vector column among a step's columns.
struct VecIdx {
  size_t i = 0;  // position in the step's columns
  uint32_t bits = 0;
  core::VecKind kind = core::VecKind::vector;
};

Res<storage::Value> payloadToStorage(const msgpack::Value& cell);
// payloadToStorage of the cell at the cursor, read in place; moves past it.
Res<storage::Value> readCellValue(MpCursor& cell);

// Appends the cell at the cursor as one COPY field and moves past it. A str
// in an array column goes through jsonArrayToLiteral; a bin becomes the vector
// literal of `vec` when given, hex well-known binary in a geometry column,
// else the bytea hex form.
Res<void> writeCopyCell(std::string& out, MpCursor& cell, bool is_geom, bool is_array, const VecIdx* vec);
// Tab, newline, carriage return and backslash as their backslash escapes.
void copyEscape(std::string& out, std::string_view text);

}  // namespace qv::client::seeding

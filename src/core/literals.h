// PostgreSQL text literals for two column families: arrays (from JSON arrays)
// and the vector types (from their binary blobs).
//
// Pure; safe from any thread. Non-finite floats are written NaN, Infinity and
// -Infinity, the spellings PostgreSQL reads. Errors: InvalidVector when a
// blob's length does not fit its layout, OutOfMemory.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/json.h"

namespace qv::core {

enum class VecKind : uint8_t { vector = 0, halfvec = 1, sparsevec = 2, bit = 3 };

enum class LiteralError : uint8_t { InvalidVector, OutOfMemory };
const char* errorName(LiteralError e);

// {elem,elem,...}: null as NULL, bools as t/f, numbers as their text, strings
// through pgArrayQuote, arrays nested, objects as quoted JSON text.
Result<std::string, Error> pgArrayLiteral(const json::Array& array);
// Appends one array element, quoted and backslash-escaped only when needed.
Result<void, Error> pgArrayQuote(std::string& out, std::string_view text);

// vector, halfvec: [x,y,...] in the shortest decimals of their precision;
// sparsevec: {i:x,...}/dim with 1-based indexes; bit: one 0/1 per bit, at
// most `bits` of them when bits is not zero. Blobs are little-endian.
Result<std::string, LiteralError> vecLiteral(VecKind kind, uint32_t bits, std::string_view blob);

}  // namespace qv::core

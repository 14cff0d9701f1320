// Versions: UTC timestamp texts (YYYY-MM-DDTHH:MM:SS, optional fraction, "Z")
// that order every write and are compared as bytes, never parsed. Also the
// hybrid clock that mints a version after the last one seen, and converters
// from PostgreSQL timestamp and log sequence number texts.
//
// Pure; safe from any thread. Texts of another shape are not errors: they
// come back unchanged (or count as 0). Only OutOfMemory can fail.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::core {

// Byte order; on an equal prefix the longer text is greater.
inline int compareVersions(std::string_view a, std::string_view b) { return a.compare(b); }

// The wire form: "YYYY-MM-DDTHH:MM:SS", an optional "." with one or more
// digits, then "Z", and nothing else.
bool isWireVersion(std::string_view text);

// Exactly six fraction digits (cut, never rounded, or padded with "0");
// any other text unchanged.
Result<std::string, Error> normalizeVersion(std::string_view text);

// The greater of a and b; a when equal. Returns one of the inputs.
std::string_view maxVersion(std::string_view a, std::string_view b);

// `now` carried to nine fraction digits ("000" before the "Z") when that sorts
// after `last`, else `last` stepped up; the result always sorts after `last`.
Result<std::string, Error> nextVersion(std::string_view now, std::string_view last);

// nextVersion(now, maxVersion(last, floor)).
Result<std::string, Error> hlcVersion(std::string_view now, std::string_view last, std::string_view floor);

// "YYYY-MM-DD HH:MM:SS[.f...]+00" or "+00:00" becomes "YYYY-MM-DDTHH:MM:SS[.f...]Z"
// (fraction kept as it is); other texts unchanged.
Result<std::string, Error> pgTsToWire(std::string_view text);

// "HIGH/LOW" in hexadecimal to HIGH * 2^32 + LOW (wrapping); 0 without a
// slash; a part that does not read counts as 0.
int64_t lsnToNumber(std::string_view text);

}  // namespace qv::core

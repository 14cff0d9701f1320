// Small pure helpers on SQL text shared by the engines: trimming, the
// statements the external engines treat specially, and PostgreSQL's
// numbered placeholders. No I/O, no state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::storage {

// The text without leading and trailing blanks, tabs, CR, LF and ";".
std::string_view trimSql(std::string_view sql);
// True when the trimmed text starts with "pragma" in any letter case.
bool isPragma(std::string_view trimmed);
// True when the trimmed text is "begin immediate" in any letter case.
bool isBeginImmediate(std::string_view trimmed);
// PostgreSQL's form of the text: "BEGIN" for begin immediate; otherwise each
// "?" outside single and double quotes becomes $1, $2, ... in order.
std::string pgSql(std::string_view sql);
// Distinct statement texts each engine keeps prepared per handle (DuckDB:
// parameterised ones only); past this, statements are prepared per call
// rather than evicting older ones.
constexpr size_t kStmtCacheLimit = 256;
// Text and blob lengths are bound as 32-bit counts; longer values are refused.
constexpr bool fitsBindLength(size_t n) { return n <= static_cast<size_t>(INT32_MAX); }

}  // namespace qv::storage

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
// What a statement may do to tables, by its first words in any letter case:
// SELECT, PRAGMA, EXPLAIN, SET, RESET, SAVEPOINT and RELEASE change none;
// BEGIN opens a transaction, COMMIT or END commits one; ROLLBACK takes one
// back, ROLLBACK TO what followed a savepoint; anything else may write (WITH
// too).
enum class StatementKind : uint8_t { changesNoTable, begins, commits, rollback, toSavepoint, mayWrite };
StatementKind statementKind(std::string_view trimmed);
// Whether the statement, prepared once, may run again whatever the schema
// did meanwhile: a row write (INSERT, UPDATE, DELETE) or transaction control,
// by its first word in any letter case. Not a read: DuckDB binds a catalog
// function such as pragma_table_info once, to a table that a later DROP or
// RENAME frees.
bool runsAgainAsIs(std::string_view trimmed);
// PostgreSQL's form of the text: "BEGIN" for begin immediate; otherwise each
// "?" outside single and double quotes becomes $1, $2, ... in order.
std::string pgSql(std::string_view sql);
// Distinct statement texts each engine keeps prepared per handle (DuckDB:
// those with parameters and those runsAgainAsIs() takes); past this, statements are prepared per call
// rather than evicting older ones.
constexpr size_t kStmtCacheLimit = 256;
// Text and blob lengths are bound as 32-bit counts; longer values are refused.
constexpr bool fitsBindLength(size_t n) { return n <= static_cast<size_t>(INT32_MAX); }

}  // namespace qv::storage

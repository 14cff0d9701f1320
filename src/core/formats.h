// Small text formats shared by several subsystems: decimal numbers, subjects
// with a counter or a wildcard, a few fixed SQL statements and derived names.
//
// Pure; safe from any thread. Only OutOfMemory can fail.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::core {

// "{d}": decimal digits, "-" when negative.
Result<std::string, Error> formatSigned(int64_t n);
Result<std::string, Error> formatUnsigned(uint64_t n);
// "{s}{d}": the text directly followed by the number (reply subjects).
Result<std::string, Error> subjectWithNumber(std::string_view text, uint64_t n);
// "{s}*": the text followed by "*" (a wildcard when the text ends in a dot).
Result<std::string, Error> wildcardSubject(std::string_view text);
// CREATE OR REPLACE TEMP TABLE <staging> AS SELECT <columns> FROM <table> LIMIT 0
Result<std::string, Error> copyTableSql(std::string_view columns, std::string_view table,
                                        std::string_view staging = "_qvx_copy");
// DELETE FROM <table> WHERE "<column>" = ?  (the column as a quoted identifier)
Result<std::string, Error> deleteByColumnSql(std::string_view table, std::string_view column);
// " DEFAULT <expression>"
Result<std::string, Error> defaultClause(std::string_view expression);
// "<table>__migrating": the work table of a rebuild.
Result<std::string, Error> migratingName(std::string_view table);
// "DROP VIEW IF EXISTS <table>_view;"
Result<std::string, Error> dropViewSql(std::string_view table);
// The connection's inbox prefix: "_INBOX.<principal>", or "_INBOX" when the
// principal is empty (no principal).
Result<std::string, Error> inboxPrefix(std::string_view principal);

}  // namespace qv::core

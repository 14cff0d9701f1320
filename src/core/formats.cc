/*
 * Glues short pieces of text and decimal numbers into subjects, names and SQL statements. Fixed
 * pieces mostly go through join, numbers through appendNumber, and each public function returns a
 * new string under the allocation guard. Table, column-list and expression texts go in unchanged,
 * so callers must pass them ready for SQL; the column of deleteByColumnSql is the one name quoted
 * here.
 */
#include "core/formats.h"

#include <charconv>

#include "core/json_helpers.h"

namespace qv::core {
namespace {

template <class T>
void appendNumber(std::string& out, T n) {
  // Both 64-bit extremes need 20 characters, as in -9223372036854775808, so the result always fits
  // and the error code needs no check.
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, static_cast<size_t>(r.ptr - digits));
}

// Concatenates the pieces under the allocation guard.
Result<std::string, Error> join(std::initializer_list<std::string_view> pieces) {
  return guardAlloc([&] {
    std::string out;
    for (auto p : pieces) out.append(p);
    return out;
  });
}

}  // namespace

Result<std::string, Error> formatSigned(int64_t n) {
  return guardAlloc([&] {
    std::string out;
    appendNumber(out, n);
    return out;
  });
}

Result<std::string, Error> formatUnsigned(uint64_t n) {
  return guardAlloc([&] {
    std::string out;
    appendNumber(out, n);
    return out;
  });
}

Result<std::string, Error> subjectWithNumber(std::string_view text, uint64_t n) {
  return guardAlloc([&] {
    std::string out(text);
    appendNumber(out, n);
    return out;
  });
}

Result<std::string, Error> wildcardSubject(std::string_view text) { return join({text, "*"}); }

Result<std::string, Error> copyTableSql(std::string_view columns, std::string_view table, std::string_view staging) {
  // LIMIT 0 takes over the column names and types without any row.
  return join({"CREATE OR REPLACE TEMP TABLE ", staging, " AS SELECT ", columns, " FROM ", table, " LIMIT 0"});
}

Result<std::string, Error> deleteByColumnSql(std::string_view table, std::string_view column) {
  return guardAlloc([&] {
    std::string out = "DELETE FROM ";
    out.append(table);
    out.append(" WHERE ");
    appendQuotedIdent(out, column);
    out.append(" = ?");
    return out;
  });
}

Result<std::string, Error> defaultClause(std::string_view expression) { return join({" DEFAULT ", expression}); }

Result<std::string, Error> migratingName(std::string_view table) { return join({table, "__migrating"}); }

Result<std::string, Error> dropViewSql(std::string_view table) {
  return join({"DROP VIEW IF EXISTS ", table, "_view;"});
}

Result<std::string, Error> inboxPrefix(std::string_view principal) {
  // Handled apart so that no trailing dot is left behind.
  if (principal.empty()) return join({"_INBOX"});
  return join({"_INBOX.", principal});
}

}  // namespace qv::core

/*
 * Sorts SQL statements by their leading letters and rewrites placeholders, without parsing the
 * text. The classifiers expect what trimSql() returns, since a leading blank would leave the first
 * word empty; pgSql() takes raw text and trims only for its BEGIN check. Returned views point into
 * the caller's buffer, which must outlive them.
 */
#include "storage/sql_text.h"

#include <cctype>

namespace qv::storage {

namespace {

bool trimmable(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';'; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower() is undefined for a negative char, which a UTF-8 byte can be, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view firstWord(std::string_view trimmed) {
  size_t n = 0;
  while (n < trimmed.size() && std::isalpha(static_cast<unsigned char>(trimmed[n]))) ++n;
  return trimmed.substr(0, n);
}

}  // namespace

std::string_view trimSql(std::string_view sql) {
  while (!sql.empty() && trimmable(sql.front())) sql.remove_prefix(1);
  while (!sql.empty() && trimmable(sql.back())) sql.remove_suffix(1);
  return sql;
}

bool isPragma(std::string_view trimmed) {
  return trimmed.size() >= 6 && equalsIgnoreCase(trimmed.substr(0, 6), "pragma");
}

bool isBeginImmediate(std::string_view trimmed) { return equalsIgnoreCase(trimmed, "begin immediate"); }

StatementKind statementKind(std::string_view trimmed) {
  const std::string_view first = firstWord(trimmed);
  for (std::string_view reads : {"select", "pragma", "explain", "set", "reset", "savepoint", "release"}) {
    if (equalsIgnoreCase(first, reads)) return StatementKind::changesNoTable;
  }
  if (equalsIgnoreCase(first, "begin")) return StatementKind::begins;
  if (equalsIgnoreCase(first, "commit") || equalsIgnoreCase(first, "end")) return StatementKind::commits;
  // Text opening with a comment or parenthesis has an empty first word and ends here, so an
  // unrecognised statement counts as a write.
  if (!equalsIgnoreCase(first, "rollback")) return StatementKind::mayWrite;
  // "ROLLBACK TO [SAVEPOINT] name" leaves the transaction open.
  const std::string_view rest = trimSql(trimmed.substr(first.size()));
  return equalsIgnoreCase(firstWord(rest), "to") ? StatementKind::toSavepoint : StatementKind::rollback;
}

bool runsAgainAsIs(std::string_view trimmed) {
  const std::string_view first = firstWord(trimmed);
  for (std::string_view word :
       {"insert", "update", "delete", "begin", "commit", "end", "rollback", "savepoint", "release"}) {
    if (equalsIgnoreCase(first, word)) return true;
  }
  return false;
}

std::string pgSql(std::string_view sql) {
  // Trimming first lets the "BEGIN IMMEDIATE;" that transaction() sends match despite its
  // semicolon.
  if (isBeginImmediate(trimSql(sql))) return "BEGIN";
  std::string out;
  out.reserve(sql.size() + 16);
  bool in_single = false;
  bool in_double = false;
  unsigned next = 1;
  for (char c : sql) {
    if (c == '\'' && !in_double) {
      // A doubled quote flips the flag twice, so the ? in 'it''s ?' still counts as quoted.
      in_single = !in_single;
    } else if (c == '"' && !in_single) {
      in_double = !in_double;
    } else if (c == '?' && !in_single && !in_double) {
      out += '$';
      // "a = ? AND b = '?' AND c = ?" becomes "a = $1 AND b = '?' AND c = $2".
      out += std::to_string(next++);
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace qv::storage

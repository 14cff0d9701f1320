/*
 * Builds SQL text for writing rows of one table and prepares a row's values for its placeholders.
 * The single-row statements share one insert head and the two upserts share one conflict clause,
 * so both resolve a key clash the same way. chainRowParams keeps the order and number of the
 * values, so a row laid out like cols lines up with the question marks.
 */
#include "core/chain_upsert.h"

#include <new>

#include "core/json_helpers.h"
#include "core/versions.h"

namespace qv::core {
namespace {

void appendConflict(std::string& out, std::string_view table, const ChainCols& cols, const ChainCols& pk_cols,
                    std::optional<std::string_view> version_col) {
  // Collected apart from out, because an empty list decides between DO NOTHING and DO UPDATE SET.
  // With cols id, name and key id it becomes "name" = excluded."name".
  std::string assignments;
  for (std::string_view c : cols) {
    if (contains(pk_cols, c)) continue;
    if (!assignments.empty()) assignments += ", ";
    appendQuotedIdent(assignments, c);
    assignments += " = excluded.";
    appendQuotedIdent(assignments, c);
  }
  out += " ON CONFLICT(";
  appendQuotedJoin(out, pk_cols);
  if (assignments.empty()) return void(out += ") DO NOTHING");
  out += ") DO UPDATE SET ";
  out += assignments;
  // The comparison is strict, so an equal version leaves the stored row alone; so does a null on
  // either side, since the comparison is then not true.
  if (version_col) {
    out += " WHERE excluded.";
    appendQuotedIdent(out, *version_col);
    out += " > ";
    out += table;
    out += '.';
    appendQuotedIdent(out, *version_col);
  }
}

void appendInsertHead(std::string& out, std::string_view table, const ChainCols& cols) {
  out += "INSERT INTO ";
  out += table;
  out += " (";
  appendQuotedJoin(out, cols);
  out += ") VALUES (";
  for (size_t i = 0; i < cols.size(); ++i) out += i == 0 ? "?" : ", ?";
  out += ')';
}

}  // namespace

Result<std::string, Error> chainUpsertSql(std::string_view table, const ChainCols& cols, const ChainCols& pk_cols,
                                          std::optional<std::string_view> version_col) {
  return guardAlloc([&] {
    std::string out;
    appendInsertHead(out, table, cols);
    appendConflict(out, table, cols, pk_cols, version_col);
    return out;
  });
}

Result<std::string, Error> chainInsertSql(std::string_view table, const ChainCols& cols) {
  return guardAlloc([&] {
    std::string out;
    appendInsertHead(out, table, cols);
    return out;
  });
}

Result<std::string, Error> pgUpsertFromCopySql(std::string_view table, const ChainCols& cols, const ChainCols& pk_cols,
                                               std::optional<std::string_view> version_col, std::string_view staging) {
  return guardAlloc([&] {
    std::string out = "INSERT INTO ";
    out += table;
    out += " (";
    appendQuotedJoin(out, cols);
    out += ") SELECT ";
    appendQuotedJoin(out, cols);
    out += " FROM ";
    out += staging;
    // Without a WHERE, SQLite's parser may take the ON of ON CONFLICT for a join condition.
    out += " WHERE true";
    appendConflict(out, table, cols, pk_cols, version_col);
    return out;
  });
}

Result<json::Array, Error> chainRowParams(const json::Array& row) {
  return guardAlloc([&] {
    json::Array out;
    out.reserve(row.size());
    for (const json::Value& v : row) {
      if (v.isString()) {
        auto wire = pgTsToWire(v.asString());
        // The lambda returns a plain array, so the failure is thrown for guardAlloc to report as
        // OutOfMemory.
        if (!wire) throw std::bad_alloc();
        out.emplace_back(std::move(*wire));
      } else if ((v.isArray() || v.isObject()) && !isBinMarker(v)) {
        out.emplace_back(json::toString(v));
      } else {
        out.push_back(v);
      }
    }
    return out;
  });
}

}  // namespace qv::core

// Table DDL planners; see table_ddl.h for the contract.
#include "core/table_ddl.h"

#include <new>
#include <vector>

#include "core/formats.h"
#include "core/json_helpers.h"

namespace qv::core {
namespace {

// Absent text members become empty, which the callers below test with empty() to leave a part out.
std::string_view strMember(const json::Value& v, std::string_view key) { return getStr(v, key).value_or(""); }

// The results of the shared helpers inside a guarded planner: their only
// failure is memory, which the guard reports.
template <class T>
T orThrow(Result<T, Error> r) {
  if (!r) throw std::bad_alloc();
  return std::move(*r);
}

// Names of an array of JSON values; a non-string element is the empty name.
std::vector<std::string_view> namesOf(const json::Value& arr) {
  // The views refer to text owned by `arr`, which must outlive them.
  return arr.isArray() ? orThrow(strArr(arr.asArray())) : std::vector<std::string_view>();
}

// For a column id of type TEXT that is the only key, the quoted name is followed by " TEXT NOT
// NULL PRIMARY KEY".
std::string columnText(const json::Value& col, const std::vector<std::string_view>& pk_cols) {
  std::string_view name = strMember(col, "name");
  std::string out;
  appendQuotedIdent(out, name);
  out.push_back(' ');
  out += strMember(col, "type");
  const json::Value* required = col.find("required");
  // Only a boolean true counts; the text "true" or the number 1 leaves the column nullable.
  bool is_required = required != nullptr && required->isBool() && required->asBool();
  // Key columns get NOT NULL even when the descriptor does not ask for it: in a SQLite table that
  // is not STRICT, PRIMARY KEY alone can still admit NULL.
  if (is_required || contains(pk_cols, name)) out += " NOT NULL";
  std::string_view def = strMember(col, "default");
  // No blank is added here, so the clause has to bring its own leading one.
  if (!def.empty()) out += orThrow(defaultClause(def));
  // Inline only for a single key column. A composite key is written once by bodyText, because a
  // table may declare just one PRIMARY KEY.
  if (pk_cols.size() == 1 && pk_cols[0] == name) out += " PRIMARY KEY";
  return out;
}

// Each clause starts with its own ", ", so the text can be appended straight after the column
// definitions, and no usable key gives an empty text.
std::string fkText(const json::Value& fks) {
  std::string out;
  if (!fks.isArray()) return out;
  for (const auto& fk : fks.asArray()) {
    if (!fk.isObject()) continue;
    std::string_view parent = strMember(fk, "references");
    const json::Value* cols = fk.find("columns");
    const json::Value* parent_cols = fk.find("parent_columns");
    // Columns pair up by position with the parent's, so both lists must be non-empty arrays of one
    // length. Two columns against one parent column drops the whole clause, never part of it.
    if (parent.empty() || cols == nullptr || !cols->isArray() || cols->asArray().empty() || parent_cols == nullptr ||
        !parent_cols->isArray() || parent_cols->asArray().size() != cols->asArray().size()) {
      continue;
    }
    out += ", FOREIGN KEY (";
    appendQuotedJoin(out, namesOf(*cols));
    out += ") REFERENCES ";
    out += parent;
    out += " (";
    appendQuotedJoin(out, namesOf(*parent_cols));
    out += ")";
  }
  return out;
}

// Column definitions come first and table constraints after them, the order SQLite's CREATE TABLE
// grammar demands.
std::string bodyText(const json::Value& cols, const std::vector<std::string_view>& pk_cols, const json::Value& fks) {
  std::string out;
  if (cols.isArray()) {
    bool first = true;
    for (const auto& col : cols.asArray()) {
      if (!first) out += ", ";
      first = false;
      out += columnText(col, pk_cols);
    }
  }
  // A one-column key was already written inline by columnText; repeating it here would make the
  // statement invalid.
  if (pk_cols.size() >= 2) {
    out += ", PRIMARY KEY (";
    appendQuotedJoin(out, pk_cols);
    out += ")";
  }
  out += fkText(fks);
  return out;
}

}  // namespace

// `params` is present but empty: names and types stand in the text itself, as SQL cannot bind them
// as parameters.
json::Value ddlStep(std::string sql) {
  json::Object step;
  step.append("sql", json::Value(std::move(sql)));
  step.append("params", json::Value(json::Array()));
  return json::Value(std::move(step));
}

// The public functions only add the memory guard. The planners call the plain helpers, so a whole
// statement is built under one guard.
Result<std::string, Error> columnDdl(const json::Value& col, const std::vector<std::string_view>& pk_cols) {
  return guardAlloc([&] { return columnText(col, pk_cols); });
}

Result<std::string, Error> fkClausesFor(const json::Value& fks) {
  return guardAlloc([&] { return fkText(fks); });
}

Result<std::string, Error> tableBody(const json::Value& cols, const std::vector<std::string_view>& pk_cols,
                                     const json::Value& fks) {
  return guardAlloc([&] { return bodyText(cols, pk_cols, fks); });
}

Result<json::Value, Error> createTableSteps(std::string_view table, const json::Value& cols,
                                            const std::vector<std::string_view>& pk_cols, const json::Value& fks,
                                            bool strict) {
  return guardAlloc([&] {
    json::Array steps;
    std::string drop = "DROP TABLE IF EXISTS ";
    drop += table;
    drop += ";";
    // The drop has to run first, since the CREATE below has no IF NOT EXISTS and would fail on an
    // existing table. Rows still in the old table are lost with it.
    steps.push_back(ddlStep(std::move(drop)));
    std::string create = "CREATE TABLE ";
    create += table;
    create += " (";
    create += bodyText(cols, pk_cols, fks);
    create += ")";
    // STRICT goes after the closing parenthesis as a table option, which is where strictMissing
    // looks for it.
    if (strict) create += " STRICT";
    create += ";";
    steps.push_back(ddlStep(std::move(create)));
    return json::Value(std::move(steps));
  });
}

// Names keep their given order: id, uid, title yields a view over id and title.
Result<json::Value, Error> viewSteps(std::string_view table, const std::vector<std::string_view>& names) {
  return guardAlloc([&] {
    std::vector<std::string_view> shown;
    for (std::string_view n : names) {
      bool excluded = false;
      for (std::string_view x : kViewExcluded) excluded = excluded || n == x;
      if (!excluded) shown.push_back(n);
    }
    json::Array steps;
    // The drop is planned even when no name remains, so an outdated view does not survive its
    // columns.
    steps.push_back(ddlStep(orThrow(dropViewSql(table))));
    if (!shown.empty()) {
      std::string create = "CREATE VIEW ";
      create += table;
      create += "_view AS SELECT ";
      appendQuotedJoin(create, shown);
      create += " FROM ";
      create += table;
      create += ";";
      steps.push_back(ddlStep(std::move(create)));
    }
    return json::Value(std::move(steps));
  });
}

// Blanks and semicolons at the end are cut first, so ") strict ;\n" counts as STRICT.
bool strictMissing(std::string_view sql) {
  auto trimmed = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';'; };
  while (!sql.empty() && trimmed(sql.front())) sql.remove_prefix(1);
  while (!sql.empty() && trimmed(sql.back())) sql.remove_suffix(1);
  // This also keeps `size() - 6` below from wrapping around on a short text.
  if (sql.size() < 6) return true;
  std::string_view tail = sql.substr(sql.size() - 6);
  static constexpr std::string_view kStrict = "STRICT";
  for (size_t i = 0; i < 6; ++i) {
    char c = tail[i];
    // Raises ASCII letters only, so the result does not depend on the locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kStrict[i]) return true;
  }
  return false;
}

}  // namespace qv::core

/*
 * Turns row objects into SQL text with a parameter list beside it; row values travel only as
 * parameters, while table and column names go into the text. Text and parameters are built in the
 * same order, because each "?" is matched to its value by position alone. The planners that
 * address an existing row first require key columns and a usable key, and give no plan otherwise,
 * while the upsert takes whatever columns the row has. Each planner runs inside guardAlloc, so
 * helpers may throw on a failed allocation.
 */
#include "core/row_plans.h"

#include <cmath>
#include <string>

#include "core/json_helpers.h"

namespace qv::core {
namespace {

// Any member with this prefix is left out of the written columns, even when the rest of its name
// is no key column.
bool isOldMember(std::string_view name) { return name.starts_with("old."); }

// Inside a guarded planner: a failed allocation is rethrown to the guard.
json::Value bindForm(const json::Value& v) {
  auto r = cdcValue(v);
  if (!r) throw std::bad_alloc();
  return std::move(*r);
}

// The key values in key order; none when one is absent or null.
std::optional<std::vector<const json::Value*>> keyValues(const PkCols& pk_cols, const json::Value& data) {
  // The pointers refer into `data`, which must outlive them. A null key gives no plan because "=
  // NULL" matches no row in SQL. Empty pk_cols would give an empty list rather than none, so
  // callers test for that first.
  std::vector<const json::Value*> values;
  values.reserve(pk_cols.size());
  for (std::string_view k : pk_cols) {
    const json::Value* v = data.find(k);
    if (v == nullptr || v->isNull()) return std::nullopt;
    values.push_back(v);
  }
  return values;
}

// "⟨k⟩ = ?" per key column, joined by " AND ".
void appendKeyCondition(std::string& sql, const PkCols& pk_cols) {
  // Needs at least one key column; with none the WHERE before it would be left without a
  // condition.
  for (size_t i = 0; i < pk_cols.size(); ++i) {
    if (i > 0) sql.append(" AND ");
    appendQuotedIdent(sql, pk_cols[i]);
    sql.append(" = ?");
  }
}

Plan makePlan(std::string sql, json::Array params) {
  json::Object plan;
  plan.append("sql", json::Value(std::move(sql)));
  plan.append("params", json::Value(std::move(params)));
  return json::Value(std::move(plan));
}

json::Array copyValues(const std::vector<const json::Value*>& values) {
  json::Array out;
  out.reserve(values.size());
  for (const json::Value* v : values) out.push_back(*v);
  return out;
}

// The probe and the delete share their shape: key condition, key parameters.
std::optional<Plan> keyedPlan(std::string_view head, std::string_view tail, std::string_view table,
                              const PkCols& pk_cols, const json::Value& data) {
  if (pk_cols.empty() || !data.isObject()) return std::nullopt;
  auto keys = keyValues(pk_cols, data);
  if (!keys) return std::nullopt;
  // The head ends and the tail starts with its own blank. For table t with key id the probe reads
  // SELECT 1 FROM t WHERE id = ? LIMIT 1, the name quoted.
  std::string sql(head);
  sql.append(table);
  sql.append(" WHERE ");
  appendKeyCondition(sql, pk_cols);
  sql.append(tail);
  return makePlan(std::move(sql), copyValues(*keys));
}

}  // namespace

Result<Plan, Error> planUpsert(std::string_view table, const PkCols& pk_cols, const json::Value& data) {
  return guardAlloc([&] {
    std::vector<std::string_view> columns;
    json::Array params;
    std::string assignments;
    if (data.isObject()) {
      for (const auto& m : data.asObject()) {
        if (isOldMember(m.key)) continue;
        columns.push_back(m.key);
        params.push_back(bindForm(m.value));
        // Key columns are inserted but not assigned: on a conflict the stored row already has
        // these key values.
        if (contains(pk_cols, m.key)) continue;
        if (!assignments.empty()) assignments.append(", ");
        appendQuotedIdent(assignments, m.key);
        // "excluded" is the row the INSERT tried to write, so an update reuses its values and no
        // parameter is bound twice. Key id and row {"id":7,"name":"a"} give INSERT INTO t (id,
        // name) VALUES (?, ?) ON CONFLICT(id) DO UPDATE SET name = excluded.name, with names
        // quoted.
        assignments.append(" = excluded.");
        appendQuotedIdent(assignments, m.key);
      }
    }
    std::string sql = "INSERT INTO ";
    sql.append(table);
    sql.append(" (");
    appendQuotedJoin(sql, columns);
    sql.append(") VALUES (");
    for (size_t i = 0; i < columns.size(); ++i) sql.append(i == 0 ? "?" : ", ?");
    sql.append(")");
    if (!pk_cols.empty()) {
      sql.append(" ON CONFLICT(");
      appendQuotedJoin(sql, pk_cols);
      // DO UPDATE SET with nothing to assign would not be valid SQL.
      if (assignments.empty()) {
        sql.append(") DO NOTHING");
      } else {
        sql.append(") DO UPDATE SET ");
        sql.append(assignments);
      }
    }
    return makePlan(std::move(sql), std::move(params));
  });
}

Result<std::optional<Plan>, Error> planUpdate(std::string_view table, const PkCols& pk_cols, const json::Value& data) {
  // The return type is spelled out because the lambda returns both nullopt and a Plan, from which
  // no common type can be deduced.
  return guardAlloc([&]() -> std::optional<Plan> {
    if (pk_cols.empty() || !data.isObject()) return std::nullopt;
    auto keys = keyValues(pk_cols, data);
    if (!keys || data.asObject().empty()) return std::nullopt;
    std::string assignments;
    json::Array params;
    for (const auto& m : data.asObject()) {
      if (isOldMember(m.key) || contains(pk_cols, m.key)) continue;
      if (!assignments.empty()) assignments.append(", ");
      appendQuotedIdent(assignments, m.key);
      assignments.append(" = ?");
      params.push_back(bindForm(m.value));
    }
    // A row holding only key columns and "old." members changes nothing, so there is no statement
    // to run.
    if (assignments.empty()) return std::nullopt;
    // The key values come last because WHERE follows SET. Key id with row
    // {"id":7,"name":"a","rank":2} binds name, rank, then id.
    for (const json::Value* k : *keys) params.push_back(*k);
    std::string sql = "UPDATE ";
    sql.append(table);
    sql.append(" SET ");
    sql.append(assignments);
    sql.append(" WHERE ");
    appendKeyCondition(sql, pk_cols);
    return makePlan(std::move(sql), std::move(params));
  });
}

Result<std::optional<Plan>, Error> planExists(std::string_view table, const PkCols& pk_cols, const json::Value& data) {
  return guardAlloc([&] { return keyedPlan("SELECT 1 FROM ", " LIMIT 1", table, pk_cols, data); });
}

Result<std::optional<Plan>, Error> planDelete(std::string_view table, const PkCols& pk_cols, const json::Value& data) {
  return guardAlloc([&] { return keyedPlan("DELETE FROM ", "", table, pk_cols, data); });
}

Result<std::optional<Plan>, Error> planKeyChange(std::string_view table, const PkCols& pk_cols,
                                                 const json::Value& data) {
  return guardAlloc([&]() -> std::optional<Plan> {
    if (pk_cols.empty() || !data.isObject()) return std::nullopt;
    // A lasting null for the references below to bind to when a member is absent; it is only read,
    // so threads can share it.
    static const json::Value kNull;
    json::Array old_key, new_key;
    bool complete = true, changed = false;
    for (std::string_view k : pk_cols) {
      // With key id, {"old.id":3,"id":5} gives a DELETE bound to 3, oldKey [3] and newKey [5].
      const json::Value* prev = data.find("old." + std::string(k));
      const json::Value* next = data.find(k);
      const json::Value& p = prev != nullptr ? *prev : kNull;
      const json::Value& n = next != nullptr ? *next : kNull;
      // Only the previous key must be complete, since it selects the row. A new value that is null
      // still counts as a change and appears as null in newKey.
      if (p.isNull()) complete = false;
      if (!scalarEql(p, n)) changed = true;
      old_key.push_back(p);
      new_key.push_back(n);
    }
    if (!complete || !changed) return std::nullopt;
    std::string sql = "DELETE FROM ";
    sql.append(table);
    sql.append(" WHERE ");
    appendKeyCondition(sql, pk_cols);
    // Passes a copy of old_key, which is still needed for the "oldKey" member below.
    Plan plan = makePlan(std::move(sql), old_key);
    plan.asObject().append("oldKey", json::Value(std::move(old_key)));
    plan.asObject().append("newKey", json::Value(std::move(new_key)));
    return plan;
  });
}

bool scalarEql(const json::Value& previous, const json::Value& next) {
  switch (previous.kind()) {
    case json::Kind::Null:
      return next.isNull();
    case json::Kind::Bool:
      return next.isBool() && next.asBool() == previous.asBool();
    case json::Kind::Int:
      if (next.isInt()) return next.asInt() == previous.asInt();
      // Compared as doubles, so 3 equals 3.0. Beyond 2^53 the cast rounds to the nearest double,
      // and neighbouring integers can equal the same float.
      return next.isFloat() && next.asFloat() == static_cast<double>(previous.asInt());
    case json::Kind::Float:
      if (next.isFloat()) return next.asFloat() == previous.asFloat();
      return next.isInt() && static_cast<double>(next.asInt()) == previous.asFloat();
    case json::Kind::String:
      return next.isString() && next.asString() == previous.asString();
    case json::Kind::NumberText:
    case json::Kind::Array:
    case json::Kind::Object:
      return false;
  }
  return false;
}

}  // namespace qv::core

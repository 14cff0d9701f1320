// Rebuild and index plans; see rebuild.h for the contract.
#include "core/rebuild.h"

#include <algorithm>
#include <vector>

#include "core/ident_temp.h"
#include "core/table_ddl.h"

namespace qv::core {
namespace {

bool containsName(std::span<const std::string> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string stringOr(const json::Value* v, std::string_view fallback) {
  return v != nullptr && v->isString() ? v->asString() : std::string(fallback);
}

}  // namespace

PlanResult<json::Value> rebuildSteps(std::string_view table, const json::Value& cols,
                                     std::span<const std::string> pk_cols, const json::Value& fks,
                                     std::span<const std::string> existing, bool strict) {
  auto body = tableBody(cols, pk_cols, fks);
  if (!body) return unexpected(body.error());
  return guardAlloc([&] {
    std::string tmp(table);
    tmp += "__migrating";

    std::vector<std::string> common;
    std::string select;
    if (cols.isArray()) {
      for (const auto& col : cols.asArray()) {
        std::string name = stringOr(col.find("name"), "");
        if (!containsName(existing, name)) continue;
        if (!common.empty()) select += ", ";
        if (strict) {
          select += "CAST(";
          appendQuotedIdent(select, name);
          select += " AS ";
          select += stringOr(col.find("type"), "TEXT");
          select += ")";
        } else {
          appendQuotedIdent(select, name);
        }
        common.push_back(std::move(name));
      }
    }

    json::Array steps;
    steps.push_back(ddlStep("DROP TABLE IF EXISTS " + tmp + ";"));
    steps.push_back(ddlStep("CREATE TABLE " + tmp + " (" + *body + ")" + (strict ? " STRICT" : "") + ";"));
    if (!common.empty()) {
      steps.push_back(ddlStep("INSERT INTO " + tmp + " (" + quotedJoin(common) + ") SELECT " + select + " FROM " +
                              std::string(table) + ";"));
    }
    steps.push_back(ddlStep("DROP TABLE IF EXISTS " + std::string(table) + ";"));
    steps.push_back(ddlStep("ALTER TABLE " + tmp + " RENAME TO " + std::string(table) + ";"));
    return json::Value(std::move(steps));
  });
}

PlanResult<json::Value> indexSyncPlan(std::string_view table, std::span<const std::string> have,
                                      const json::Value& want) {
  return guardAlloc([&] {
    const json::Array empty;
    const json::Array& wanted = want.isArray() ? want.asArray() : empty;
    json::Array drops;
    for (const auto& h : have) {
      bool kept = std::any_of(wanted.begin(), wanted.end(), [&](const json::Value& w) {
        return w.isObject() && stringOr(w.find("name"), "") == h;
      });
      if (kept) continue;
      std::string sql = "DROP INDEX IF EXISTS ";
      appendQuotedIdent(sql, h);
      sql += ";";
      drops.push_back(ddlStep(std::move(sql)));
    }
    json::Array creates;
    for (const auto& w : wanted) {
      if (!w.isObject()) continue;
      const json::Value* name = w.find("name");
      const json::Value* columns = w.find("columns");
      if (name == nullptr || !name->isString() || name->asString().empty()) continue;
      if (columns == nullptr || !columns->isArray() || columns->asArray().empty()) continue;
      if (containsName(have, name->asString())) continue;
      std::vector<std::string> column_names;
      for (const auto& c : columns->asArray()) column_names.push_back(c.isString() ? c.asString() : std::string());
      const json::Value* unique = w.find("unique");
      std::string sql = "CREATE ";
      if (unique != nullptr && unique->isBool() && unique->asBool()) sql += "UNIQUE ";
      sql += "INDEX IF NOT EXISTS ";
      appendQuotedIdent(sql, name->asString());
      sql += " ON ";
      sql += table;
      sql += " (";
      sql += quotedJoin(column_names);
      sql += ");";
      creates.push_back(ddlStep(std::move(sql)));
    }
    json::Object plan;
    plan.append("drops", json::Value(std::move(drops)));
    plan.append("creates", json::Value(std::move(creates)));
    return json::Value(std::move(plan));
  });
}

}  // namespace qv::core

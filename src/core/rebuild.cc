// Rebuild and index plans; see rebuild.h for the contract.
#include "core/rebuild.h"

#include <algorithm>
#include <new>
#include <vector>

#include "core/formats.h"
#include "core/json_helpers.h"
#include "core/table_ddl.h"

namespace qv::core {
namespace {

// The view points into `v` or at the fallback, so both must outlive it.
std::string_view textOr(const json::Value& v, std::string_view key, std::string_view fallback) {
  return getStr(v, key).value_or(fallback);
}

}  // namespace

Result<json::Value, Error> rebuildSteps(std::string_view table, const json::Value& cols,
                                        const std::vector<std::string_view>& pk_cols, const json::Value& fks,
                                        const std::vector<std::string_view>& existing, bool strict) {
  // These helpers report failure through their own results, so their errors are passed on before
  // the guarded part starts.
  auto body = tableBody(cols, pk_cols, fks);
  if (!body) return unexpected(body.error());
  auto work = migratingName(table);
  if (!work) return unexpected(work.error());
  return guardAlloc([&] {
    const std::string& tmp = *work;
    std::vector<std::string_view> common;
    std::string select;
    if (cols.isArray()) {
      for (const auto& col : cols.asArray()) {
        std::string_view name = textOr(col, "name", "");
        // A column new to the table has no old data to read; it stays out of the copy and gets its
        // default. An old column absent from `cols` is not copied, and its data goes with the old
        // table.
        if (!contains(existing, name)) continue;
        if (!common.empty()) select += ", ";
        // A STRICT table rejects a value that does not fit the declared type, so each value is
        // cast while it is read: column n of type INTEGER is selected as CAST(n AS INTEGER), with
        // the name quoted.
        if (strict) {
          select += "CAST(";
          appendQuotedIdent(select, name);
          select += " AS ";
          select += textOr(col, "type", "TEXT");
          select += ")";
        } else {
          appendQuotedIdent(select, name);
        }
        // `common` and `select` grow together, which keeps the insert's column list and the select
        // list in the same order. Pushing last lets the separator test above see whether this is
        // the first column.
        common.push_back(name);
      }
    }

    json::Array steps;
    // Clears a work table left behind earlier, which would make the CREATE fail.
    steps.push_back(ddlStep("DROP TABLE IF EXISTS " + tmp + ";"));
    steps.push_back(ddlStep("CREATE TABLE " + tmp + " (" + *body + ")" + (strict ? " STRICT" : "") + ";"));
    // Without a shared column the INSERT would have empty lists, which is not valid SQL; the new
    // table then starts empty.
    if (!common.empty()) {
      std::string copy = "INSERT INTO " + tmp + " (";
      appendQuotedJoin(copy, common);
      copy += ") SELECT " + select + " FROM " + std::string(table) + ";";
      steps.push_back(ddlStep(std::move(copy)));
    }
    // The old table may go only after the copy has read it, and must go before the rename, which
    // needs its name free.
    steps.push_back(ddlStep("DROP TABLE IF EXISTS " + std::string(table) + ";"));
    steps.push_back(ddlStep("ALTER TABLE " + tmp + " RENAME TO " + std::string(table) + ";"));
    return json::Value(std::move(steps));
  });
}

Result<json::Value, Error> indexSyncPlan(std::string_view table, const std::vector<std::string_view>& have,
                                         const json::Value& want) {
  return guardAlloc([&] {
    const json::Array empty;
    const json::Array& wanted = want.isArray() ? want.asArray() : empty;
    json::Array drops;
    for (std::string_view h : have) {
      // A matching name is enough to keep an index, even if the wanted entry has no usable columns
      // and would be skipped below. An index whose columns changed under the same name is
      // therefore neither dropped nor created again.
      bool kept = std::any_of(wanted.begin(), wanted.end(),
                              [&](const json::Value& w) { return w.isObject() && textOr(w, "name", "") == h; });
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
      // Only `have` is consulted, so two wanted entries with one name both give a step; IF NOT
      // EXISTS makes the second do nothing.
      if (contains(have, name->asString())) continue;
      std::vector<std::string_view> column_names;
      for (const auto& c : columns->asArray()) column_names.push_back(c.isString() ? c.asString() : std::string_view());
      const json::Value* unique = w.find("unique");
      std::string sql = "CREATE ";
      // Only the boolean true makes the index unique; 1 or "true" gives a plain index.
      if (unique != nullptr && unique->isBool() && unique->asBool()) sql += "UNIQUE ";
      sql += "INDEX IF NOT EXISTS ";
      appendQuotedIdent(sql, name->asString());
      sql += " ON ";
      sql += table;
      sql += " (";
      appendQuotedJoin(sql, column_names);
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

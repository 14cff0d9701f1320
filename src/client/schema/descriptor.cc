// Descriptor reading; see descriptor.h.
#include "client/schema/descriptor.h"

#include <charconv>

#include "client/names.h"
#include "core/json_helpers.h"

namespace qv::client {
namespace {

// The text before the first "(", or the whole text.
std::string_view baseType(std::string_view type) { return type.substr(0, type.find('(')); }

// The text between the first "(" and the last ")" (the end when there is
// none); none without "(".
std::optional<std::string_view> typeArgument(std::string_view type) {
  // "numeric(10,2)" gives "10,2". An unclosed "vector(3" gives "3", because the end of the text
  // stands in for the missing bracket.
  size_t open = type.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = type.rfind(')');
  if (close == std::string_view::npos || close < open) close = type.size();
  return type.substr(open + 1, close - open - 1);
}

// For bit(n): n, up to the first ")"; 0 when it is no unsigned 32-bit number.
uint32_t bitSize(std::string_view type) {
  size_t open = type.find('(');
  if (open == std::string_view::npos) return 0;
  std::string_view digits = type.substr(open + 1);
  digits = digits.substr(0, digits.find(')'));
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The number must fill the whole argument: "bit(8)" gives 8, while "bit(8,1)" stops at the comma
  // and gives 0, as do "bit()" and a value too large for 32 bits.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
  return n;
}

// Matches the whole base name, so "bit varying(8)" is no vector column although it begins with
// "bit".
std::optional<core::VecKind> vectorKind(std::string_view base) {
  if (base == "vector") return core::VecKind::vector;
  if (base == "halfvec") return core::VecKind::halfvec;
  if (base == "sparsevec") return core::VecKind::sparsevec;
  if (base == "bit") return core::VecKind::bit;
  return std::nullopt;
}

// An empty result means the name is usable; otherwise `what` is put before the reason, so the log
// tells which name was refused.
std::string nameProblem(std::string_view what, std::string_view name, storage::Engine engine) {
  const char* why = tableNameProblem(name, engine);
  if (why == nullptr) return {};
  return std::string(what) + " " + why;
}

}  // namespace

std::optional<ColumnList> descriptorColumns(const json::Value& desc, storage::Engine engine) {
  // DuckDB has no part of its own in the descriptor and starts from the "pg" columns.
  const json::Value* part = desc.find(engine == storage::Engine::sqlite ? "sqlite" : "pg");
  if (part == nullptr || !part->isObject()) return std::nullopt;
  const json::Value* cols = part->find("columns");
  if (cols == nullptr || !cols->isArray()) return std::nullopt;
  // SQLite and PostgreSQL take the listed types as written; only DuckDB needs the rewritten copy
  // made below.
  if (engine != storage::Engine::duckdb) return ColumnList(cols);
  // The descriptor stays as it is: its "pg" types still give the derived
  // columns.
  json::Array copy;
  copy.reserve(cols->asArray().size());
  for (const json::Value& col : cols->asArray()) {
    json::Value& out = copy.emplace_back(col);
    // An entry that is not an object stays in the copy, so the list keeps its length and order.
    if (!out.isObject()) continue;
    if (json::Value* type = out.asObject().find("type"); type != nullptr && type->isString()) {
      *type = json::Value(duckdbType(type->asString()));
    }
  }
  return ColumnList(json::Value(std::move(copy)));
}

// Maps a PostgreSQL type by its name before the bracket and carries the argument over where
// DuckDB's type takes one: "vector(3)" becomes "FLOAT[3]", "numeric(10,2)" becomes "DECIMAL(10,2)"
// and "bytea" becomes "BLOB".
std::string duckdbType(std::string_view type) {
  const std::string_view base = baseType(type);
  const std::optional<std::string_view> arg = typeArgument(type);
  if (base == "bytea" || base == "geometry" || base == "geography" || base == "sparsevec") return "BLOB";
  if (base == "vector" || base == "halfvec") return arg ? "FLOAT[" + std::string(*arg) + "]" : "FLOAT[]";
  if (base == "json" || base == "jsonb") return "JSON";
  if (base == "numeric" || base == "decimal") return arg ? "DECIMAL(" + std::string(*arg) + ")" : "DECIMAL(38,10)";
  if (base == "bit" || base == "bit varying") return "BIT";
  if (base == "tsvector" || base == "xml") return "TEXT";
  // Types without a rule, such as "integer", go through whole, argument included.
  return std::string(type);
}

// Accepts the null that find gives for a missing member and answers an empty list. An element that
// is not a string becomes an empty one, so later elements keep their positions.
std::vector<std::string> jsonStrList(const json::Value* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->isArray()) return out;
  out.reserve(value->asArray().size());
  for (const json::Value& v : value->asArray()) out.push_back(v.isString() ? v.asString() : std::string());
  return out;
}

// A column without a name yields an empty string, keeping the result as long as cols.
std::vector<std::string> columnNames(const json::Array& cols) {
  std::vector<std::string> out;
  out.reserve(cols.size());
  for (const json::Value& col : cols) out.emplace_back(core::getStr(col, "name").value_or(""));
  return out;
}

// Reads the "pg" types whatever the local engine is, since only they tell arrays, geometries and
// vectors apart. The tests are independent, so "geometry[]" lands in both the array and the
// geometry list.
DerivedColumns derivedColumns(const json::Value& desc) {
  DerivedColumns out;
  const json::Value* pg = desc.find("pg");
  const json::Value* cols = pg != nullptr ? pg->find("columns") : nullptr;
  if (cols == nullptr || !cols->isArray()) return out;
  for (const json::Value& col : cols->asArray()) {
    auto name = core::getStr(col, "name");
    auto type = core::getStr(col, "type");
    if (!name || !type) continue;
    if (type->size() >= 2 && type->ends_with("[]")) out.array_cols.emplace_back(*name);
    // A prefix test, so that a type with an argument, such as "geometry(Point)", is recognised
    // too.
    if (type->starts_with("geometry") || type->starts_with("geography")) out.geom_cols.emplace_back(*name);
    if (auto kind = vectorKind(baseType(*type))) {
      out.vec_cols.push_back(VecCol{std::string(*name), *kind == core::VecKind::bit ? bitSize(*type) : 0, *kind});
    }
  }
  return out;
}

// Returns the first problem found, in the order table name, index names, foreign-key parents; none
// means that the names checked can be used. applyDescriptor calls it before any migration.
std::optional<std::string> descriptorNameProblem(std::string_view table, const json::Value& desc,
                                                 storage::Engine engine) {
  if (auto why = nameProblem("table name", table, engine); !why.empty()) return why;
  // The planners skip index and foreign-key objects without a name; only the
  // names they would write are checked.
  if (const json::Array* indexes = core::getArr(desc, "indexes")) {
    for (const json::Value& index : *indexes) {
      auto name = core::getStr(index, "name");
      if (!name || name->empty()) continue;
      if (auto why = nameProblem("index \"" + std::string(*name) + "\"", *name, engine); !why.empty()) return why;
    }
  }
  if (engine != storage::Engine::sqlite) return std::nullopt;  // foreign keys are not declared there
  if (const json::Array* fks = core::getArr(desc, "foreign_keys")) {
    for (const json::Value& fk : *fks) {
      // The parent is itself a table, so its name must pass the same check as the table's own.
      auto parent = core::getStr(fk, "references");
      if (!parent || parent->empty()) continue;
      if (auto why = nameProblem("foreign-key parent \"" + std::string(*parent) + "\"", *parent, engine);
          !why.empty()) {
        return why;
      }
    }
  }
  return std::nullopt;
}

}  // namespace qv::client

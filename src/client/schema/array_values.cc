// Array and vector values for the server engines.
#include "client/schema/array_values.h"

#include "client/sync_client.h"
#include "core/json_helpers.h"
#include "core/literals.h"

namespace qv::client {

Res<std::string> jsonArrayToLiteral(std::string_view text) {
  return guardAlloc([&]() -> Res<std::string> {
    // Looks at the first character only, so a value already written as {1,2} is returned without
    // being parsed.
    if (text.empty() || text.front() != '[') return std::string(text);
    auto parsed = json::parse(text);
    if (!parsed || !parsed->isArray()) return std::string(text);
    auto literal = core::pgArrayLiteral(parsed->asArray());
    if (!literal) return fail(literal.error());
    return std::move(*literal);
  });
}

// Rewrites the row in place, column by column. On an error the columns handled before it stay
// converted, so the caller should not use the row after a failure.
Res<void> SyncClient::pgArrayFixup(const TableState& state, json::Value& data) const {
  const storage::Engine engine = st->engine();
  // SQLite rows and data that is not an object pass through untouched.
  if (engine == storage::Engine::sqlite || !data.isObject()) return {};
  return guardAlloc([&]() -> Res<void> {
    json::Object& row = data.asObject();
    // DuckDB takes array values as they come; only PostgreSQL wants literals.
    if (engine == storage::Engine::postgres) {
      for (const std::string& name : state.array_cols) {
        json::Value* value = row.find(name);
        // A row may hold only some of the table's columns; absent ones are skipped, not added.
        if (value == nullptr) continue;
        // An array cell may come as JSON text or as a real JSON array. Null and other types match
        // neither branch and stay as they are.
        if (value->isString()) {
          auto literal = jsonArrayToLiteral(value->asString());
          if (!literal) return unexpected(literal.error());
          *value = json::Value(std::move(*literal));
        } else if (value->isArray()) {
          auto literal = core::pgArrayLiteral(value->asArray());
          if (!literal) return fail(literal.error());
          *value = json::Value(std::move(*literal));
        }
      }
    }
    for (const VecCol& vec : state.vec_cols) {
      // DuckDB keeps a sparse vector as the blob it declares.
      if (engine == storage::Engine::duckdb && vec.kind == core::VecKind::sparsevec) continue;
      json::Value* value = row.find(vec.name);
      if (value == nullptr) continue;
      auto bytes = core::binOf(*value);
      if (!bytes) return fail(bytes.error());
      // A cell that holds no binary value, as binOf reads it, is left unchanged.
      if (!*bytes) continue;
      // vec.bits comes from the declared type and is 0 for every kind but bit.
      auto literal = core::vecLiteral(vec.kind, vec.bits, **bytes);
      if (!literal) return fail(literal.error());
      *value = json::Value(std::move(*literal));
    }
    return {};
  });
}

}  // namespace qv::client

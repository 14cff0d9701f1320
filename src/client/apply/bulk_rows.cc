/*
 * Shapes the rows of one bulk group and writes them to DuckDB, either statement by statement or
 * through a staging table. collapseRows runs first and turns JSON cells into storage values,
 * leaving one row per key; the writers do no such merging, so they count on its output. From there
 * rows flow to insertRowByRow, or to upsertThroughCopy, which picks between an UPDATE-then-INSERT
 * pass and an append followed by one upsert. The staging table outlives a call, and its shape and
 * loss count, held by the caller, decide whether the next call may reuse it.
 */
#include "client/apply/bulk_rows.h"

#include <algorithm>
#include <unordered_map>

#include "client/names.h"
#include "client/startup.h"
#include "client/values.h"
#include "core/chain_upsert.h"
#include "core/formats.h"
#include "core/json_helpers.h"

namespace qv::client {

Res<std::vector<BulkRow>> collapseRows(const std::vector<std::string_view>& cols, const std::vector<std::string>& pk,
                                       std::span<const GroupRowIn> rows) {
  return guardAlloc([&]() -> Res<std::vector<BulkRow>> {
    if (cols.empty() && !pk.empty()) return fail(Code::ChainObjectMalformed);
    // Positions of the key columns within a row, in pk order: with cols {name, id} and pk {id}
    // this is {1}.
    std::vector<size_t> key_at;
    key_at.reserve(pk.size());
    for (const std::string& k : pk) {
      const auto at = std::find(cols.begin(), cols.end(), k);
      if (at == cols.end()) return fail(Code::ChainObjectMalformed);
      key_at.push_back(static_cast<size_t>(at - cols.begin()));
    }
    static const json::Value kNull;
    std::vector<BulkRow> out;
    out.reserve(rows.size());
    std::unordered_map<std::string, size_t> seen;
    for (const GroupRowIn& in : rows) {
      const json::Array* cells = in.cells != nullptr && in.cells->isArray() ? &in.cells->asArray() : nullptr;
      auto cell = [&](size_t i) -> const json::Value& {
        return cells != nullptr && i < cells->size() ? (*cells)[i] : kNull;
      };
      // The separator keeps composite keys apart: integers 1, 23 and 12, 3 would otherwise both
      // read "123".
      std::string key;
      for (size_t i : key_at) {
        auto text = core::valueToString(cell(i));
        if (!text) return fail(text.error());
        key += *text;
        key += '\x1f';
      }
      storage::Row values;
      values.reserve(cols.size());
      for (size_t i = 0; i < cols.size(); ++i) {
        auto v = jsonToStorage(cell(i));
        if (!v) return unexpected(v.error());
        values.push_back(std::move(*v));
      }
      // Rows of a keyless table are never the same row.
      const auto [at, fresh] =
          key_at.empty() ? std::pair{seen.end(), true} : seen.try_emplace(std::move(key), out.size());
      // The map was given out.size() before the push, which is the index this row now takes. The
      // keyless case pairs end() with true, so that iterator is never dereferenced.
      if (fresh) {
        out.push_back(BulkRow{std::move(values), in.insert});
      } else {
        // The whole row is replaced, not merged: a cell missing from the later row ends up null
        // even if the earlier one had a value. INSERT (1, a) then UPDATE (1, b) leaves (1, b),
        // still marked as an insert.
        out[at->second].values = std::move(values);
      }
    }
    return out;
  });
}

namespace {

// Each row: an UPDATE of its other columns by its key, then an INSERT when
// that found no row (DuckDB answers an UPDATE with the count it changed).
Res<void> upsertRowByRow(storage::Storage& on, std::string_view table, const std::vector<std::string_view>& cols,
                         const std::vector<std::string_view>& pk, std::span<const storage::Row> rows) {
  std::vector<size_t> keys;
  std::vector<size_t> others;
  std::string update = "UPDATE ";
  // The name goes in unquoted, so the caller must have passed it through validTableName. It must
  // also ensure a key and a non-key column, or SET or WHERE would be left empty.
  update += table;
  update += " SET ";
  for (size_t i = 0; i < cols.size(); ++i) {
    if (std::find(pk.begin(), pk.end(), cols[i]) != pk.end()) {
      keys.push_back(i);
      continue;
    }
    if (!others.empty()) update += ", ";
    core::appendQuotedIdent(update, cols[i]);
    update += " = ?";
    others.push_back(i);
  }
  update += " WHERE ";
  for (size_t k = 0; k < keys.size(); ++k) {
    if (k > 0) update += " AND ";
    core::appendQuotedIdent(update, cols[keys[k]]);
    update += " = ?";
  }
  auto insert = core::chainInsertSql(table, cols);
  if (!insert) return fail(insert.error());
  storage::Row params;
  for (const storage::Row& row : rows) {
    params.clear();
    // Values bind in placeholder order, SET before WHERE: for cols {id, a, b} with key id, others
    // is {1, 2} and keys is {0}, giving a, b, id.
    for (size_t i : others) params.push_back(row[i]);
    for (size_t i : keys) params.push_back(row[i]);
    auto changed = on.query(update, params);
    if (!changed) return fail(changed.error());
    // A result of any other form counts as not found, so the row goes on to the INSERT.
    const bool found = !changed->empty() && !changed->front().empty() &&
                       changed->front()[0].tag() == storage::Value::Tag::Integer && changed->front()[0].asInt() > 0;
    if (found) continue;
    if (auto r = on.query(*insert, row); !r) return fail(r.error());
  }
  return {};
}

}  // namespace

Res<void> insertRowByRow(storage::Storage& on, std::string_view table, const std::vector<std::string_view>& cols,
                         std::span<const storage::Row> rows) {
  return guardAlloc([&]() -> Res<void> {
    if (!validTableName(table, on.engine())) return fail(Code::SchemaUnusable);
    auto insert = core::chainInsertSql(table, cols);
    if (!insert) return fail(insert.error());
    for (const storage::Row& row : rows) {
      if (auto r = on.query(*insert, row); !r) return fail(r.error());
    }
    return {};
  });
}

Res<void> upsertThroughCopy(storage::Storage& on, std::string_view table, const std::vector<std::string_view>& cols,
                            const std::vector<std::string_view>& pk, std::span<const storage::Row> rows,
                            ApplyStats& stats, UpsertStaging& staging, uint64_t lost_count) {
  static constexpr std::string_view kStaging = "_qvx_upsert";
  return guardAlloc([&]() -> Res<void> {
    if (!validTableName(table, on.engine())) return fail(Code::SchemaUnusable);
    // A key and some other column: the UPDATE has something to set and a row to find.
    if (rows.size() <= kRowByRow && !pk.empty() && pk.size() < cols.size()) {
      const int64_t start = usMono();
      auto r = upsertRowByRow(on, table, cols, pk, rows);
      stats.upsert += usMono() - start;
      return r;
    }
    auto quoted = core::quotedJoin(cols);
    if (!quoted) return fail(quoted.error());
    auto upsert = core::pgUpsertFromCopySql(table, cols, pk, std::nullopt, kStaging);
    if (!upsert) return fail(upsert.error());
    std::string shape(table);
    shape += '\0';
    shape += *quoted;

    const int64_t start = usMono();
    if (staging.shape != shape || staging.made_at != lost_count) {
      auto create = core::copyTableSql(*quoted, table, kStaging);
      if (!create) return fail(create.error());
      // Forgotten before the attempt, so a failed create leaves no shape to match and the next
      // call creates again. A built shape holds at least the NUL and never equals the empty text.
      staging.shape.clear();
      if (auto r = on.execSimple(*create); !r) return fail(r.error());
      staging.shape = std::move(shape);
      staging.made_at = lost_count;
    }
    if (auto r = on.dkAppend(kStaging, rows); !r) return fail(r.error());
    const int64_t staged = usMono();
    stats.append += staged - start;
    if (auto r = on.execSimple(*upsert); !r) return fail(r.error());
    // Rows left here would be moved again by the next upsert of the same shape, overwriting newer
    // values.
    if (auto r = on.execSimple("DELETE FROM _qvx_upsert"); !r) return fail(r.error());
    stats.upsert += usMono() - staged;
    return {};
  });
}

}  // namespace qv::client

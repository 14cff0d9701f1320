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
      if (fresh) {
        out.push_back(BulkRow{std::move(values), in.insert});
      } else {
        out[at->second].values = std::move(values);
      }
    }
    return out;
  });
}

Res<void> upsertThroughCopy(storage::Storage& on, std::string_view table, const std::vector<std::string_view>& cols,
                            const std::vector<std::string_view>& pk, std::span<const storage::Row> rows,
                            ApplyStats& stats) {
  return guardAlloc([&]() -> Res<void> {
    if (!validTableName(table, on.engine())) return fail(Code::SchemaUnusable);
    auto quoted = core::quotedJoin(cols);
    if (!quoted) return fail(quoted.error());
    auto create = core::copyTableSql(*quoted, table);
    if (!create) return fail(create.error());
    auto upsert = core::pgUpsertFromCopySql(table, cols, pk, std::nullopt);
    if (!upsert) return fail(upsert.error());

    const int64_t start = usMono();
    if (auto r = on.execSimple(*create); !r) return fail(r.error());
    if (auto r = on.dkAppend("_qvx_copy", rows); !r) return fail(r.error());
    const int64_t staged = usMono();
    stats.append += staged - start;
    if (auto r = on.execSimple(*upsert); !r) return fail(r.error());
    if (auto r = on.execSimple("DROP TABLE _qvx_copy"); !r) return fail(r.error());
    stats.upsert += usMono() - staged;
    return {};
  });
}

}  // namespace qv::client

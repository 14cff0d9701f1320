// The host's read-only queries on the replica: one statement with bound
// parameters on the read-only handle, answered as column names and rows.
// A statement passes the lexical check first, then the engine's own judgement
// of the prepared statement; on DuckDB it also runs in a read-only
// transaction, so a SELECT calling a writing function (nextval) fails there.
#include "client/sync_client.h"
#include "client/values.h"
#include "core/classify.h"
#include "core/json_helpers.h"

namespace qv::client {

Res<json::Value> SyncClient::query(std::string_view sql, const json::Value* params) {
  if (!core::isReadOnlySql(sql)) return fail(Code::ReadOnlyQuery);
  return guardAlloc([&]() -> Res<json::Value> {
    auto reads = ro->readsOnly(sql);
    if (!reads) return fail(reads.error());
    if (!*reads) return fail(Code::ReadOnlyQuery);
    std::vector<storage::Value> values;
    if (params != nullptr && params->isArray()) {
      values.reserve(params->asArray().size());
      for (const json::Value& p : params->asArray()) {
        auto v = jsonToStorage(p);
        if (!v) return unexpected(v.error());
        values.push_back(std::move(*v));
      }
    }
    auto result = ro->queryNamedReadOnly(sql, values);
    if (!result) return fail(result.error());
    json::Array columns;
    columns.reserve(result->names.size());
    for (std::string& name : result->names) columns.emplace_back(std::move(name));
    json::Array rows;
    rows.reserve(result->rows.size());
    for (const storage::Row& row : result->rows) {
      json::Array cells;
      cells.reserve(row.size());
      for (const storage::Value& cell : row) {
        auto v = core::storageToJson(cell);
        if (!v) return fail(v.error());
        cells.push_back(std::move(*v));
      }
      rows.emplace_back(std::move(cells));
    }
    json::Object reply;
    reply.append("columns", json::Value(std::move(columns)));
    reply.append("rows", json::Value(std::move(rows)));
    return json::Value(std::move(reply));
  });
}

}  // namespace qv::client

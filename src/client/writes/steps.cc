// Planned steps ({"sql","params"} from the planning core) on the read-write
// storage, the choice between an update and an upsert plan, and the outbox
// table every local write is queued in (with the record of its unsent writes).
#include "client/sql_exec.h"
#include "client/sync_client.h"
#include "client/values.h"
#include "core/row_plans.h"

namespace qv::client {

Res<storage::Rows> SyncClient::stepExec(const json::Value& step) {
  return guardAlloc([&]() -> Res<storage::Rows> {
    std::vector<storage::Value> params;
    if (const json::Value* list = step.find("params"); list != nullptr && list->isArray()) {
      params.reserve(list->asArray().size());
      for (const json::Value& p : list->asArray()) {
        auto v = jsonToStorage(p);
        if (!v) return unexpected(v.error());
        params.push_back(std::move(*v));
      }
    }
    const json::Value* sql = step.find("sql");
    std::string_view text = sql != nullptr && sql->isString() ? std::string_view(sql->asString()) : std::string_view();
    auto rows = st->query(text, params);
    if (!rows) return fail(rows.error());
    return std::move(*rows);
  });
}

Res<json::Value> SyncClient::updateOrUpsert(std::string_view table, const std::vector<std::string>& pk,
                                            std::string_view op, const json::Value& data) {
  return guardAlloc([&]() -> Res<json::Value> {
    core::PkCols keys(pk.begin(), pk.end());
    // DuckDB checks an upsert's rows for conflicts through a hash table it
    // builds for every statement, which costs several times the probe and
    // the plain statement: there every write of a row asks first.
    const bool duckdb = st->engine() == storage::Engine::duckdb;
    if (op == "UPDATE" || duckdb) {
      auto probe = core::planExists(table, keys, data);
      if (!probe) return fail(probe.error());
      // A failing probe counts as a missing row: the upsert then writes it.
      if (*probe) {
        auto found = stepExec(**probe);
        if (found && !found->empty()) {
          auto update = core::planUpdate(table, keys, data);
          if (!update) return fail(update.error());
          if (*update) return std::move(**update);
        } else if (found && duckdb) {
          auto insert = core::planUpsert(table, {}, data);
          if (!insert) return fail(insert.error());
          return std::move(*insert);
        }
      }
    }
    auto upsert = core::planUpsert(table, keys, data);
    if (!upsert) return fail(upsert.error());
    return std::move(*upsert);
  });
}

Res<void> SyncClient::ensureOutbox() {
  if (!outbox_sends.table_ready) {
    if (auto r = execDdl(*st,
                         "CREATE TABLE IF NOT EXISTS _quorvane_outbox (\n"
                         "  msg_id     TEXT PRIMARY KEY,\n"
                         "  subject    TEXT NOT NULL,\n"
                         "  payload    TEXT NOT NULL,\n"
                         "  tbl        TEXT NOT NULL,\n"
                         "  row_id     TEXT NOT NULL,\n"
                         "  before     TEXT,\n"
                         "  created_at INTEGER NOT NULL,\n"
                         "  attempts   INTEGER NOT NULL DEFAULT 0\n"
                         ")");
        !r) {
      return r;
    }
    outbox_sends.table_ready = true;
  }
  // Which queued writes were never sent goes with the outbox.
  return loadUnsent();
}

}  // namespace qv::client

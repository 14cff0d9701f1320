// Dropping a table that was dropped upstream, and the clean-up of its held
// events and queued writes that re-created tables share.
#include "client/schema/cleanup.h"
#include "client/schema/steps.h"
#include "client/sync_client.h"
#include "core/formats.h"
#include "platform/log.h"

namespace qv::client {
namespace {

// The first integer of a one-row count; none when the query failed or gave
// something else.
std::optional<int64_t> countOf(storage::Storage& st, const char* sql, std::string_view table) {
  try {
    const storage::Value param = storage::Value::text(std::string(table));
    auto rows = st.query(sql, std::span<const storage::Value>(&param, 1));
    if (!rows || rows->empty() || rows->front().empty()) return std::nullopt;
    const storage::Value& n = rows->front()[0];
    if (n.tag() != storage::Value::Tag::Integer) return std::nullopt;
    return n.asInt();
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

bool deleteRows(storage::Storage& st, const char* sql, std::string_view table) {
  try {
    const storage::Value param = storage::Value::text(std::string(table));
    return st.query(sql, std::span<const storage::Value>(&param, 1)).has_value();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

void pruneInboxDropped(storage::Storage& st, std::string_view table) {
  auto held = countOf(st, "SELECT count(*) FROM _qvx_inbox WHERE tbl = ?", table);
  if (!held) return;  // no inbox yet: nothing is held
  if (*held > 0) {
    log::warning(log::Scope::Libqv, "{s}: discarding {d} held event(s) \xe2\x80\x94 the table was dropped upstream",
                 {table, *held});
  }
  (void)deleteRows(st, "DELETE FROM _qvx_inbox WHERE tbl = ?", table);
}

void discardOutbox(storage::Storage& st, std::string_view table, std::string_view why) {
  auto queued = countOf(st, "SELECT count(*) FROM _quorvane_outbox WHERE tbl = ?", table);
  if (!queued || *queued == 0) return;
  if (!deleteRows(st, "DELETE FROM _quorvane_outbox WHERE tbl = ?", table)) return;
  log::info(log::Scope::Libqv,
            "{s}: {d} queued write(s) discarded \xe2\x80\x94 the table was {s} \xe2\x80\x94 surface this to the user",
            {table, *queued, why});
}

Res<void> SyncClient::dropLocalTable(std::string_view table) {
  return guardAlloc([&]() -> Res<void> {
    pruneInboxDropped(*st, table);
    discardOutbox(*st, table, "dropped");
    auto drop_view = core::dropViewSql(table);
    if (!drop_view) return fail(drop_view.error());
    if (auto r = execSql(*st, *drop_view); !r) return r;
    {
      // SQLite deletes a table's rows before dropping it, and with foreign
      // keys on that fails on every local child row: the pass would stop
      // here at every sync. The children lose their clauses right after.
      ForeignKeysOff fk_off(*this, *st);
      if (auto r = fk_off.begin(); !r) return r;
      if (auto r = execSql(*st, "DROP TABLE IF EXISTS " + std::string(table) + ";"); !r) return r;
      if (auto r = fk_off.end(); !r) return r;
    }
    states.erase(table);
    log::warning(log::Scope::Libqv, "{s}: dropped locally \xe2\x80\x94 the table was dropped upstream", {table});
    return rebuildChildrenOf(table);
  });
}

// A SQLite table whose foreign key still names the dropped table fails every
// insert, update and delete ("no such table"): its events would be dropped
// and its local writes refused until its next migration. Its descriptor is
// applied again now, which leaves the clause out and keeps the rows.
Res<void> SyncClient::rebuildChildrenOf(std::string_view parent) {
  if (st->engine() != storage::Engine::sqlite) return {};
  return guardAlloc([&]() -> Res<void> {
    const storage::Value param = storage::Value::text(std::string(parent));
    auto rows = st->query(
        "SELECT DISTINCT m.name FROM sqlite_master AS m, pragma_foreign_key_list(m.name) AS f WHERE m.type = 'table' "
        "AND f.\"table\" = ? COLLATE NOCASE",
        std::span<const storage::Value>(&param, 1));
    if (!rows) return fail(rows.error());
    for (const storage::Row& row : *rows) {
      if (row.empty() || row[0].tag() != storage::Value::Tag::Text) continue;
      const std::string child = row[0].bytes();
      const TableState* state = states.find(child);
      if (state == nullptr) continue;  // not followed: nothing of it is applied
      // A copy: applying replaces the state that holds it.
      const json::Value desc = state->descriptor;
      if (auto r = applyDescriptor(child, desc); !r) return r;
    }
    return {};
  });
}

}  // namespace qv::client

// Dropping a table that was dropped upstream, and the clean-up of its held
// events, queued writes and held edits that re-created tables share.
#include <algorithm>

#include "client/schema/cleanup.h"
#include "client/schema/steps.h"
#include "client/sync_client.h"
#include "client/writes/write_helpers.h"
#include "core/formats.h"
#include "core/json_helpers.h"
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

void SyncClient::discardWrites(std::string_view table, std::string_view why) {
  try {
    const storage::Value name = storage::Value::text(std::string(table));
    const std::span<const storage::Value> param(&name, 1);
    // A failed read (no outbox or held-edit table yet) holds nothing.
    const std::vector<storage::Row> none;
    auto queued =
        st->query("SELECT msg_id, payload FROM _quorvane_outbox WHERE tbl = ? ORDER BY created_at, msg_id", param);
    // An edit written again already waits only to keep its "rebased"
    // outcome; its new write is among the queued ones.
    auto edits = st->query(
        "SELECT msg_id, vals, sent_version FROM _qvx_rebase WHERE tbl = ? AND rebased_as IS NULL ORDER BY id", param);
    const std::vector<storage::Row>& queued_rows = queued ? *queued : none;
    const std::vector<storage::Row>& edit_rows = edits ? *edits : none;
    if (queued_rows.empty() && edit_rows.empty()) return;
    const std::string reason = "table_" + std::string(why);
    // Only a write never handed to a publish (or that no stream took) is
    // sure to have no verdict; any other may stand on the server, and waits
    // for its verdict instead of being called lost.
    auto sent = [&](const storage::Row& row) {
      return outbox_sends.unpublished.count(std::string(textOf(row[0]).value_or(""))) == 0;
    };
    const size_t n_sent = static_cast<size_t>(std::count_if(queued_rows.begin(), queued_rows.end(), sent));
    const size_t n_lost = queued_rows.size() - n_sent;
    // The host holding a discarded write's message id learns that it is
    // gone: its "lost" outcome is kept with the delete of its row, and all
    // of the table's go in one transaction or none does.
    auto done = readyOutcomes();
    if (done) {
      done = st->transaction([&](storage::Storage& on) -> Res<void> {
        auto lose = [&](const char* delete_sql, const storage::Value& msg_id, std::string_view version,
                        const json::Value* data) -> Res<void> {
          if (auto r = on.query(delete_sql, std::span(&msg_id, 1)); !r) return fail(r.error());
          return keepOutcome(on, lostText(textOf(msg_id).value_or(""), version, table, data, reason));
        };
        for (const storage::Row& row : queued_rows) {
          auto payload = json::parse(textOf(row[1]).value_or(""));
          const json::Value* p = payload && payload->isObject() ? &*payload : nullptr;
          const std::string_view version = p != nullptr ? core::getStr(*p, "version").value_or("") : "";
          const json::Value* data = p != nullptr ? p->find("data") : nullptr;
          if (!sent(row)) {
            if (auto r = lose("DELETE FROM _quorvane_outbox WHERE msg_id = ?", row[0], version, data); !r) return r;
            continue;
          }
          if (auto r = on.query("DELETE FROM _quorvane_outbox WHERE msg_id = ?", std::span(&row[0], 1)); !r) {
            return fail(r.error());
          }
          if (auto r = keepUnsettled(on, textOf(row[0]).value_or(""), table, version, data, reason); !r) return r;
        }
        for (const storage::Row& row : edit_rows) {
          auto values = json::parse(textOf(row[1]).value_or(""));
          auto r = lose("DELETE FROM _qvx_rebase WHERE msg_id = ?", row[0], textOf(row[2]).value_or(""),
                        values ? &*values : nullptr);
          if (!r) return r;
        }
        return {};
      });
    }
    if (!done) {
      log::warning(log::Scope::Libqv,
                   "{s}: {d} queued write(s) and {d} held edit(s) stay \xe2\x80\x94 their outcomes could not be kept "
                   "({s})",
                   {table, static_cast<uint64_t>(queued_rows.size()), static_cast<uint64_t>(edit_rows.size()),
                    log::Arg::error(done.error().name())});
      return;
    }
    for (const storage::Row& row : queued_rows) {
      auto id = textOf(row[0]);
      if (!id) continue;
      if (sent(row)) {
        unsettled.ids.emplace(*id);
        sent_at.erase(*id);
      } else {
        outbox_sends.unpublished.erase(std::string(*id));
      }
    }
    for (const storage::Row& row : edit_rows) {
      if (auto id = textOf(row[0])) rebase.erase(*id);
    }
    if (n_lost > 0) {
      log::info(
          log::Scope::Libqv,
          "{s}: {d} queued write(s) discarded \xe2\x80\x94 the table was {s} \xe2\x80\x94 surface this to the user",
          {table, static_cast<uint64_t>(n_lost), why});
    }
    if (!edit_rows.empty()) {
      log::info(
          log::Scope::Libqv,
          "{s}: {d} edit(s) held for a rebase discarded \xe2\x80\x94 the table was {s} \xe2\x80\x94 surface this to "
          "the user",
          {table, static_cast<uint64_t>(edit_rows.size()), why});
    }
    if (n_sent > 0) {
      log::info(log::Scope::Libqv,
                "{s}: {d} sent write(s) taken out of the outbox \xe2\x80\x94 the table was {s} \xe2\x80\x94 each "
                "is settled by its verdict",
                {table, static_cast<uint64_t>(n_sent), why});
      // A verdict may stand already: the write's outcome is the server's.
      if (auto r = collectUnsettled(); !r) {
        log::info(log::Scope::Libqv,
                  "{s}: verdicts of sent writes not looked up ({s}) \xe2\x80\x94 settled as they come",
                  {table, log::Arg::error(r.error().name())});
      }
    }
  } catch (const std::bad_alloc&) {
    // Left in place, as a failed transaction leaves them.
  }
}

Res<void> SyncClient::dropLocalTable(std::string_view table) {
  return guardAlloc([&]() -> Res<void> {
    pruneInboxDropped(*st, table);
    forgetRekey(table);
    discardWrites(table, "dropped");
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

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

Res<DiscardedWrites> SyncClient::takeOutWrites(std::string_view table, std::string_view reason,
                                               const WriteFilter& only) {
  return guardAlloc([&]() -> Res<DiscardedWrites> {
    // Unread, every queued write counts as perhaps sent: none is called
    // lost that the server may apply.
    if (auto r = loadUnsent(); !r) {
      log::info(log::Scope::Libqv,
                "{s}: unsent writes not read ({s}) \xe2\x80\x94 each queued write waits for its verdict",
                {table, log::Arg::error(r.error().name())});
    }
    const storage::Value name = storage::Value::text(std::string(table));
    const std::span<const storage::Value> param(&name, 1);
    // A queued write or an edit, with what its outcome names.
    struct Taken {
      storage::Value msg_id;
      std::string version;
      std::optional<json::Value> data;
      bool sent = false;
    };
    std::vector<Taken> writes, edits;
    auto take = [&](std::vector<Taken>& into, storage::Row& row, std::string version, const json::Value* data,
                    const json::Value* key, const storage::Value& before, bool sent) {
      if (only && !only(data, key, before)) return;
      into.push_back(Taken{std::move(row[0]), std::move(version),
                           data != nullptr ? std::optional<json::Value>(*data) : std::nullopt, sent});
    };
    // A failed read (no outbox or held-edit table yet) holds nothing.
    if (auto rows = st->query(
            "SELECT msg_id, payload, before FROM _quorvane_outbox WHERE tbl = ? ORDER BY created_at, msg_id", param)) {
      for (storage::Row& row : *rows) {
        auto payload = json::parse(textOf(row[1]).value_or(""));
        const json::Value* p = payload && payload->isObject() ? &*payload : nullptr;
        const bool sent = outbox_sends.unpublished.count(std::string(textOf(row[0]).value_or(""))) == 0;
        take(writes, row, std::string(p != nullptr ? core::getStr(*p, "version").value_or("") : ""),
             p != nullptr ? p->find("data") : nullptr, p != nullptr ? p->find("key") : nullptr, row[2], sent);
      }
    }
    // An edit written again already waits only to keep its "rebased"
    // outcome; its new write is among the queued ones.
    if (auto rows = st->query(
            "SELECT msg_id, vals, sent_version, row_key, before_row FROM _qvx_rebase WHERE tbl = ? AND rebased_as IS "
            "NULL ORDER BY id",
            param)) {
      for (storage::Row& row : *rows) {
        auto values = json::parse(textOf(row[1]).value_or(""));
        auto key = json::parse(textOf(row[3]).value_or(""));
        take(edits, row, std::string(textOf(row[2]).value_or("")), values ? &*values : nullptr, key ? &*key : nullptr,
             row[4], false);
      }
    }
    DiscardedWrites n;
    if (writes.empty() && edits.empty()) return n;
    // The host holding a discarded write's message id learns what became
    // of it: a write never handed to a publish (or that no stream took) and
    // a held edit are sure to have no verdict, and are lost; any other may
    // stand on the server and waits for its verdict instead, never to be
    // sent again. The outcome or the waiting entry is kept with the delete
    // of its row, and all of the table's go in one transaction or none does.
    if (auto r = readyOutcomes(); !r) return unexpected(r.error());
    const int64_t now = wall_ms();
    auto done = st->transaction([&](storage::Storage& on) -> Res<void> {
      auto lose = [&](const char* delete_sql, const Taken& w) -> Res<void> {
        if (auto r = on.query(delete_sql, std::span(&w.msg_id, 1)); !r) return fail(r.error());
        const std::string_view id = textOf(w.msg_id).value_or("");
        if (auto r = forgetUnsent(on, id); !r) return r;
        return keepOutcome(on, lostText(id, w.version, table, w.data ? &*w.data : nullptr, reason));
      };
      for (const Taken& w : writes) {
        if (!w.sent) {
          if (auto r = lose("DELETE FROM _quorvane_outbox WHERE msg_id = ?", w); !r) return r;
          continue;
        }
        if (auto r = on.query("DELETE FROM _quorvane_outbox WHERE msg_id = ?", std::span(&w.msg_id, 1)); !r) {
          return fail(r.error());
        }
        auto r = keepUnsettled(on, textOf(w.msg_id).value_or(""), table, w.version, w.data ? &*w.data : nullptr, reason,
                               now);
        if (!r) return r;
      }
      for (const Taken& e : edits) {
        if (auto r = lose("DELETE FROM _qvx_rebase WHERE msg_id = ?", e); !r) return r;
      }
      return {};
    });
    if (!done) return unexpected(done.error());
    for (const Taken& w : writes) {
      auto id = textOf(w.msg_id);
      if (!id) continue;
      if (w.sent) {
        noteUnsettled(*id, now);
        // A verdict may stand already: the write's outcome is the server's.
        stored_lookups.add(std::string(*id));
        sent_at.erase(*id);
        ++n.waiting;
      } else {
        outbox_sends.unpublished.erase(std::string(*id));
        ++n.lost;
      }
    }
    for (const Taken& e : edits) {
      if (auto id = textOf(e.msg_id)) rebase.erase(*id);
    }
    n.edits = edits.size();
    return n;
  });
}

void SyncClient::discardWrites(std::string_view table, std::string_view why) {
  try {
    auto n = takeOutWrites(table, "table_" + std::string(why));
    if (!n) {
      log::warning(log::Scope::Libqv,
                   "{s}: its queued writes and held edits stay \xe2\x80\x94 their outcomes could not be kept ({s})",
                   {table, log::Arg::error(n.error().name())});
      return;
    }
    if (n->lost > 0) {
      log::info(
          log::Scope::Libqv,
          "{s}: {d} queued write(s) discarded \xe2\x80\x94 the table was {s} \xe2\x80\x94 surface this to the user",
          {table, n->lost, why});
    }
    if (n->edits > 0) {
      log::info(
          log::Scope::Libqv,
          "{s}: {d} edit(s) held for a rebase discarded \xe2\x80\x94 the table was {s} \xe2\x80\x94 surface this to "
          "the user",
          {table, n->edits, why});
    }
    if (n->waiting > 0) {
      log::info(log::Scope::Libqv,
                "{s}: {d} sent write(s) taken out of the outbox \xe2\x80\x94 the table was {s} \xe2\x80\x94 each "
                "is settled by its verdict",
                {table, n->waiting, why});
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

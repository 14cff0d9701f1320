// Held events: rows of _qvx_inbox for events that could not land yet,
// replayed in id order in up to 16 passes.
//
// Order of a row: while an event waits, later events of the same row wait
// behind it (applyEvent holds live ones with BehindHeld; a pass leaves a row
// held while an earlier row of the same key stays held), so a replay never
// writes older values over newer ones. Deletes never wait: they land and
// discard the older held events of their row.
//
// A pass runs in one transaction with a savepoint per row on SQLite and
// PostgreSQL; DuckDB has no savepoints, so there each statement commits on
// its own.
#include <optional>

#include "client/apply/apply_internal.h"
#include "client/apply/envelope.h"
#include "client/apply/savepoint.h"
#include "client/sync_client.h"
#include "core/json_helpers.h"
#include "platform/log.h"

namespace qv::client {
namespace {

constexpr int kMaxPasses = 16;

struct HeldRow {
  int64_t id = 0;
  std::string table;
  std::optional<json::Value> ev;  // none: unreadable
};

// Runs a statement on one held row; its outcome is not looked at (a failed
// DELETE leaves the row for the next pass).
void onRow(storage::Storage& st, const char* sql, int64_t id) {
  const storage::Value param = storage::Value::integer(id);
  (void)st.query(sql, std::span<const storage::Value>(&param, 1));
}

constexpr const char* kDeleteRow = "DELETE FROM _qvx_inbox WHERE id = ?";
constexpr const char* kBumpRow = "UPDATE _qvx_inbox SET attempts = attempts + 1 WHERE id = ?";

}  // namespace

Res<void> SyncClient::holdEvent(std::string_view table, const json::Value& ev, std::string_view reason) {
  return guardAlloc([&]() -> Res<void> {
    auto text = core::valueToString(ev);
    if (!text) return fail(text.error());
    storage::Value params[] = {storage::Value::text(std::string(table)), storage::Value::integer(eventLsn(ev)),
                               storage::Value::text(std::move(*text)), storage::Value::text(std::string(reason)),
                               storage::Value::integer(core::msNow())};
    if (auto r = st->query("INSERT INTO _qvx_inbox (tbl, lsn, ev, reason, held_at) VALUES (?, ?, ?, ?, ?)", params);
        !r) {
      return fail(r.error());
    }
    if (const TableState* state = states.find(table)) held.add(table, heldKeys(state->pk, ev));
    return {};
  });
}

Res<HeldPass> SyncClient::retryHeldPass(std::vector<std::string>* changed) {
  return guardAlloc([&]() -> Res<HeldPass> {
    auto holds = ledger.inboxHolds(*st);
    if (!holds) return fail(holds.error());
    if (!*holds) {
      held.rebuild({}, states);
      return HeldPass{};
    }
    auto rows = st->query("SELECT id, tbl, ev FROM _qvx_inbox ORDER BY id");
    if (!rows) return fail(rows.error());
    HeldPass pass;
    pass.seen = rows->size();
    std::vector<HeldRow> list;
    list.reserve(rows->size());
    for (storage::Row& r : *rows) {
      HeldRow row;
      row.id = r.size() > 0 ? r[0].asInt() : 0;
      if (r.size() > 1) row.table = std::move(r[1].bytes());
      if (r.size() > 2) {
        if (auto ev = json::parse(r[2].bytes(), kHeldEventDepth)) row.ev = std::move(*ev);
      }
      list.push_back(std::move(row));
    }
    rows->clear();

    // Every pass reads all held rows: the index starts again from them.
    std::vector<HeldIndex::Row> index_rows;
    index_rows.reserve(list.size());
    for (const HeldRow& row : list) index_rows.push_back({row.table, row.ev ? &*row.ev : nullptr});
    held.rebuild(index_rows, states);
    if (list.empty()) return pass;

    const bool savepoints = st->engine() != storage::Engine::duckdb;
    // Keys of rows left held in this pass, per table: later rows of the same
    // key stay behind them.
    storage::SqlMap<std::vector<std::string>> waiting;
    auto waits = [&](const std::string& table, const std::vector<std::string>& keys) {
      auto w = waiting.find(table);
      if (w == waiting.end()) return false;
      return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) {
        return std::find(w->second.begin(), w->second.end(), k) != w->second.end();
      });
    };
    auto wait = [&](const std::string& table, const std::vector<std::string>& keys) {
      auto& w = waiting[table];
      w.insert(w.end(), keys.begin(), keys.end());
    };

    auto replay = [&](storage::Storage& on) -> Res<void> {
      for (const HeldRow& row : list) {
        if (!row.ev) {
          onRow(on, kDeleteRow, row.id);
          ++pass.dropped;
          continue;
        }
        const TableState* state = states.find(row.table);
        const std::vector<std::string> keys =
            state != nullptr ? heldKeys(state->pk, *row.ev) : std::vector<std::string>();
        if (waits(row.table, keys)) {
          onRow(on, kBumpRow, row.id);
          wait(row.table, keys);
          continue;
        }
        EventSavepoint savepoint(on, held, savepoints);
        if (auto r = savepoint.open(); !r) return r;
        auto applied = applyEvent(row.table, *row.ev, "", 0, row.id);
        // The database failed, not the event: the row stays for a later pass.
        if (!applied && storageFailure(applied.error(), on)) return unexpected(applied.error());
        if (!applied) savepoint.rollback();
        const bool keep = !applied && holdReason(applied.error()) != nullptr;
        if (!applied && !keep) {
          log::warning(log::Scope::Libqv, "DROPPED held event on {s}: {s}", {row.table, applied.error().name()});
        }
        onRow(on, keep ? kBumpRow : kDeleteRow, row.id);
        if (!savepoint.release() || keep) {
          wait(row.table, keys);
          continue;
        }
        held.remove(row.table, keys);
        if (applied) {
          ++pass.applied;
          noteChanged(changed, row.table);
        } else {
          ++pass.dropped;
        }
      }
      return {};
    };

    if (savepoints) {
      if (auto r = st->transaction(replay); !r) {
        held.invalidate();
        return unexpected(r.error());
      }
    } else if (auto r = replay(*st); !r) {
      held.invalidate();
      return unexpected(r.error());
    }
    held.settle();
    return pass;
  });
}

void SyncClient::retryHeld(std::vector<std::string>* changed) {
  uint64_t applied = 0;
  uint64_t dropped = 0;
  uint64_t first = 0;
  int passes = 0;
  while (passes < kMaxPasses) {
    auto pass = retryHeldPass(changed);
    if (!pass) return;
    if (++passes == 1) first = pass->seen;
    applied += pass->applied;
    dropped += pass->dropped;
    if (pass->applied == 0 || pass->applied + pass->dropped == pass->seen) break;
  }
  if (applied == 0 && dropped == 0) return;
  const uint64_t settled = applied + dropped;
  log::warning(log::Scope::Libqv,
               "fk held: {d}, applied on retry: {d}, dropped: {d}, still waiting: {d} ({d} pass(es))",
               {first, applied, dropped, first > settled ? first - settled : uint64_t{0}, passes});
}

}  // namespace qv::client

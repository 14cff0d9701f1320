// Creation of the bookkeeping tables and the one-time conversion of the old
// generations table, keyed by table alone, to the (table, tenant) key.
#include "client/bookkeeping.h"

#include "client/sql_exec.h"
#include "client/sync_client.h"
#include "platform/log.h"

namespace qv::client {

Res<void> ensureInbox(storage::Storage& st) {
  if (auto r = execDdl(st,
                       "CREATE TABLE IF NOT EXISTS _qvx_inbox (id INTEGER PRIMARY KEY AUTOINCREMENT, tbl TEXT NOT "
                       "NULL, lsn INTEGER NOT NULL, ev TEXT NOT NULL, reason TEXT NOT NULL, held_at INTEGER NOT NULL, "
                       "attempts INTEGER NOT NULL DEFAULT 0)");
      !r) {
    return r;
  }
  return execDdl(st, "CREATE INDEX IF NOT EXISTS _qvx_inbox_tbl ON _qvx_inbox (tbl, lsn)");
}

Res<void> ensureShape(storage::Storage& st) {
  return execDdl(st,
                 "CREATE TABLE IF NOT EXISTS _qvx_shape (tbl TEXT PRIMARY KEY, key_shape TEXT NOT NULL, type_shape "
                 "TEXT NOT NULL)");
}

Res<void> ensureOutcomes(storage::Storage& st) {
  return execDdl(
      st, "CREATE TABLE IF NOT EXISTS _qvx_outcomes (id INTEGER PRIMARY KEY AUTOINCREMENT, outcome TEXT NOT NULL)");
}

Res<void> ensureRebase(storage::Storage& st) {
  return execDdl(st,
                 "CREATE TABLE IF NOT EXISTS _qvx_rebase (id INTEGER PRIMARY KEY AUTOINCREMENT, msg_id TEXT NOT NULL, "
                 "tbl TEXT NOT NULL, row_key TEXT NOT NULL, vals TEXT NOT NULL, before_row TEXT, version TEXT NOT "
                 "NULL, sent_version TEXT NOT NULL, rebased_as TEXT)");
}

Res<void> ensureUnsettled(storage::Storage& st) {
  if (auto r = execDdl(st,
                       "CREATE TABLE IF NOT EXISTS _qvx_unsettled (msg_id TEXT PRIMARY KEY, tbl TEXT NOT NULL, version "
                       "TEXT NOT NULL, cols TEXT NOT NULL, reason TEXT NOT NULL)");
      !r) {
    return r;
  }
  // Fails once the column exists: ignored.
  (void)execDdl(st, "ALTER TABLE _qvx_unsettled ADD COLUMN parked_at INTEGER");
  return {};
}

Res<void> ensureUnsent(storage::Storage& st) {
  return execDdl(st, "CREATE TABLE IF NOT EXISTS _qvx_unsent (msg_id TEXT PRIMARY KEY)");
}

Res<void> ensureTenants(storage::Storage& st) {
  return execDdl(st, "CREATE TABLE IF NOT EXISTS _qvx_tenants (tenant TEXT PRIMARY KEY)");
}

Res<void> ensureRekeyed(storage::Storage& st) {
  if (auto r =
          execDdl(st,
                  "CREATE TABLE IF NOT EXISTS _qvx_rekeyed (tbl TEXT NOT NULL, stream TEXT NOT NULL, mark INTEGER, "
                  "PRIMARY KEY (tbl, stream))");
      !r) {
    return r;
  }
  return execDdl(st,
                 "CREATE TABLE IF NOT EXISTS _qvx_rekeyed_events (id INTEGER PRIMARY KEY AUTOINCREMENT, tbl TEXT NOT "
                 "NULL, stream TEXT NOT NULL, seq INTEGER NOT NULL, ev TEXT NOT NULL)");
}

Res<void> SyncClient::ensureBookkeeping() {
  if (auto r = execDdl(*st,
                       "CREATE TABLE IF NOT EXISTS _qvx_stream_seq (stream TEXT PRIMARY KEY, last_seq INTEGER NOT "
                       "NULL)");
      !r) {
    return r;
  }
  // Fails on every pass after the first (the column exists): ignored.
  (void)execDdl(*st, "ALTER TABLE _qvx_stream_seq ADD COLUMN created TEXT");
  if (auto r = ensureInbox(*st); !r) return r;
  if (auto r = ensureGenerations(); !r) return r;
  if (auto r = ensureShape(*st); !r) return r;
  if (auto r = loadRekeyWaits(); !r) return r;
  if (auto r = readyOutcomes(); !r) return r;
  // After the descriptors: a held edit is judged against its table's state.
  return loadRebase();
}

namespace {

// The (table, tenant) form, then its later columns; each ALTER fails once its
// column exists, and is ignored.
Res<void> createGenerations(storage::Storage& st) {
  if (auto r = execDdl(st,
                       "CREATE TABLE IF NOT EXISTS _qvx_generations (tbl TEXT NOT NULL, tenant TEXT NOT NULL DEFAULT "
                       "'', watermark TEXT, cutoff_lsn INTEGER, seed_epoch INTEGER NOT NULL DEFAULT 0, PRIMARY KEY "
                       "(tbl, tenant))");
      !r) {
    return r;
  }
  for (const char* alter : {"ALTER TABLE _qvx_generations ADD COLUMN anchor_stream TEXT",
                            "ALTER TABLE _qvx_generations ADD COLUMN anchor_seq INTEGER",
                            "ALTER TABLE _qvx_generations ADD COLUMN shared_seq INTEGER"}) {
    (void)execDdl(st, alter);
  }
  return {};
}

}  // namespace

Res<void> SyncClient::ensureGenerations() {
  return guardAlloc([&]() -> Res<void> {
    // An old table exists when its columns can be listed; PostgreSQL has no
    // pragma_table_info, so no conversion ever runs there.
    bool has_epoch = false;
    if (auto cols = st->query("SELECT name FROM pragma_table_info('_qvx_generations')"); cols && !cols->empty()) {
      bool keyed = false;
      for (const storage::Row& row : *cols) {
        keyed = keyed || (!row.empty() && row[0].eqlText("tenant"));
        has_epoch = has_epoch || (!row.empty() && row[0].eqlText("seed_epoch"));
      }
      if (!keyed) {
        // Outside the conversion's transaction: DuckDB cannot add a NOT NULL
        // column (the copy then reads 0), and there its failure would abort
        // the transaction.
        if (!has_epoch) {
          has_epoch =
              execDdl(*st, "ALTER TABLE _qvx_generations ADD COLUMN seed_epoch INTEGER NOT NULL DEFAULT 0").has_value();
        }
        return convertGenerations(has_epoch);
      }
    }
    return createGenerations(*st);
  });
}

// The old table, keyed by table alone, becomes the (table, tenant) form in
// one transaction: a failure part-way leaves it as it was, watermarks and
// all, for the next pass to convert.
Res<void> SyncClient::convertGenerations(bool has_epoch) {
  size_t carried = 0;
  auto converted = st->transaction([&](storage::Storage& on) -> Res<void> {
    if (auto r = execDdl(on, "ALTER TABLE _qvx_generations RENAME TO _qvx_generations_v1"); !r) return r;
    if (auto r = createGenerations(on); !r) return r;
    auto rows = on.query(has_epoch ? "SELECT tbl, watermark, cutoff_lsn, seed_epoch FROM _qvx_generations_v1"
                                   : "SELECT tbl, watermark, cutoff_lsn, 0 FROM _qvx_generations_v1");
    if (!rows) return fail(rows.error());
    carried = rows->size();
    for (storage::Row& row : *rows) {
      if (row.size() < 4 || row[0].tag() != storage::Value::Tag::Text) continue;
      const TableState* state = states.find(row[0].bytes());
      if (state == nullptr) continue;
      std::string chosen;
      if (!state->tenant_col) {
        chosen = open_tenant;
      } else if (tenants.size() == 1) {
        chosen = tenants[0];
      } else {
        continue;
      }
      storage::Value params[] = {row[0], storage::Value::text(std::move(chosen)), row[1], row[2], row[3]};
      if (auto r = on.query(
              "INSERT OR REPLACE INTO _qvx_generations (tbl, tenant, watermark, cutoff_lsn, seed_epoch) VALUES (?, ?, "
              "?, ?, ?)",
              params);
          !r) {
        return fail(r.error());
      }
    }
    if (auto r = on.query("DROP TABLE _qvx_generations_v1"); !r) return fail(r.error());
    return {};
  });
  if (!converted) return converted;
  log::info(log::Scope::Libqv,
            "_qvx_generations: keyed by (table, tenant) now \xe2\x80\x94 {d} watermark(s) carried over", {carried});
  return {};
}

}  // namespace qv::client

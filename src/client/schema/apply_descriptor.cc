// Applying one table's descriptor: migrate the local table, reset what the
// migration result asks for, compare seed epochs, and build or refresh the
// table's state. Not a transaction: an error part-way leaves the earlier
// steps done, and the next application repeats them.
#include "client/names.h"
#include "client/schema/cleanup.h"
#include "client/schema/descriptor.h"
#include "client/sync_client.h"
#include "core/json_helpers.h"
#include "platform/log.h"

namespace qv::client {
namespace {

// Returns an owned copy, so the table state doesn't depend on the descriptor's memory. When getStr
// finds nothing the result is none, which the state reads as "no such column".
std::optional<std::string> optStr(const json::Value& desc, std::string_view key) {
  auto s = core::getStr(desc, key);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

// Compares by position, so the same vector columns in another order count as a change.
bool sameVecCols(const std::vector<VecCol>& a, const std::vector<VecCol>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].bits != b[i].bits || a[i].kind != b[i].kind) return false;
  }
  return true;
}

// Every field the descriptor decides (routes follow from tenant_col).
bool sameDerived(const TableState& a, const TableState& b) {
  // The lists compare in order: a key (a, b) differs from (b, a). seed_epoch and descriptor are
  // left out, because applyDescriptor copies those two into the existing state before it asks.
  return a.pk == b.pk && a.cols == b.cols && a.version_col == b.version_col && a.tenant_col == b.tenant_col &&
         a.tombstone_col == b.tombstone_col && a.array_cols == b.array_cols && a.geom_cols == b.geom_cols &&
         sameVecCols(a.vec_cols, b.vec_cols);
}

// Streams that gained or lost a reader of the table.
std::vector<std::string> movedStreams(const TableState* before, const TableState& after) {
  std::vector<std::string> out;
  // The shared route may already be among the routes. It is added only when absent, so that no
  // stream is reported twice.
  auto streamsOf = [](const TableState& s) {
    std::vector<std::string> all = s.routes;
    if (s.shared_route && !core::contains(all, *s.shared_route)) all.push_back(*s.shared_route);
    return all;
  };
  const std::vector<std::string> now = streamsOf(after);
  // A table without an earlier state has no old streams, so everything it reads now counts as
  // gained.
  const std::vector<std::string> was = before != nullptr ? streamsOf(*before) : std::vector<std::string>();
  for (const std::string& s : now) {
    if (!core::contains(was, s)) out.push_back(s);
  }
  // Gained streams come first, then lost ones: from {A, B} to {B, C} the result is C, A, and B is
  // left out because its reader stays.
  for (const std::string& s : was) {
    if (!core::contains(now, s)) out.push_back(s);
  }
  return out;
}

}  // namespace

Res<void> SyncClient::applyDescriptor(std::string_view table, const json::Value& desc) {
  return guardAlloc([&]() -> Res<void> {
    // The names are checked before migrateTable gets to work with them. An unusable name is logged
    // and answered as success, with the local table and its state left alone.
    if (auto problem = descriptorNameProblem(table, desc, st->engine())) {
      log::warning(log::Scope::Libqv, "{s}: schema unusable ({s}) \xe2\x80\x94 skipped",
                   {printableName(table), printableName(*problem)});
      return {};
    }
    auto migrated = migrateTable(*st, table, desc);
    // Only this migration error is absorbed here; others go back to the caller. The local table is
    // dropped only if "dropped" is the boolean true; a missing member or another type leaves the
    // table in place.
    if (!migrated && migrated.error() == Code::SchemaUnusable) {
      auto suspended = core::getStr(desc, "suspended");
      log::warning(log::Scope::Libqv, "{s}: schema unusable ({s}) \xe2\x80\x94 skipped",
                   {table, suspended ? printableName(*suspended) : std::string("no columns")});
      const json::Value* dropped = desc.find("dropped");
      if (dropped != nullptr && dropped->isBool() && dropped->asBool()) return dropLocalTable(table);
      return {};
    }
    if (!migrated) return unexpected(migrated.error());
    const Migration m = *migrated;
    // Runs before the epoch comparison and loadAnchors, since both read _qvx_generations: rows
    // deleted here for a re-keyed or emptied table must not be taken as a valid watermark further
    // down.
    if (auto r = afterMigration(table, m); !r) return r;

    // The state the descriptor asks for.
    TableState want;
    want.pk = jsonStrList(desc.find("pk_columns"));
    // Without a usable column list cols stays empty, and ingest then answers SchemaBehind for an
    // answer that names columns.
    if (auto list = descriptorColumns(desc, st->engine())) want.cols = columnNames(list->array());
    want.version_col = optStr(desc, "version_column");
    want.tenant_col = optStr(desc, "tenant_column");
    want.tombstone_col = optStr(desc, "tombstone_column");
    DerivedColumns derived = derivedColumns(desc);
    want.array_cols = std::move(derived.array_cols);
    want.geom_cols = std::move(derived.geom_cols);
    want.vec_cols = std::move(derived.vec_cols);
    // A descriptor without an epoch counts as epoch 0, which is not above a stored 0 and so asks
    // for no new seed.
    want.seed_epoch = core::getInt(desc, "seed_epoch").value_or(0);
    want.descriptor = desc;

    if (TableState* have = states.find(table)) {
      // Refreshed before the early return below, because sameDerived ignores these two fields and
      // the state would otherwise keep the old ones.
      have->seed_epoch = want.seed_epoch;
      have->descriptor = want.descriptor;
      if (auto r = reseedIfEpochMoved(table, want.seed_epoch); !r) return r;
      // Any field that changed (a tombstone or tenant column, an array or
      // vector type under the same name) takes effect now, not at a restart.
      if (m == Migration::unchanged && sameDerived(*have, want)) return {};
    }
    // Returns before a state is stored, so a table not known until now stays unknown, and ingest
    // answers UnknownTable for it.
    if (want.tenant_col && tenant_missing) {
      log::info(
          log::Scope::Libqv,
          "{s}: tenant-scoped and '{s}' has no tenant \xe2\x80\x94 not followed (the local rows stay as they are)",
          {table, printableName(opts.principal)});
      return {};
    }
    // An on-demand table keeps an empty route list; its rows arrive as query answers. The shared
    // route below is set for it all the same when it has a tenant column.
    if (!follows(opts.ondemand, table)) {
      auto routes = routesFor(want.tenant_col.has_value());
      if (!routes) return unexpected(routes.error());
      want.routes = std::move(*routes);
    }
    if (want.tenant_col) want.shared_route = cdc_public;

    if (TableState* have = states.find(table)) {
      // Must be worked out before the assignment below, which overwrites the old routes and
      // empties want.
      const std::vector<std::string> moved = movedStreams(have, want);
      // The bulk apply's column order is learnt from the table as it was; a
      // table that changed must be read again.
      if (m == Migration::unchanged) want.dk_order = std::move(have->dk_order);
      // Carried over because want starts without anchors and loadAnchors runs only for a table
      // that is new to the states.
      want.anchors = std::move(have->anchors);
      *have = std::move(want);
      if (!moved.empty()) routesChanged(moved);
      return {};
    }
    const std::vector<std::string> moved = movedStreams(nullptr, want);
    // The state has to be stored before loadAnchors, which looks it up by name and does nothing
    // when it is absent.
    states.put(table, std::move(want));
    if (auto r = loadAnchors(table); !r) return r;
    reseed_pending = true;
    if (!moved.empty()) routesChanged(moved);
    return {};
  });
}

// Splits the migration results in two: those that keep the seed watermark return early, while
// created, rekeyed and emptied fall out of the switch to drop the watermark and the held events.
Res<void> SyncClient::afterMigration(std::string_view table, Migration m) {
  switch (m) {
    case Migration::unchanged:
      return {};
    case Migration::altered:
    case Migration::rebuilt:
      log::info(log::Scope::Libqv, "{s}: {s}", {table, migrationName(m)});
      return {};
    case Migration::created:
    case Migration::rekeyed:
    case Migration::emptied:
      break;
  }
  // On a first start the table does not exist yet: nothing to drop.
  const storage::Value param = storage::Value::text(std::string(table));
  (void)st->query("DELETE FROM _qvx_generations WHERE tbl = ?", std::span<const storage::Value>(&param, 1));
  pruneInboxDropped(*st, table);
  // A table just created keeps its queued writes; for rekeyed and emptied they are discarded under
  // the migration's name.
  if (m != Migration::created) discardWrites(table, migrationName(m));
  // Only a followed table sets reseed_pending, as no chain seed will fill an on-demand one.
  if (follows(opts.ondemand, table)) {
    log::info(log::Scope::Libqv, "{s}: {s} \xe2\x80\x94 on demand, so no chain seed; rows arrive as query answers",
              {table, migrationName(m)});
  } else {
    reseed_pending = true;
    log::warning(log::Scope::Libqv, "{s}: {s} \xe2\x80\x94 watermark dropped, re-seeding from a fresh full",
                 {table, migrationName(m)});
  }
  return {};
}

Res<void> SyncClient::reseedIfEpochMoved(std::string_view table, int64_t epoch) {
  return guardAlloc([&]() -> Res<void> {
    const storage::Value param = storage::Value::text(std::string(table));
    const std::span<const storage::Value> params(&param, 1);
    // The lowest stored epoch decides, so one lagging row is enough: with rows at 3 and 5 and a
    // descriptor at 5, stored is 3 and all of the table's rows are deleted.
    auto rows = st->query("SELECT seed_epoch FROM _qvx_generations WHERE tbl = ? ORDER BY seed_epoch LIMIT 1", params);
    if (!rows) return {};  // no generations table yet: nothing to compare
    // No watermark at all: there is nothing to compare or delete, but the table still needs a
    // seed.
    if (rows->empty()) {
      reseed_pending = true;
      return {};
    }
    const storage::Row& row = rows->front();
    // A stored epoch that is not an integer, null included, counts as 0.
    const int64_t stored = !row.empty() && row[0].tag() == storage::Value::Tag::Integer ? row[0].asInt() : 0;
    if (stored < epoch) {
      // Unlike in afterMigration, a failed delete is returned. The old epoch is then still stored,
      // so the next application finds it behind again and retries.
      if (auto r = st->query("DELETE FROM _qvx_generations WHERE tbl = ?", params); !r) return fail(r.error());
      log::warning(log::Scope::Libqv,
                   "{s}: seed epoch {d} -> {d} (quorvane_reseed) \xe2\x80\x94 watermark dropped, re-seeding from a "
                   "fresh full",
                   {table, stored, epoch});
      reseed_pending = true;
    } else if (stored > epoch) {
      log::info(log::Scope::Libqv,
                "{s}: descriptor carries seed epoch {d}, the replica was seeded under {d} \xe2\x80\x94 nothing to do",
                {table, epoch, stored});
    }
    return {};
  });
}

// Rebuilds the in-memory anchors of a newly stored state from the rows that earlier seeds left in
// _qvx_generations.
Res<void> SyncClient::loadAnchors(std::string_view table) {
  return guardAlloc([&]() -> Res<void> {
    TableState* state = states.find(table);
    if (state == nullptr) return {};
    const storage::Value param = storage::Value::text(std::string(table));
    // The condition anchor_seq > 0 also keeps the casts to uint64_t below from wrapping a negative
    // number.
    auto rows = st->query(
        "SELECT anchor_stream, anchor_seq, cutoff_lsn FROM _qvx_generations WHERE tbl = ? AND anchor_seq IS NOT NULL "
        "AND anchor_seq > 0",
        std::span<const storage::Value>(&param, 1));
    if (!rows) return {};  // no generations table yet: the state starts with no anchors
    using Tag = storage::Value::Tag;
    for (const storage::Row& row : *rows) {
      if (row.size() < 3 || row[0].tag() != Tag::Text || row[1].tag() != Tag::Integer) continue;
      const int64_t seq = row[1].asInt();
      const int64_t lsn = row[2].tag() == Tag::Integer ? row[2].asInt() : 0;
      // Looked up afresh for each row, since push_back may move the anchors and leave an older
      // pointer dangling.
      SeedAnchor* same = nullptr;
      for (SeedAnchor& a : state->anchors) {
        if (a.stream == row[0].bytes()) same = &a;
      }
      // One anchor per stream, at its highest sequence; a tie keeps the first.
      if (same == nullptr) {
        // Rows (S, 5), (S, 9), (S, 9) leave one anchor for S at 9, with the lsn of the first row
        // holding 9. A null cutoff_lsn is kept as 0.
        state->anchors.push_back(SeedAnchor{row[0].bytes(), static_cast<uint64_t>(seq), lsn});
      } else if (static_cast<int64_t>(same->seq) < seq) {
        same->seq = static_cast<uint64_t>(seq);
        same->lsn = lsn;
      }
    }
    return {};
  });
}

}  // namespace qv::client

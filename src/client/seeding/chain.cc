// Applying a generation chain: the manifest, the gates that make a chain
// wait (no chain yet, an older re-seed epoch, a full behind the replica, a
// cut the stream no longer covers), the plan's steps, then the cut: the seed
// anchor, the version floor, the _qvx_generations row and the held events the
// seed covers. A chain that waits is logged and counts as success.
#include "client/seeding/chain.h"

#include <algorithm>

#include "client/apply/envelope.h"
#include "client/names.h"
#include "client/seeding/step_apply.h"
#include "client/switches.h"
#include "client/sync_client.h"
#include "core/json_helpers.h"
#include "core/seeding.h"
#include "core/versions.h"
#include "nats/connection.h"
#include "platform/log.h"

namespace qv::client {
namespace seeding {

Manifest readManifest(const json::Value& manifest) {
  auto text = [&](std::string_view key) { return std::string(core::getStr(manifest, key).value_or("")); };
  auto optText = [&](std::string_view key) -> std::optional<std::string> {
    if (auto v = core::getStr(manifest, key)) return std::string(*v);
    return std::nullopt;
  };
  Manifest m;
  m.gen = core::getInt(manifest, "gen").value_or(0);
  m.seed_epoch = core::getInt(manifest, "seed_epoch").value_or(0);
  m.cdc_stream = text("cdc_stream");
  m.cutoff_seq = core::getInt(manifest, "cutoff_seq");
  m.cdc_stream_created = text("cdc_stream_created");
  m.shared_cdc_stream = text("shared_cdc_stream");
  m.shared_cutoff_seq = core::getInt(manifest, "shared_cutoff_seq");
  if (m.shared_cutoff_seq && *m.shared_cutoff_seq < 0) m.shared_cutoff_seq.reset();
  m.shared_cdc_stream_created = text("shared_cdc_stream_created");
  m.cutoff_lsn = optText("cutoff_lsn");
  m.cutoff_version = optText("cutoff_version");
  m.version_column = optText("version_column");
  return m;
}

namespace {

// Whether a held event belongs to the chain's tenant: its data names that
// tenant, or, for the open tenant's chain, names none. An unreadable event
// belongs to no chain; the replay drops it.
bool ofChainTenant(std::string_view ev_text, std::string_view column, const SeededEvents& seeded) {
  auto ev = json::parse(ev_text, kHeldEventDepth);
  if (!ev) return false;
  const json::Value* data = ev->find("data");
  const json::Value* v = data != nullptr && data->isObject() ? data->find(column) : nullptr;
  if (v == nullptr || !v->isString()) return seeded.open_tenant;
  return v->asString() == seeded.tenant;
}

}  // namespace

Res<void> pruneInboxSeeded(storage::Storage& st, const SeededEvents& seeded) {
  return guardAlloc([&]() -> Res<void> {
    const storage::Value params[] = {storage::Value::text(std::string(seeded.table)),
                                     storage::Value::integer(seeded.watermark_lsn)};
    if (!seeded.tenant_col) {
      if (auto r = st.query("DELETE FROM _qvx_inbox WHERE tbl = ? AND lsn <= ?", params); !r) return fail(r.error());
      return {};
    }
    auto rows = st.query("SELECT id, ev FROM _qvx_inbox WHERE tbl = ? AND lsn <= ?", params);
    if (!rows) return fail(rows.error());
    for (const storage::Row& row : *rows) {
      if (row.size() < 2 || !ofChainTenant(row[1].bytes(), *seeded.tenant_col, seeded)) continue;
      if (auto r = st.query("DELETE FROM _qvx_inbox WHERE id = ?", std::span<const storage::Value>(&row[0], 1)); !r) {
        return fail(r.error());
      }
    }
    return {};
  });
}

}  // namespace seeding

namespace {

constexpr const char* kDash = "\xe2\x80\x94";

// SQLite's page cache raised for the whole chain and set back on every way
// out; a pragma does nothing on the server engines.
class ChainCache {
 public:
  explicit ChainCache(storage::Storage& st) : st_(st) { (void)st_.execSimple("PRAGMA cache_size = -131072"); }
  ~ChainCache() { (void)st_.execSimple("PRAGMA cache_size = -2000"); }
  ChainCache(const ChainCache&) = delete;
  ChainCache& operator=(const ChainCache&) = delete;

 private:
  storage::Storage& st_;
};

// Where the chain's cut gates the streams: the anchor sequence on the
// manifest's stream (0 gates nothing) and the cut on the shared stream.
struct Gates {
  int64_t gate_seq = 0;
  std::optional<int64_t> shared_seq;
};

// The chain's cut on the shared stream as it is now: none when the chain has
// none, the stream cannot be read or is another incarnation; false when the
// stream no longer holds what follows the cut (logged, reseed_pending set).
std::optional<bool> sharedCutHolds(SyncClient& c, std::string_view table, const seeding::Manifest& m) {
  if (!m.shared_cutoff_seq || m.shared_cdc_stream.empty()) return std::nullopt;
  auto info = c.t->js().getStreamInfo(m.shared_cdc_stream);
  if (!info) return std::nullopt;
  if (!m.shared_cdc_stream_created.empty() && !info->created.empty() && m.shared_cdc_stream_created != info->created) {
    return std::nullopt;
  }
  const auto first = static_cast<int64_t>(info->state.first_seq);
  if (*m.shared_cutoff_seq < first - 1) {
    log::warning(log::Scope::Libqv,
                 "{s}: chain g{d} predates {s} (shared cut {d} < first {d}) {s} its open-tenant rows between are "
                 "gone; waiting for the producer's next generation",
                 {table, m.gen, printableName(m.shared_cdc_stream), *m.shared_cutoff_seq, first, kDash});
    c.reseed_pending = true;
    return false;
  }
  return true;
}

// The checks of the chain's cut against the streams as they are now; none
// when the chain must wait for the producer's next generation (logged,
// reseed_pending set). A stream whose information cannot be read is not
// checked.
std::optional<Gates> checkCut(SyncClient& c, std::string_view table, const seeding::Manifest& m) {
  Gates g;
  const int64_t cutoff = m.cutoff_seq.value_or(0);
  g.gate_seq = cutoff;
  if (!m.cdc_stream.empty() && m.cutoff_seq) {
    if (auto info = c.t->js().getStreamInfo(m.cdc_stream)) {
      const auto first = static_cast<int64_t>(info->state.first_seq);
      const auto last = static_cast<int64_t>(info->state.last_seq);
      if (!m.cdc_stream_created.empty() && !info->created.empty()) {
        if (m.cdc_stream_created != info->created) {
          log::info(log::Scope::Libqv,
                    "{s}: chain g{d} was cut on a previous incarnation of {s} (created {s}, now {s}) {s} seeding it, "
                    "gating nothing until a newer generation",
                    {table, m.gen, printableName(m.cdc_stream), m.cdc_stream_created, info->created, kDash});
          g.gate_seq = 0;
        } else {
          std::erase(c.restarted, m.cdc_stream);
        }
      } else if (SyncClient::follows(c.restarted, m.cdc_stream)) {
        // Sequences of a restarted stream were counted again from 1: a cut
        // beyond its end belongs to the old count and gates nothing.
        if (cutoff > last) {
          log::info(log::Scope::Libqv,
                    "{s}: chain g{d} was cut before {s} restarted (cutoff seq {d} beyond last_seq {d}) {s} seeding "
                    "it, gating nothing until a newer generation",
                    {table, m.gen, printableName(m.cdc_stream), cutoff, last, kDash});
          g.gate_seq = 0;
        } else {
          std::erase(c.restarted, m.cdc_stream);
        }
      }
      if (cutoff < first - 1) {
        log::warning(log::Scope::Libqv,
                     "{s}: chain g{d} predates the stream (cutoff seq {d} < first {d} on {s}) {s} the events between "
                     "are gone; waiting for the producer's next generation",
                     {table, m.gen, cutoff, first, printableName(m.cdc_stream), kDash});
        c.reseed_pending = true;
        return std::nullopt;
      }
    }
  }
  const std::optional<bool> shared = sharedCutHolds(c, table, m);
  if (shared == false) return std::nullopt;
  if (shared) g.shared_seq = m.shared_cutoff_seq;
  return g;
}

storage::Value text(std::string_view s) { return storage::Value::text(std::string(s)); }

// The first column of the first row when it is an integer.
std::optional<int64_t> firstInteger(const storage::Rows& rows) {
  if (rows.empty() || rows.front().empty() || rows.front()[0].tag() != storage::Value::Tag::Integer) {
    return std::nullopt;
  }
  return rows.front()[0].asInt();
}

// Whether the chain of a tenant carries the open tenant's rows of the table
// beside the tenant's own, up to its cut on the shared stream.
bool carriesOpenRows(const SyncClient& c, const TableState& state, std::string_view tenant,
                     const seeding::Manifest& m) {
  return state.tenant_col && tenant != c.open_tenant && m.shared_cutoff_seq && !m.shared_cdc_stream.empty() &&
         m.shared_cdc_stream != m.cdc_stream;
}

// How far on the shared stream the replica holds the open tenant's rows of
// the table: to the stream's position, or to the highest cut another chain of
// the table brought them to.
Res<int64_t> openRowsHeld(SyncClient& c, std::string_view table, std::string_view tenant, std::string_view shared) {
  auto position = c.storedSeq(shared);
  if (!position) return fail(position.error());
  const storage::Value others_params[] = {text(shared), text(table), text(tenant)};
  auto others = c.st->query(
      "SELECT max(CASE WHEN anchor_stream = ? THEN anchor_seq ELSE shared_seq END) FROM _qvx_generations WHERE tbl "
      "= ? AND tenant <> ?",
      others_params);
  if (!others) return fail(others.error());
  return std::max(static_cast<int64_t>(*position), firstInteger(*others).value_or(0));
}

// The pair's recorded shared cut: none without a row, the row's value else
// (none when it is not an integer).
Res<std::optional<std::optional<int64_t>>> recordedSharedCut(storage::Storage& st, std::string_view table,
                                                             std::string_view tenant) {
  const storage::Value pair[] = {text(table), text(tenant)};
  auto own = st.query("SELECT shared_seq FROM _qvx_generations WHERE tbl = ? AND tenant = ?", pair);
  if (!own) return fail(own.error());
  if (own->empty()) return std::optional<std::optional<int64_t>>();
  return std::optional<std::optional<int64_t>>(firstInteger(*own));
}

Res<void> recordSharedCut(storage::Storage& st, std::string_view table, std::string_view tenant, int64_t cut) {
  const storage::Value update[] = {storage::Value::integer(cut), text(table), text(tenant)};
  auto r = st.query("UPDATE _qvx_generations SET shared_seq = ? WHERE tbl = ? AND tenant = ?", update);
  if (!r) return fail(r.error());
  return {};
}

// A refused full leaves the tenant's rows as they are, newer than the chain,
// but its cut on the shared stream is not lost with it: kept at the older
// chain's, the pair would hold the shared stream's gap open until a
// generation is cut past this tenant's own position. The shared stream never
// carries this tenant's rows (its consumer reads only the open tenant's
// subject of the table), so where it resumes cannot take them back in time.
// What the chain also carries are the open tenant's rows up to its shared
// cut, and the replica holds those only as far as openRowsHeld: the pair's
// cut is raised to the chain's that far and no further, on a row an earlier
// chain recorded. Beyond it the chain's rows of the open tenant are written
// first (writeOpenRows).
Res<void> passSharedCut(SyncClient& c, std::string_view table, std::string_view tenant, const seeding::Manifest& m,
                        int64_t held) {
  auto recorded = recordedSharedCut(*c.st, table, tenant);
  if (!recorded) return fail(recorded.error());
  if (!*recorded) return {};
  const int64_t cut = std::min(*m.shared_cutoff_seq, held);
  if (**recorded && ***recorded >= cut) return {};
  if (auto r = recordSharedCut(*c.st, table, tenant, cut); !r) return r;
  log::info(log::Scope::Libqv, "{s}: refused chain g{d} still moves the cut on {s} to {d} (shared cut {d})",
            {table, m.gen, printableName(m.shared_cdc_stream), cut, *m.shared_cutoff_seq});
  return {};
}

// What the steps of a plan wrote.
struct StepsApplied {
  uint64_t rows = 0;
  uint64_t streamed = 0;
  bool waiting = false;  // a column the replica lacks: the chain waits
};

Res<StepsApplied> applySteps(SyncClient& c, const seeding::SeedInput& in, std::string_view tenant,
                             const json::Value& plan, seeding::Phases& ph) {
  const std::string bucket = c.gen_bucket_prefix + std::string(tenant);
  const seeding::StreamingOptions streaming{c.opts.seed_streaming, c.opts.seed_streaming_above};
  StepsApplied out;
  for (const json::Value& s : plan.asArray()) {
    const json::Value* sorted = s.find("sorted");
    const seeding::StepPlan step{core::getStr(s, "name").value_or(""), core::getStr(s, "kind") == "full",
                                 sorted != nullptr && sorted->isBool() && sorted->asBool()};
    auto done = seeding::applyChainStep(in, *c.t, bucket, step, streaming, ph);
    if (!done) return fail(done.error());
    // A column the replica lacks: the object's warning said so; the chain
    // waits for a full of the schema the replica has.
    if (done->waiting) {
      out.waiting = true;
      return out;
    }
    out.rows += done->rows;
    if (done->streamed) ++out.streamed;
  }
  return out;
}

// The open tenant's rows of a refused full's chain, alone, where they are
// newer than the replica's: the open tenant's rows are wiped and written
// again as the chain holds them, the tenant's own rows are left as they are,
// and the pair's cut on the shared stream becomes the chain's. Without them
// the shared stream's gap could heal only at a later generation.
Res<void> writeOpenRows(SyncClient& c, std::string_view table, std::string_view tenant, const TableState& state,
                        const seeding::Manifest& m, const json::Value& plan) {
  ChainCache cache(*c.st);
  const seeding::SeedTable seed_table = c.seedTable(table, state);
  seeding::SeedInput in = c.seedInput(seed_table, state, tenant, m.version_column);
  in.open_tenant = c.open_tenant;
  in.open_rows = seeding::OpenRows::alone;
  seeding::Phases ph{};
  auto applied = applySteps(c, in, tenant, plan, ph);
  if (!applied) return fail(applied.error());
  if (applied->waiting) return {};
  if (m.cutoff_version && !m.cutoff_version->empty()) {
    if (auto r = c.raiseFloor(*m.cutoff_version); !r) return r;
  }
  if (auto r = recordSharedCut(*c.st, table, tenant, *m.shared_cutoff_seq); !r) return r;
  log::info(log::Scope::Libqv,
            "{s}: refused chain g{d} ({s}) still brings the open tenant's rows to its cut on {s} ({d}) {s} {d} "
            "row(s) read, fetch {d} ms, inflate {d} ms, decode {d} ms, apply {d} ms",
            {table, m.gen, printableName(tenant), printableName(m.shared_cdc_stream), *m.shared_cutoff_seq, kDash,
             applied->rows, ph[seeding::kFetch], ph[seeding::kInflate], ph[seeding::kDecode], ph[seeding::kApply]});
  return {};
}

// A full refused for the tenant's rows: the open tenant's rows it carries
// are written where the replica's are older, else only the cut moves.
Res<void> refusedFull(SyncClient& c, std::string_view table, std::string_view tenant, const TableState* state,
                      const seeding::Manifest& m, const json::Value& plan) {
  if (m.shared_cdc_stream == m.cdc_stream || sharedCutHolds(c, table, m) != true) return {};
  auto held = openRowsHeld(c, table, tenant, m.shared_cdc_stream);
  if (!held) return fail(held.error());
  // Without a tenant column the open tenant's rows are not told from the
  // tenant's own.
  if (*m.shared_cutoff_seq <= *held || state == nullptr || !carriesOpenRows(c, *state, tenant, m)) {
    return passSharedCut(c, table, tenant, m, *held);
  }
  auto recorded = recordedSharedCut(*c.st, table, tenant);
  if (!recorded) return fail(recorded.error());
  if (!*recorded || (**recorded && ***recorded >= *m.shared_cutoff_seq)) return {};
  return writeOpenRows(c, table, tenant, *state, m, plan);
}

// The local watermark of (table, tenant): text, else none.
Res<std::optional<std::string>> storedWatermark(storage::Storage& st, std::string_view table, std::string_view tenant) {
  const storage::Value params[] = {storage::Value::text(std::string(table)), storage::Value::text(std::string(tenant))};
  auto rows = st.query("SELECT watermark FROM _qvx_generations WHERE tbl = ? AND tenant = ?", params);
  if (!rows) return fail(rows.error());
  if (rows->empty() || rows->front().empty() || rows->front()[0].tag() != storage::Value::Tag::Text) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(rows->front()[0].bytes()));
}

}  // namespace

Res<void> SyncClient::applyChain(std::string_view table, std::string_view tenant) {
  return guardAlloc([&]() -> Res<void> {
    if (t == nullptr) return fail(Code::NotConnected);
    const std::string key = std::string(tenant) + "." + std::string(table);
    auto got = t->kvGet(kv_generations, key);
    if (!got) return fail(got.error());
    if (!*got) {
      log::info(log::Scope::Libqv, "{s}: no chain yet ({s})", {table, printableName(tenant)});
      return {};
    }
    // A chain begun is finished, though a wake ends the poll's wait: cut at
    // every wake, a host that wakes often would never see it through. A
    // close still ends it, and a slow server's answers still wait no longer
    // than the poll allows.
    const nats::RequestScope begun(nats::RequestScope::WithoutWake{});
    auto manifest = json::parse(**got);
    if (!manifest) return fail(manifest.error());
    const seeding::Manifest m = seeding::readManifest(*manifest);

    TableState* state = states.find(table);
    const int64_t st_epoch = state != nullptr ? state->seed_epoch : 0;
    if (m.seed_epoch < st_epoch) {
      log::warning(log::Scope::Libqv,
                   "{s}: chain g{d} predates the re-seed (epoch {d} < {d}) {s} waiting for the producer's full",
                   {table, m.gen, m.seed_epoch, st_epoch, kDash});
      reseed_pending = true;
      return {};
    }

    // A re-keyed table waits for a chain cut after the old key's last events.
    const bool open_rows = state != nullptr && carriesOpenRows(*this, *state, tenant, m);
    const bool rekeyed = state != nullptr && rekeyWaiting(table) != nullptr;
    if (rekeyed) {
      auto past = chainPastRekey(table, tenant, m, open_rows);
      if (!past) return fail(past.error());
      if (!*past) return {};
    }

    auto watermark = storedWatermark(*st, table, tenant);
    if (!watermark) return fail(watermark.error());
    auto plan =
        core::planFromManifest(*manifest, *watermark ? std::optional<std::string_view>(**watermark) : std::nullopt);
    if (!plan) return fail(plan.error());
    uint64_t stored = 0;
    if (!m.cdc_stream.empty()) {
      auto s = storedSeq(m.cdc_stream);
      if (!s) return fail(s.error());
      stored = *s;
    }
    // A full cut before the replica's position would move rows back in time;
    // a re-keyed table holds none of the stream's past its mark: what came
    // since is parked.
    if (!rekeyWaitsOn(table, m.cdc_stream) &&
        core::fullPredatesReplica(*manifest, *plan, static_cast<int64_t>(stored))) {
      log::warning(log::Scope::Libqv, "{s}: chain predates replica {s} refusing the full (D2)", {table, kDash});
      return refusedFull(*this, table, tenant, state, m, *plan);
    }
    const std::optional<Gates> gates = checkCut(*this, table, m);
    if (!gates) return {};
    if (state == nullptr) return fail(Code::UnknownTable);

    ChainCache cache(*st);
    const seeding::SeedTable seed_table = seedTable(table, *state);
    seeding::SeedInput in = seedInput(seed_table, *state, tenant, m.version_column);
    // The open tenant's rows the chain carries replace the replica's unless
    // the replica holds them past the chain's cut: a full then leaves them.
    // A re-keyed table that waits on the shared stream holds none of them.
    const bool shared_rekeyed = rekeyed && rekeyWaitsOn(table, m.shared_cdc_stream);
    if (gates->shared_seq && open_rows) {
      auto held = openRowsHeld(*this, table, tenant, m.shared_cdc_stream);
      if (!held) return fail(held.error());
      if (shared_rekeyed || *gates->shared_seq >= *held) {
        in.open_tenant = open_tenant;
        in.open_rows = seeding::OpenRows::replaced;
      }
    }
    seeding::Phases ph{};
    auto done = applySteps(*this, in, tenant, *plan, ph);
    if (!done) return fail(done.error());
    if (done->waiting) return {};
    const uint64_t applied = done->rows;
    const uint64_t streamed = done->streamed;
    const size_t steps = plan->asArray().size();

    // The cut: anchor, version floor, the generations row, held events.
    const int64_t lsn = m.cutoff_lsn ? core::lsnToNumber(*m.cutoff_lsn) : 0;
    const int64_t anchor_seq = m.cdc_stream.empty() ? 0 : std::max<int64_t>(gates->gate_seq, 0);
    if (!m.cdc_stream.empty()) {
      tr("{s}: seed anchor on {s}: seq {d} (chain g{d} cutoff_seq {d}, watermark {s}, position {d})",
         {table, m.cdc_stream, anchor_seq, m.gen, m.cutoff_seq.value_or(0),
          m.cutoff_version ? std::string_view(*m.cutoff_version) : std::string_view("?"), stored});
    }
    if (m.cutoff_version && !m.cutoff_version->empty()) {
      if (auto r = raiseFloor(*m.cutoff_version); !r) return r;
    }
    const storage::Value row[] = {
        storage::Value::text(std::string(table)),
        storage::Value::text(std::string(tenant)),
        storage::Value::text(m.cutoff_version.value_or("")),
        storage::Value::integer(lsn),
        storage::Value::integer(state->seed_epoch),
        storage::Value::text(m.cdc_stream),
        storage::Value::integer(anchor_seq),
        gates->shared_seq ? storage::Value::integer(*gates->shared_seq) : storage::Value::null(),
    };
    if (auto r = st->query(
            "INSERT INTO _qvx_generations (tbl, tenant, watermark, cutoff_lsn, seed_epoch, anchor_stream, anchor_seq, "
            "shared_seq) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(tbl, tenant) DO UPDATE SET watermark = "
            "excluded.watermark, cutoff_lsn = excluded.cutoff_lsn, seed_epoch = excluded.seed_epoch, anchor_stream = "
            "excluded.anchor_stream, anchor_seq = excluded.anchor_seq, shared_seq = excluded.shared_seq",
            row);
        !r) {
      return fail(r.error());
    }
    // Only a recorded cut gates the stream's events: one that failed to be
    // stored leaves them to land.
    if (!m.cdc_stream.empty()) {
      bool matched = false;
      for (SeedAnchor& a : state->anchors) {
        if (a.stream != m.cdc_stream) continue;
        a.seq = static_cast<uint64_t>(anchor_seq);
        a.lsn = lsn;
        matched = true;
      }
      if (!matched) state->anchors.push_back(SeedAnchor{m.cdc_stream, static_cast<uint64_t>(anchor_seq), lsn});
    }
    seeding::SeededEvents seeded{table, std::nullopt, tenant, tenant == open_tenant, lsn};
    if (state->tenant_col) seeded.tenant_col = *state->tenant_col;
    auto pruned = seeding::pruneInboxSeeded(*st, seeded);
    // The held-key index no longer matches the table, whether or not the
    // delete went through.
    held.invalidate();
    if (!pruned) return pruned;

    if (streamed > 0) {
      log::info(log::Scope::Libqv,
                "{s}: seeded {d} row(s) from chain g{d} {s} fetch {d} ms, inflate {d} ms, decode {d} ms, apply {d} ms "
                "({d} of {d} step(s) streamed: fetch+inflate as read, decode = the stage's sort)",
                {table, applied, m.gen, kDash, ph[seeding::kFetch], ph[seeding::kInflate], ph[seeding::kDecode],
                 ph[seeding::kApply], streamed, steps});
    } else {
      log::info(log::Scope::Libqv,
                "{s}: seeded {d} row(s) from chain g{d} ({s}) {s} fetch {d} ms, inflate {d} ms, decode {d} ms, apply "
                "{d} ms",
                {table, applied, m.gen, printableName(tenant), kDash, ph[seeding::kFetch], ph[seeding::kInflate],
                 ph[seeding::kDecode], ph[seeding::kApply]});
    }
    // What the re-keyed table kept since its re-key lands past the cut.
    if (rekeyed) return releaseRekeyed(table, tenant, m, anchor_seq, open_rows && gates->shared_seq);
    return {};
  });
}

}  // namespace qv::client

// The seeding pass: find the CDC streams whose stored position no longer
// connects to what the server holds (recreated, restarted, purged past it or
// never consumed), seed their tables from the producer's chains with foreign
// keys off, then move each gapped stream to the lowest cut its tables share.
// A gap no chain covers yet stays open, and its next attempt waits
// (open_gaps.cc): passes in between leave its tables be.
#include <algorithm>
#include <limits>

#include "client/sync_client.h"
#include "client/tails/health.h"
#include "core/seeding.h"
#include "platform/log.h"

namespace qv::client {
namespace {

constexpr const char* kDash = "\xe2\x80\x94";

// Foreign keys back on at every way out once they were switched off; a
// failure there changes nothing the pass could mend.
class ForeignKeysOff {
 public:
  explicit ForeignKeysOff(SyncClient& c) : c_(c) {}
  ~ForeignKeysOff() { (void)c_.execSql(*c_.st, "PRAGMA foreign_keys = ON;"); }
  ForeignKeysOff(const ForeignKeysOff&) = delete;
  ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;

 private:
  SyncClient& c_;
};

storage::Value text(std::string_view s) { return storage::Value::text(std::string(s)); }

// The (table, tenant) generations row, when there is one.
Res<std::optional<storage::Row>> generationsRow(storage::Storage& st, std::string_view sql, std::string_view table,
                                                std::string_view tenant) {
  const storage::Value params[] = {text(table), text(tenant)};
  auto rows = st.query(sql, params);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<storage::Row>();
  return std::optional<storage::Row>(std::move(rows->front()));
}

constexpr std::string_view kCutRow =
    "SELECT anchor_stream, anchor_seq, shared_seq FROM _qvx_generations WHERE tbl = ? AND tenant = ?";

std::optional<int64_t> integerAt(const storage::Row& row, size_t k) {
  if (row.size() <= k || row[k].tag() != storage::Value::Tag::Integer) return std::nullopt;
  return row[k].asInt();
}

// The seed anchors on a stream count the sequences of its old incarnation:
// kept, they would gate the new count's events and place its position.
Res<void> forgetAnchors(SyncClient& c, std::string_view stream) {
  for (auto& [name, state] : c.states) {
    for (SeedAnchor& a : state.anchors) {
      if (a.stream == stream) a.seq = 0;
    }
  }
  const storage::Value param = text(stream);
  auto done = c.st->query("UPDATE _qvx_generations SET anchor_seq = 0 WHERE anchor_stream = ?",
                          std::span<const storage::Value>(&param, 1));
  if (!done) return fail(done.error());
  return {};
}

}  // namespace

Res<void> SyncClient::gapAndSeed(std::vector<std::string>* seeded) {
  return guardAlloc([&]() -> Res<void> {
    if (t == nullptr) return fail(Code::NotConnected);

    // A. Which streams lost their connection to the stored position.
    std::vector<std::string> streams;
    for (const auto& [name, state] : states) {
      for (const std::string& r : state.routes) {
        if (auto added = appendUnique(streams, r); !added) return added;
      }
      if (state.shared_route) {
        if (auto added = appendUnique(streams, *state.shared_route); !added) return added;
      }
    }
    // A stream no table reads any more has no gap to heal.
    std::vector<std::string> unread;
    for (const auto& [stream, gap] : open_gaps) {
      if (!follows(streams, stream)) unread.push_back(stream);
    }
    for (const std::string& stream : unread) open_gaps.erase(stream);
    OrderedMap<StreamRange> gapped;
    std::vector<std::string> waiting;  // gapped, its next attempt not yet due
    for (const std::string& stream : streams) {
      if (isDark(stream)) continue;
      auto info = t->js().getStreamInfo(stream);
      if (!info && leftForLater(Error(info.error()))) {
        // The server was slow or silent, or a wake ended the wait, which says
        // nothing of the stream: it keeps its tail, and a later pass looks at
        // it again.
        log::info(log::Scope::Libqv, "{s}: stream info {s} {s} checked again at a later poll",
                  {stream, Error(info.error()).name(), kDash});
        reseed_pending = true;
        continue;
      }
      if (!info) {
        markDark(stream, Error(info.error()));
        continue;
      }
      auto stored_u = storedSeq(stream);
      if (!stored_u) return fail(stored_u.error());
      auto stored_created = storedCreated(stream);
      if (!stored_created) return fail(stored_created.error());
      const auto stored = static_cast<int64_t>(*stored_u);
      const auto first = static_cast<int64_t>(info->state.first_seq);
      const auto last = static_cast<int64_t>(info->state.last_seq);
      const bool recreated = *stored_created && !info->created.empty() && **stored_created != info->created;
      if (recreated || core::streamHasGap(first, stored, last)) {
        gapped.put(stream, StreamRange{info->state.first_seq, info->state.last_seq});
        const bool restarted_here = !recreated && stored > last;
        if (recreated) {
          log::warning(log::Scope::Libqv, "{s}: stream recreated (created {s}, was {s}) {s} position {d} reset",
                       {stream, info->created, **stored_created, kDash, stored});
        } else if (restarted_here) {
          log::warning(log::Scope::Libqv, "{s}: stream restarted (position {d} beyond last_seq {d}) {s} position reset",
                       {stream, stored, last, kDash});
        }
        if (recreated || restarted_here) {
          // Before the position: a failure leaves the restart to be found again.
          if (auto r = forgetAnchors(*this, stream); !r) return r;
          if (auto r = persistSeq(stream, 0); !r) return r;
          if (auto r = appendUnique(restarted, stream); !r) return r;
          dropTail(stream);
          // A new count of the stream: what its old gap waited for is moot.
          open_gaps.erase(stream);
        } else if (gapWaits(stream)) {
          waiting.push_back(stream);
        }
      } else {
        open_gaps.erase(stream);
      }
      if (!info->created.empty() && (!*stored_created || recreated)) {
        if (auto r = persistCreated(stream, info->created); !r) return r;
      }
    }

    // Read before any chain: a generation published during the pass makes
    // the gaps it leaves open due again.
    const uint64_t chains_at = gapped.empty() ? 0 : chainsSeq().value_or(0);

    // B. Seeding, with foreign keys off so that tables may land in any order.
    if (auto r = execSql(*st, "PRAGMA foreign_keys = OFF;"); !r) return r;
    ForeignKeysOff keys_back_on(*this);
    auto seedable = [&](std::string_view table) -> const TableState* {
      if (follows(opts.ondemand, table)) return nullptr;
      return states.find(table);
    };
    // A copy (applyChain may change the client's lists), without the names
    // that are no single subject token: the tails leave them out too.
    auto tenantsOf = [&](const TableState& state) {
      std::vector<std::string> out;
      for (const std::string& tn : tenantsFor(state)) {
        if (tenantUsable(tn)) out.push_back(tn);
      }
      return out;
    };
    std::vector<std::string> blocked;
    // A gap whose next attempt is not due seeds nothing now.
    auto gapNow = [&](std::string_view s) { return gapped.contains(s) && !follows(waiting, s); };
    for (const std::string& table : followed) {
      const TableState* state = seedable(table);
      if (state == nullptr) continue;
      const bool shared_gapped = state->shared_route && gapNow(*state->shared_route);
      // A re-keyed table waiting for its chain is seeded until none of its
      // streams waits (a chain recorded before its parked events were
      // applied included); while only the shared stream waits, by every
      // tenant's chain.
      const bool only_shared_rekeyed = state->shared_route && rekeyWaitsOn(table, *state->shared_route) &&
                                       std::none_of(state->routes.begin(), state->routes.end(),
                                                    [&](const std::string& r) { return rekeyWaitsOn(table, r); });
      bool failed = false;
      for (const std::string& tn : tenantsOf(*state)) {
        auto route = routeFor(tn);
        if (!route) return fail(route.error());
        if (dark.contains(*route)) continue;
        auto held = ledger.holdsGeneration(*st, table, tn);
        if (!held) return unexpected(held.error());
        if (!gapNow(*route) && !shared_gapped && *held && !only_shared_rekeyed && !rekeyWaitsOn(table, *route)) {
          continue;
        }

        const bool saved = reseed_pending;
        reseed_pending = false;
        auto applied = applyChain(table, tn);
        if (after_chain_for_test) after_chain_for_test(table, tn);
        bool ok = false;
        if (!applied) {
          log::error(log::Scope::Libqv, "{s}: seeding failed: {s} {s} retried at the next poll",
                     {table, applied.error().name(), kDash});
          unseeded.put(table, {applied.error().name(), std::string(storageDetail(applied.error(), st.get()))});
          failed = true;
        } else {
          ok = !reseed_pending;
        }
        reseed_pending = saved || !applied || reseed_pending;
        auto again = ledger.holdsGeneration(*st, table, tn);
        if (!again) return unexpected(again.error());
        ok = ok && *again && !rekeyWaitsOn(table, *route);
        if (ok) {
          unseeded.erase(table);
          if (seeded != nullptr) (void)appendUnique(*seeded, table);
        } else if (auto r = appendUnique(blocked, *route); !r) {
          return r;
        }
      }
      // Listed until no stream of the table waits, whichever tenant came last.
      if (const RekeyMark* mark = rekeyWaiting(table); mark != nullptr && !failed) {
        unseeded.put(table, {kRekeyAwaitsChain, "re-keyed: waits for a chain cut at or past " + rekeyMarkText(*mark)});
      }
    }

    // B2. A (table, tenant) still without its row asks for another pass.
    for (const std::string& table : followed) {
      const TableState* state = seedable(table);
      if (state == nullptr || reseed_pending) continue;
      for (const std::string& tn : tenantsOf(*state)) {
        auto route = routeFor(tn);
        if (!route) return fail(route.error());
        if (dark.contains(*route)) continue;
        auto row = ledger.holdsGeneration(*st, table, tn);
        if (!row) continue;
        if (!*row || rekeyWaitsOn(table, *route)) {
          reseed_pending = true;
          break;
        }
      }
    }

    // C. Each gapped stream resumes at the lowest cut of the tables that read it.
    for (const auto& [stream, range] : gapped) {
      if (follows(waiting, stream)) continue;
      if (follows(blocked, stream)) {
        gapStaysOpen(stream, chains_at);
        continue;
      }
      const auto first = static_cast<int64_t>(range.first_seq);
      auto stored_u = storedSeq(stream);
      if (!stored_u) return fail(stored_u.error());
      const auto stored = static_cast<int64_t>(*stored_u);
      std::vector<std::optional<int64_t>> cuts;
      for (const std::string& table : followed) {
        const TableState* state = seedable(table);
        if (state == nullptr) continue;
        for (const std::string& tn : tenantsOf(*state)) {
          auto route = routeFor(tn);
          if (!route) return fail(route.error());
          const bool own = *route == stream;
          const bool shared = !own && state->shared_route && *state->shared_route == stream;
          if (!own && !shared) continue;
          auto row = generationsRow(*st, kCutRow, table, tn);
          if (!row) return fail(row.error());
          std::optional<int64_t> cut;
          if (*row && own) {
            const storage::Row& r = **row;
            const bool same_stream = r[0].tag() == storage::Value::Tag::Text && r[0].bytes() == stream;
            const auto seq = integerAt(r, 1);
            if (same_stream && seq && *seq > 0) cut = seq;
          } else if (*row) {
            cut = integerAt(**row, 2);
          }
          // The stream's sequences only grow: a cut beyond its end was taken
          // on an earlier count (a chain cut before the stream restarted).
          if (cut && *cut > static_cast<int64_t>(range.last_seq)) cut.reset();
          cuts.push_back(cut);
        }
      }
      const core::Resume res = core::streamResume(cuts, stored, first);
      if (res.blocked) {
        log::warning(log::Scope::Libqv,
                     "{s}: the gap stays open {s} no chain past the stream's oldest message ({d}) yet; waiting for "
                     "the producer's next generation",
                     {stream, kDash, first});
        gapStaysOpen(stream, chains_at);
        continue;
      }
      if (res.to <= stored) {
        // Nothing to move to: still open when the stream lost what follows
        // the position, else there is no gap to wait on.
        if (first > 1 && stored < first - 1) {
          if (open_gaps.contains(stream)) gapStaysOpen(stream, chains_at);
        } else {
          open_gaps.erase(stream);
        }
        continue;
      }
      if (stored != 0) {
        log::info(log::Scope::Libqv, "{s}: gap healed {s} resuming at {d} (was {d}, the stream holds from {d})",
                  {stream, kDash, res.to, stored, first});
      }
      if (auto r = persistSeq(stream, static_cast<uint64_t>(res.to)); !r) return r;
      open_gaps.erase(stream);
      // Its tail may hold deliveries past the hole that were refused, still
      // unacknowledged: pulled on, it would hand newer messages first, and
      // those only again later, below the position. It starts over here.
      dropTail(stream);
    }

    // D. What seeding left for the tails to reconcile.
    auto violations = st->query("PRAGMA foreign_key_check;", {});
    if (!violations) return fail(violations.error());
    if (!violations->empty()) {
      log::warning(log::Scope::Libqv,
                   "{d} foreign key violation(s) survive seeding {s} cross-chain skew; the tail reconciles or holds "
                   "them",
                   {violations->size(), kDash});
    }
    return {};
  });
}

}  // namespace qv::client

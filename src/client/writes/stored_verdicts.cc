// Verdicts stored for writes an earlier process of the replica queued. The
// live subscription only brings verdicts published while it listens: one
// answered while no process ran, or taken by a process that closed while it
// waited for the database, stands only on the verdicts stream. The flush
// finds it when it would send the write again; a host that only polls needs
// the drain to look it up. Each such write is looked up once in the process
// (a few per drain, so a long outbox does not hold one poll), and the look-ups
// end once every write was looked up: a verdict published later arrives live.
#include <algorithm>
#include <chrono>

#include "client/sync_client.h"
#include "client/writes/write_helpers.h"
#include "platform/log.h"

namespace qv::client {
namespace {

// What one drain spends at most on look-ups: a slow server or a long outbox
// holds no poll for long, and what is left goes on at the next drain.
constexpr size_t kLookupsPerDrain = 16;
constexpr std::chrono::milliseconds kPassBudget{200};
constexpr int64_t kFirstBackoffMs = 1000;
constexpr int64_t kMaxBackoffMs = 60000;

}  // namespace

Res<uint64_t> SyncClient::settleStoredVerdicts(bool& failing) {
  return guardAlloc([&]() -> Res<uint64_t> {
    StoredVerdictLookups& s = stored_lookups;
    if ((s.listed && s.order.empty()) || t == nullptr || !serverAnswering() || wall_ms() < s.due_ms) {
      return uint64_t{0};
    }
    uint64_t settled = 0;
    // The server or the database did not answer: the pass goes on later.
    auto later = [&] {
      s.backoff_ms = std::clamp(s.backoff_ms * 2, kFirstBackoffMs, kMaxBackoffMs);
      s.due_ms = wall_ms() + s.backoff_ms;
      return settled;
    };
    if (!s.listed) {
      // Before the first one-shot sync there may be no outbox: then nothing
      // is queued. Writes this process queued or sent get their verdicts
      // live.
      auto rows = st->query("SELECT msg_id FROM _quorvane_outbox ORDER BY created_at");
      if (!rows && st->storageFailed()) return later();
      s.listed = true;
      if (!rows) return uint64_t{0};
      for (const storage::Row& row : *rows) {
        auto id = textOf(row[kMsgId]);
        if (!id || outbox_sends.unpublished.count(std::string(*id)) != 0 || sent_at.contains(*id)) continue;
        if (s.ids.emplace(*id).second) s.order.emplace_back(*id);
      }
    }

    // Elapsed time, so a step of the wall clock cannot stretch the pass.
    const auto start = std::chrono::steady_clock::now();
    for (size_t asked = 0; !s.order.empty() && asked < kLookupsPerDrain;) {
      if (asked > 0 && std::chrono::steady_clock::now() - start > kPassBudget) break;
      const std::string msg_id = s.order.front();
      // Taken already (live, by a flush, still waiting) or sent by this
      // process, whose verdict comes live.
      if (s.ids.count(msg_id) == 0 || sent_at.contains(msg_id) || waiting_verdicts.contains(msg_id) ||
          settled_ids.contains(msg_id)) {
        s.ids.erase(msg_id);
        s.order.pop_front();
        continue;
      }
      const storage::Value id[] = {storage::Value::text(msg_id)};
      auto queued = st->query("SELECT 1 FROM _quorvane_outbox WHERE msg_id = ?", id);
      if (!queued) return later();
      if (queued->empty()) {
        s.ids.erase(msg_id);
        s.order.pop_front();
        continue;
      }
      ++asked;
      auto stored =
          t->lastBySubject(stream_verdicts, subject_mutation_ack_prefix + "." + opts.principal + "." + msg_id);
      if (!stored && lookupUnreachable(Error(stored.error()))) return later();
      s.ids.erase(msg_id);
      s.order.pop_front();
      if (!stored || !*stored) continue;
      const std::string body((*stored)->data());
      stored->reset();
      auto done = settleOrWait(msg_id, body, failing, false);
      if (!done) return unexpected(done.error());
      if (*done) ++settled;
    }
    s.backoff_ms = 0;
    if (settled > 0) {
      log::info(log::Scope::Libqv,
                "verdicts: settled {d} found on the verdicts stream for writes an earlier process queued", {settled});
    }
    return settled;
  });
}

}  // namespace qv::client

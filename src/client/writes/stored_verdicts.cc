// Verdicts looked up on the verdicts stream. The live subscription only
// brings verdicts published while it listens: one answered while no process
// ran, taken by a process that closed while it waited for the database, or
// published while the connection was gone stands only on the stream. The
// flush finds it when it would send the write again; a host that only polls
// needs the drain to look it up. So the drain lists, once after the start,
// the writes an earlier process sent, and after each return of the
// connection every sent write still unsettled and the revocation marker;
// the sent writes waiting in _qvx_unsettled each time. Each is looked up
// once, a few per drain, so a long list holds no poll for long; the list is
// kept in memory, and a drain with nothing listed touches neither the
// database nor the server.
#include <algorithm>
#include <chrono>

#include "client/sync_client.h"
#include "client/writes/write_helpers.h"
#include "nats/connection.h"
#include "platform/log.h"

namespace qv::client {
namespace {

// What one drain spends at most on look-ups: a slow server or a long list
// holds no poll for long, and what is left goes on at the next drain.
constexpr std::chrono::milliseconds kPassBudget{200};
// The longest a look-up waits: the server answers one in milliseconds, and
// one left waiting must hold neither a write nor a poll.
constexpr std::chrono::milliseconds kLookupWait{500};

// The answers saying that nothing is stored on the subject.
bool noneStored(const Error& e) { return e.is("MessageNotFound") || e.is("StreamNotFound"); }

void putOff(SyncClient& c) {
  StoredVerdictLookups& s = c.stored_lookups;
  s.backoff_ms = std::clamp(s.backoff_ms * 2, kFirstBackoffMs, kMaxBackoffMs);
  s.due_ms = c.wall_ms() + s.backoff_ms;
}

}  // namespace

bool SyncClient::lookupsDue() { return wall_ms() >= stored_lookups.due_ms; }

Res<StoredLookup> SyncClient::lookUpStored(std::string_view subject) {
  return guardAlloc([&]() -> Res<StoredLookup> {
    StoredLookup out;
    if (t == nullptr) return out;
    const nats::RequestCap cap(kLookupWait);
    auto stored = t->lastBySubject(stream_verdicts, subject);
    if (stored) {
      out.kind = StoredLookup::Kind::found;
      out.body = std::string((*stored)->data());
    } else if (const Error e(stored.error()); e.is("OutOfMemory")) {
      return fail(e);
    } else if (noneStored(e)) {
      out.kind = StoredLookup::Kind::none;
    } else if (e.is("Interrupted")) {
      return out;  // a wake: the server is not at fault, and is asked at the next drain
    } else {
      // Refused before it went out, cut short, or left unanswered: it says
      // nothing of what is stored, and the server is not asked again at once.
      putOff(*this);
      log::info(log::Scope::Libqv,
                "verdicts: a look-up on {s} was not answered ({s}) \xe2\x80\x94 asked again in {d} ms",
                {stream_verdicts, log::Arg::error(e.name()), stored_lookups.backoff_ms});
      return out;
    }
    stored_lookups.backoff_ms = 0;
    return out;
  });
}

Res<uint64_t> SyncClient::settleStoredVerdicts(bool& failing) {
  return guardAlloc([&]() -> Res<uint64_t> {
    StoredVerdictLookups& s = stored_lookups;
    const uint64_t returns = connection_returns.load();
    const bool list = !s.listed || s.returns != returns;
    if ((!list && s.order.empty() && !s.revocation) || t == nullptr || !serverAnswering() || !lookupsDue()) {
      return uint64_t{0};
    }
    uint64_t settled = 0;
    if (list) {
      // Before the first one-shot sync there may be no outbox: then nothing
      // is queued.
      auto rows = st->query("SELECT msg_id FROM _quorvane_outbox ORDER BY created_at");
      if ((!rows && st->storageFailed()) || !readyOutcomes()) {
        putOff(*this);
        return settled;
      }
      for (size_t i = 0; rows && i < rows->size(); ++i) {
        auto id = textOf((*rows)[i][kMsgId]);
        if (!id || outbox_sends.unpublished.count(std::string(*id)) != 0 || waiting_verdicts.contains(*id)) continue;
        // Until the connection first comes back, the verdicts of this
        // process's sends arrive live.
        if (returns == 0 && sent_at.contains(*id)) continue;
        s.add(std::string(*id));
      }
      for (const std::string& id : unsettled.ids) s.add(id);
      if (returns != s.returns) s.revocation = true;
      s.listed = true;
      s.returns = returns;
    }

    // Elapsed time, so a step of the wall clock cannot stretch the pass.
    const auto start = std::chrono::steady_clock::now();
    size_t asked = 0;
    auto spent = [&] {
      return asked >= kLookupsPerDrain || (asked > 0 && std::chrono::steady_clock::now() - start > kPassBudget);
    };
    if (s.revocation) {
      ++asked;
      if (auto r = probeRevoked(); !r) return unexpected(r.error());
      if (s.revocation) return settled;  // not answered: the back-off holds the rest too
    }
    while (!s.order.empty() && !spent()) {
      const std::string msg_id = s.order.front();
      auto next = [&] {
        s.ids.erase(msg_id);
        s.order.pop_front();
      };
      // Taken already (live, by a flush, still waiting).
      if (s.ids.count(msg_id) == 0 || waiting_verdicts.contains(msg_id) || settled_ids.contains(msg_id)) {
        next();
        continue;
      }
      if (!unsettled.ids.contains(msg_id)) {
        const storage::Value id[] = {storage::Value::text(msg_id)};
        auto queued = st->query("SELECT 1 FROM _quorvane_outbox WHERE msg_id = ?", id);
        if (!queued) {
          putOff(*this);
          return settled;
        }
        if (queued->empty()) {
          next();
          continue;
        }
      }
      ++asked;
      auto stored = lookUpStored(subject_mutation_ack_prefix + "." + opts.principal + "." + msg_id);
      if (!stored) return unexpected(stored.error());
      if (stored->kind == StoredLookup::Kind::unanswered) return settled;  // it stays first
      next();
      if (stored->kind == StoredLookup::Kind::none) continue;
      auto done = settleOrWait(msg_id, stored->body, failing, false);
      if (!done) return unexpected(done.error());
      if (*done) ++settled;
    }
    if (settled > 0) {
      log::info(log::Scope::Libqv, "verdicts: settled {d} found on the verdicts stream, published while none listened",
                {settled});
    }
    return settled;
  });
}

}  // namespace qv::client

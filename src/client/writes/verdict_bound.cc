// How long a write in _qvx_unsettled waits for its verdict, and the drain's
// check that lists it lost once no verdict can come any more.
//
// Such a write is never sent again. The deployment's streams say how long
// its verdict can matter: the mutation stream knows a message id only for
// its duplicate window, and the verdicts stream keeps a verdict only for its
// age limit (when it has one). Past the longer of the two, counted from
// when the write began to wait, one last look-up on the verdicts stream
// decides: a verdict found settles the write, none has it listed lost with
// reason "no_verdict". While the server does not answer, the write waits.
//
// The bound is read from the streams' info once in the client's life, and
// the writes' times are kept in memory: a drain with nothing due costs no
// statement and no request.
#include <algorithm>

#include "client/sync_client.h"
#include "client/writes/write_helpers.h"
#include "platform/log.h"

namespace qv::client {
namespace {

// A stream's duplicate window when the server shows none to read: its default.
constexpr int64_t kDefaultWindowMs = 120000;
constexpr int64_t kNsPerMs = 1000000;

// An answer of the server that what was asked for is not there; any other
// failure leaves the question open.
bool notThere(const Error& e) {
  return e.is("MessageNotFound") || e.is("StreamNotFound") || e.is("NoStreamMatches") || e.is("MultipleStreamMatches");
}

int64_t toMs(uint64_t ns) { return static_cast<int64_t>(std::min<uint64_t>(ns / kNsPerMs, INT64_MAX / 4)); }

}  // namespace

std::optional<int64_t> SyncClient::verdictDeadline(std::string_view msg_id) const {
  const UnsettledWrites& u = unsettled;
  if (!u.bound.wait_ms) return std::nullopt;
  auto at = u.parked_at.find(std::string(msg_id));
  if (at == u.parked_at.end()) return std::nullopt;
  return at->second + *u.bound.wait_ms;
}

Res<void> SyncClient::readVerdictBound() {
  return guardAlloc([&]() -> Res<void> {
    if (t == nullptr) return fail(Code::NotConnected);
    const jetstream::JetStream& js = t->js();
    std::optional<int64_t> window_ms;
    int64_t age_ms = 0;
    auto mutations = js.lookupStreamBySubject(subject_mutations_prefix + "." + opts.principal + ".>");
    if (!mutations && !notThere(Error(mutations.error()))) return fail(mutations.error());
    if (mutations) {
      auto info = js.getStreamInfo(*mutations);
      if (!info && !notThere(Error(info.error()))) return fail(info.error());
      if (info) window_ms = toMs(info->config.duplicate_window);
    }
    auto verdict_info = js.getStreamInfo(stream_verdicts);
    if (!verdict_info && !notThere(Error(verdict_info.error()))) return fail(verdict_info.error());
    if (verdict_info) {
      age_ms = toMs(verdict_info->config.max_age);
      // No mutation stream to read: the window the server gives its streams.
      if (!window_ms) window_ms = toMs(verdict_info->config.duplicate_window);
    }
    if (!window_ms || *window_ms == 0) window_ms = kDefaultWindowMs;
    unsettled.bound.wait_ms = std::max(*window_ms, age_ms);
    log::info(log::Scope::Libqv,
              "verdicts: a sent write taken out of the outbox waits {d} ms for its verdict (duplicate window {d} "
              "ms, verdict age limit {d} ms)",
              {*unsettled.bound.wait_ms, *window_ms, age_ms});
    return {};
  });
}

Res<uint64_t> SyncClient::settleOverdue(bool& failing) {
  UnsettledWrites& u = unsettled;
  VerdictBound& b = u.bound;
  if (u.ids.empty() || wall_ms() < b.due_ms) return uint64_t{0};
  return guardAlloc([&]() -> Res<uint64_t> {
    const int64_t now = wall_ms();
    uint64_t settled = 0;
    // The server or the database did not answer: looked at again later.
    auto later = [&] {
      b.backoff_ms = std::clamp(b.backoff_ms * 2, kFirstBackoffMs, kMaxBackoffMs);
      b.due_ms = now + b.backoff_ms;
      return settled;
    };
    // Looked at again by the next drain: only a request costs anything.
    if (!serverAnswering()) return settled;
    if (!b.wait_ms) {
      if (auto r = readVerdictBound(); !r) return later();
    }
    // Those due, the longest overdue first; a copy, as each settle takes
    // its id out.
    std::vector<std::pair<int64_t, std::string>> due;
    int64_t next = INT64_MAX;
    for (const std::string& id : u.ids) {
      // Its verdict is in hand, waiting for the database.
      if (waiting_verdicts.contains(id)) continue;
      const int64_t deadline = verdictDeadline(id).value_or(now);
      if (deadline <= now) {
        due.emplace_back(deadline, id);
      } else {
        next = std::min(next, deadline);
      }
    }
    std::sort(due.begin(), due.end());
    if (due.size() > kLookupsPerDrain) {
      due.resize(kLookupsPerDrain);
      next = now;  // the rest at the next drain
    }
    for (const auto& [deadline, msg_id] : due) {
      auto stored = lookUpStored(subject_mutation_ack_prefix + "." + opts.principal + "." + msg_id);
      if (!stored) return unexpected(stored.error());
      if (stored->kind == StoredLookup::Kind::unanswered) return later();
      if (stored->kind == StoredLookup::Kind::found) {
        auto done = settleOrWait(msg_id, stored->body, failing, false);
        if (!done) return unexpected(done.error());
        if (*done) ++settled;
        continue;
      }
      auto lost = loseUnsettled(msg_id, "no_verdict");
      if (!lost) {
        log::info(log::Scope::Libqv, "verdicts: {s} not listed lost yet ({s})",
                  {msg_id, log::Arg::error(lost.error().name())});
        return later();
      }
      if (*lost) ++settled;
    }
    b.backoff_ms = 0;
    b.due_ms = next;
    return settled;
  });
}

}  // namespace qv::client

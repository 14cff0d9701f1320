// Resting tails: a stream whose batch the database could not store (a full
// disk, a lock held elsewhere) has its tail dropped, since the batch stays
// unacknowledged and a tail that pulled on would deliver what follows it.
// What was admitted and not applied is kept and applied again before
// anything else of the stream: at the start of each poll, and within a
// poll's wait after 1 s, then 2, 4, 8 and at most every 16 s, as a failed
// step is tried again. Meanwhile the server makes no consumer and delivers
// nothing again for it, the other streams are pulled as ever, and the poll
// lists the stream's tenant among the unreadable ones; once the database
// takes the batch, the stream's tail opens anew from the position it
// reached.
#include <algorithm>

#include "client/names.h"
#include "client/sync_client.h"
#include "platform/log.h"

namespace qv::client {
namespace {

constexpr std::chrono::milliseconds kFirstRetry{1000};
constexpr std::chrono::milliseconds kMaxRetry{16000};

uint64_t seqOf(const jetstream::JetStreamMessage& m) { return m.metadata.sequence.stream; }

}  // namespace

void SyncClient::restTail(std::string_view stream, const Error& err, std::vector<jetstream::JetStreamMessage> batch) {
  dropTail(stream);
  resetFlow(stream);
  const size_t kept = batch.size();
  try {
    // Kept with nothing to apply too: the stream waits for its next try
    // rather than have a consumer made for every failed step.
    resting.put(stream, Resting{std::move(batch), err, platform::MonoClock::now() + kFirstRetry, 2 * kFirstRetry});
  } catch (const std::bad_alloc&) {
    return;  // the next poll opens a new tail, which delivers the batch again
  }
  log::info(log::Scope::Libqv,
            "{s}: {d} message(s) kept after {s} \xe2\x80\x94 stored again before the stream is pulled again; the "
            "other streams go on",
            {printableName(stream), kept, log::Arg::error(err.name())});
}

std::optional<platform::MonoTime> SyncClient::replayRested(std::string_view stream, PollReport& report) {
  Resting* r = resting.find(stream);
  if (r == nullptr) return std::nullopt;
  if (platform::MonoClock::now() < r->retry_at) return r->retry_at;
  std::vector<jetstream::JetStreamMessage> pending = std::move(r->batch);
  // Kept again, as it is now, when the database fails again.
  auto failed = [&](const Error& e) -> std::optional<platform::MonoTime> {
    Resting* again = resting.find(stream);
    if (again == nullptr) return std::nullopt;
    again->batch = std::move(pending);
    again->failed = e;
    again->retry_at = platform::MonoClock::now() + again->next;
    again->next = std::min(2 * again->next, kMaxRetry);
    return again->retry_at;
  };
  auto stored = storedSeq(stream);
  if (!stored) return failed(stored.error());
  // What another pass stored meanwhile (a sync's drain) is done.
  std::erase_if(pending, [&](const jetstream::JetStreamMessage& m) { return seqOf(m) <= *stored; });
  bool unread = false;
  auto offered = applyPending(stream, pending, *stored, report, unread);
  if (!offered) return failed(offered.error());
  // What stays past a hole or an unchecked jump comes again with the next
  // tail, which starts from the position.
  (void)resting.erase(stream);
  report.applied += *offered;
  return std::nullopt;
}

void SyncClient::restingPollBegins() {
  for (auto& [stream, r] : resting) {
    r.retry_at = platform::MonoTime::min();
    r.next = kFirstRetry;
  }
}

const Error* SyncClient::restingFailure() const { return resting.empty() ? nullptr : &resting.begin()->second.failed; }

Res<std::vector<std::string>> SyncClient::unfollowedTenants() const {
  auto out = unreadableTenants();
  if (!out) return out;
  return guardAlloc([&]() -> Res<std::vector<std::string>> {
    for (const auto& [stream, entry] : resting) out->push_back(tenantOfStream(stream));
    return std::move(*out);
  });
}

}  // namespace qv::client

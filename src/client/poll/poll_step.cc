// The poll step: one pass of the client's main loop. It applies the schema
// changes the live watch delivered, pulls once across every live tail,
// repairs idle, gone, pruned and lost tails, admits and applies what arrived
// (taking pruned holes through the seeding pass), then replays held events,
// rebases, settles the verdicts already waiting and sends the heartbeat.
//
// Everything runs on the calling thread. The one wait (the pull, the wait
// when there is nothing to pull or the step failed, or the wait while no
// server can be reached) ends early on a wake from another thread or on the
// arrival of a served request or a verdict (the last also on the
// connection's return); a wait longer than the clocks can count is cut to
// kMaxWaitMs. Within its wait a poll tries again what it could not do: a
// failed step after 1 s, then 2, 4, 8 and at most 16 s, and a stream set
// aside or a batch kept for the database when it is due, so a poll that
// waits until woken returns once a fault has passed. A batch the database
// cannot store holds up only its own stream: the others are pulled and
// applied and verdicts settled, the stream's tenant is listed unreadable,
// and a poll with nothing else to tell answers the database's failure. A
// failed step, or that failure, answers at the end of the wait, so a host's
// loop keeps its pace while the database fails. The requests of
// the housekeeping (schema watch and seeding, opening tails, idle checks)
// are not made while the server does not answer; a request made while it
// does not waits at most kRequestCap, so a frozen server costs a poll that
// much once, not a request's full time-out each. The waits of a poll's
// requests end on a wake as its wait does, and those that would outlast its
// wait wait at most a grace from their start: a grace that grows while it
// cuts requests short. What a wake or the grace cut short is not asked
// afresh: the next poll that asks the same takes up the answer on its way
// (nats::RequestScope), so a host that wakes its poll often still has its
// tails opened and checked. A seeding chain begun is finished all the same.
#include <algorithm>
#include <chrono>

#include "client/switches.h"
#include "client/sync_client.h"
#include "client/waits.h"
#include "nats/connection.h"
#include "platform/log.h"

namespace qv::client {
namespace {

constexpr size_t kPullBatch = 100;
constexpr int64_t kIdleCheckMs = 25000;
constexpr std::chrono::seconds kRequestCap{1};
constexpr std::chrono::milliseconds kSilentLook{50};
constexpr int64_t kFirstGraceMs = 250;
constexpr int64_t kMostGraceMs = 5000;  // a request's own time-out
constexpr std::chrono::milliseconds kFirstRetry{1000};
constexpr std::chrono::milliseconds kMaxRetry{16000};
// A wait that ended this close to the time it was cut to ran out: a pull
// request's expiry, kept by the server, may end it a little early.
constexpr std::chrono::milliseconds kCutSlack{100};

uint64_t seqOf(const jetstream::JetStreamMessage& m) { return m.metadata.sequence.stream; }

// Whether a step's report tells the host something: `unreadable` is the
// list the poll's first report gave.
bool tellsSomething(const PollReport& r, const std::vector<std::string>& unreadable) {
  return r.applied > 0 || r.settled > 0 || !r.changed_tables.empty() || !r.seeded.empty() || r.unreadable != unreadable;
}

}  // namespace

Res<PollReport> SyncClient::poll(uint64_t wait_ms) {
  // Requests taken in a poll whose step failed are handed over by the next.
  std::vector<Request> requests = std::move(unreported);
  unreported.clear();
  const bool serving = !serve_subs.empty();
  auto keep = [&](const Error& e) -> Res<PollReport> {
    unreported = std::move(requests);
    return unexpected(e);
  };
  if (serving) {
    if (auto r = drainServe(requests); !r) return keep(r.error());
  }
  auto report = pollInner(wait_ms);
  // Wakes from here on end the next poll's wait.
  wake_mark = wake_count.load();
  if (!report) return keep(report.error());
  if (serving) {
    if (auto r = drainServe(requests); !r) return keep(r.error());
  }
  report->requests = std::move(requests);
  return report;
}

void SyncClient::awaitWork(const platform::Timeout& until) {
  auto inbox = tailInbox();
  nats::Subscription* pinged = inbox ? (*inbox)->inbox_subscription : nullptr;
  if (pinged == nullptr) woken.reset();
  if (wake_count.load() != wake_mark) {
    // Woken since the last poll: its ping of the inbox may have been spent
    // on a pull that was taking deliveries. One still pending goes with it.
    if (pinged != nullptr) (void)pinged->messages.waitWake(platform::Timeout::after(std::chrono::nanoseconds(0)));
    return;
  }
  if (pinged != nullptr) {
    // Deliveries the inbox holds stay there for the next pull.
    (void)pinged->messages.waitWake(until);
  } else {
    (void)woken.wait(until);
  }
}

bool SyncClient::servedWaiting() const {
  return std::any_of(serve_subs.begin(), serve_subs.end(),
                     [](const SubscriptionPtr& sub) { return sub->pending_msgs.load() > 0; });
}

Res<PollReport> SyncClient::pollInner(uint64_t wait_ms) {
  const platform::MonoTime until = platform::MonoClock::now() + std::chrono::milliseconds(boundedWaitMs(wait_ms));
  std::chrono::milliseconds backoff = kFirstRetry;
  std::optional<std::vector<std::string>> first_unreadable;
  restingPollBegins();
  for (;;) {
    std::optional<platform::MonoTime> cut;
    auto stepped = pollStep(until, cut);
    const platform::MonoTime now = platform::MonoClock::now();
    if (stepped) {
      if (!first_unreadable) {
        auto kept = guardAlloc([&]() -> Res<void> {
          first_unreadable = stepped->unreadable;
          return {};
        });
        if (!kept) return stepped;
      }
      if (tellsSomething(*stepped, *first_unreadable)) return stepped;
      // The wait ran out when a stream set aside or a kept batch was due: it
      // is tried within the same wait.
      const bool woken = wake_count.load() != wake_mark || servedWaiting();
      if (cut && now + kCutSlack >= *cut && now < until && !woken) continue;
      // A batch the database cannot store is the news of a poll that has
      // nothing else to tell.
      if (const Error* failing = restingFailure()) return unexpected(*failing);
      return stepped;
    }
    const Error& failed = stepped.error();
    if (failed == Code::Revoked) return stepped;
    // Answered at once, a failed step (a batch the database could not store)
    // would have the host try the same batch again and again: it answers
    // when the poll's wait is over, or when something ends the wait early,
    // and is tried again on a back-off while the wait lasts. A connection
    // that is down has a wait of its own, which its return ends.
    const platform::MonoTime retry = now + backoff;
    const bool unreachable = failed == Code::NotConnected || failed == nats::Error::ConnectionClosed;
    if (unreachable || retry >= until) {
      awaitWork(platform::Timeout::at(until));
      return stepped;
    }
    awaitWork(platform::Timeout::at(retry));
    if (platform::MonoClock::now() < retry || wake_count.load() != wake_mark || servedWaiting()) return stepped;
    backoff = std::min(2 * backoff, kMaxRetry);
  }
}

Res<PollReport> SyncClient::pollStep(platform::MonoTime until, std::optional<platform::MonoTime>& cut) {
  if (auto r = refuseIfRevoked(); !r) return unexpected(r.error());
  if (!t) return fail(Code::NotConnected);
  if (!serverAnswering()) {
    // No server to reach, or one that left a request (or a pull past its
    // expiry) unanswered and has sent nothing since, which its connection
    // is finding out with a PING: the reply says so rather than report an
    // empty step, and it costs the caller the whole wait, so a host's poll
    // loop does not spin. A wake-up ends the wait as it ends a pull; so does
    // the connection's return, or the server heard from again, and the step
    // then goes on with what is left.
    const nats::ConnectionStatus status = t->conn().getStatus();
    const bool for_good =
        status == nats::ConnectionStatus::closed || status == nats::ConnectionStatus::connection_failed;
    if (platform::MonoClock::now() < until) {
      // The connection's return sets `woken`; a server heard from again on
      // the same socket does not, so that is looked at every so often.
      while (true) {
        const auto now = platform::MonoClock::now();
        if (now >= until) break;
        const auto until_look = for_good ? until : std::min(until, now + kSilentLook);
        if (woken.wait(platform::Timeout::at(until_look))) break;
        if (!for_good && serverAnswering()) break;
      }
      woken.reset();
    }
    if (for_good) return fail(nats::Error::ConnectionClosed);
    if (!serverAnswering()) return fail(Code::NotConnected);
  }
  housekeeping_grace_ms = std::clamp(housekeeping_grace_ms, kFirstGraceMs, kMostGraceMs);
  // A wake that came before the poll ends its wait at once, as ever; one that
  // comes while it runs ends the waits of its requests, whose answers a later
  // poll takes up, so a host that wakes often still has its tails opened and
  // checked.
  const nats::RequestScope scope({&wake_count, wake_count.load()}, until,
                                 std::chrono::milliseconds(housekeeping_grace_ms), &positions_epoch);
  auto stepped = guardAlloc([&]() -> Res<PollReport> {
    const nats::RequestCap cap(kRequestCap, true);
    PollReport report;
    if (serverAnswering()) {
      if (auto r = drainSchemaWatch(&report.changed_tables, &report.seeded); !r) {
        log::info(log::Scope::Libqv, "schema watch: {s}", {log::Arg::error(r.error().name())});
      }
    }
    auto streams = cdcStreams();
    if (!streams) return unexpected(streams.error());

    std::vector<std::string> live;
    std::vector<jetstream::PullSubscription*> subs;
    int64_t due_ms = INT64_MAX;                  // the first retry of a stream set aside
    std::optional<platform::MonoTime> rest_due;  // the first retry of a kept batch
    for (const std::string& stream : *streams) {
      if (isDark(stream)) {
        due_ms = std::min(due_ms, dark.find(stream)->retry_at_ms);
        continue;
      }
      // What the database could not store comes first when it is due; the
      // stream is not pulled until it is stored, and the others go on.
      if (auto next = replayRested(stream, report)) {
        rest_due = std::min(rest_due.value_or(*next), *next);
        continue;
      }
      const bool open = std::any_of(tails.begin(), tails.end(), [&](const Tail& tl) { return tl.stream == stream; });
      if (!open && !serverAnswering()) continue;
      auto tail = tailFor(stream);
      if (!tail) {
        darkOrLater(stream, tail.error());
        continue;
      }
      jetstream::PullSubscription* sub = (*tail)->sub.get();
      clearDark(stream);
      live.push_back(stream);
      subs.push_back(sub);
    }
    auto unreadable = unfollowedTenants();
    if (!unreadable) return unexpected(unreadable.error());
    report.unreadable = std::move(*unreadable);

    // The wait ends when a stream set aside or a kept batch is due, to try
    // it again.
    if (due_ms != INT64_MAX) {
      rest_due =
          std::min(rest_due.value_or(platform::MonoTime::max()),
                   platform::MonoClock::now() + std::chrono::milliseconds(std::max<int64_t>(due_ms - wall_ms(), 0)));
    }
    if (rest_due && *rest_due < until) cut = rest_due;
    // A step that already applied a batch kept from an earlier one pulls
    // what is there without waiting for more.
    const platform::MonoTime wait_end = report.applied > 0 ? platform::MonoClock::now() : cut.value_or(until);

    if (live.empty()) {
      // Nothing to pull: the wait is for a wake, a served request or a verdict.
      awaitWork(platform::Timeout::at(wait_end));
      auto settled = drainVerdictsWith(0, 1);
      if (!settled) return unexpected(settled.error());
      report.settled = *settled;
      return report;
    }

    jetstream::PullInbox* inbox = tail_inbox.get();
    uint64_t held_msgs = 0;
    uint64_t held_bytes = 0;
    if (inbox != nullptr && inbox->inbox_subscription != nullptr) {
      held_msgs = inbox->inbox_subscription->pending_msgs.load();
      held_bytes = inbox->inbox_subscription->pending_bytes.load();
    }
    if (inbox == nullptr) return fail(jetstream::Error::NotOnThisInbox);
    const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait_end - platform::MonoClock::now());
    const int64_t wait_ns = std::max<int64_t>(wait_ms.count(), 1) * 1000000;
    auto fetched = inbox->fetch(subs, kPullBatch, jetstream::TimeoutValue::duration(wait_ns));
    if (!fetched) {
      if (fetched.error() != jetstream::Error::NoResponders) return fail(fetched.error());
      tr("fetch \xe2\x86\x92 NoResponders: every tail's consumer is gone \xe2\x80\x94 reopening all");
      bool any_new = false;
      for (const std::string& stream : live) {
        if (consumerJustMade(stream)) {
          any_new = true;
          continue;
        }
        reopenOrDark(stream);
      }
      if (any_new) awaitWork(platform::Timeout::at(std::min(wait_end, platform::MonoClock::now() + kNewConsumerPause)));
      auto settled = drainVerdictsWith(0, 1);
      if (!settled) return unexpected(settled.error());
      report.settled = *settled;
      auto again = unfollowedTenants();
      if (!again) return unexpected(again.error());
      report.unreadable = std::move(*again);
      return report;
    }
    jetstream::MultiBatch& batch = *fetched;
    if (after_pull_for_test) after_pull_for_test(batch.messages.size());

    size_t not_yet = 0;
    for (size_t i = 0; i < live.size() && i < batch.gone.size(); ++i) {
      if (!batch.gone[i]) continue;
      if (consumerJustMade(live[i])) {
        ++not_yet;
        continue;
      }
      log::warning(log::Scope::Libqv, "{s}: tail consumer gone \xe2\x80\x94 reopening", {live[i]});
      reopenOrDark(live[i]);
    }
    if (not_yet > 0 && batch.messages.empty()) {
      awaitWork(platform::Timeout::at(std::min(wait_end, platform::MonoClock::now() + kNewConsumerPause)));
    }

    // Each stream's messages, in batch order; the rest go with the batch.
    const size_t batch_size = batch.messages.size();
    std::vector<std::vector<jetstream::JetStreamMessage>> per(streams->size());
    for (jetstream::JetStreamMessage& m : batch.messages) {
      auto at = std::find(streams->begin(), streams->end(), m.metadata.stream);
      if (at != streams->end()) per[static_cast<size_t>(at - streams->begin())].push_back(std::move(m));
    }

    for (size_t s = 0; s < streams->size(); ++s) {
      const std::string& stream = (*streams)[s];
      std::vector<jetstream::JetStreamMessage>& msgs = per[s];
      // Resting: its kept batch goes first, and a tail opened for an idle
      // check would deliver what follows it. A delivery of its dropped tail
      // left unacknowledged comes again with the next one.
      if (resting.contains(stream)) continue;
      // Every tail of the pull, those that got nothing too: a tail stuck at
      // zero is what someone tracing a stalled client looks for.
      if (traceEnabled() && std::find(live.begin(), live.end(), stream) != live.end()) {
        auto pos = storedSeq(stream);
        if (!pos) return unexpected(pos.error());
        uint64_t bytes = 0;
        for (const auto& m : msgs) bytes += m.msg ? m.msg->data().size() : 0;
        const uint64_t first = msgs.empty() ? 0 : seqOf(msgs.front());
        const uint64_t last = msgs.empty() ? 0 : seqOf(msgs.back());
        tr("{s}: fetched {d} msg(s) [{d}..{d}] of {d} in the batch ({d} KiB), position {d}; inbox held {d} msg(s) / "
           "{d} KiB before the pull",
           {stream, msgs.size(), first, last, batch_size, bytes / 1024, *pos, held_msgs, held_bytes / 1024});
      }
      if (msgs.empty()) {
        if (auto r = idleCheck(stream, report); !r) return unexpected(r.error());
        continue;
      }
      std::vector<jetstream::JetStreamMessage> unapplied;
      auto offered = takeDeliveries(stream, msgs, report, unapplied);
      if (!offered) {
        // What this pull brought past the stored position was not applied
        // and stays unacknowledged: a tail that pulled on would deliver what
        // follows it, and the position would move past it. The stream rests
        // until the database takes what it kept of the batch; the other
        // streams' batches are theirs to store.
        restTail(stream, offered.error(), std::move(unapplied));
        continue;
      }
      report.applied += *offered;
    }

    if (report.applied > 0) retryHeld(&report.changed_tables);
    drainRebase();
    auto settled = drainVerdictsWith(0, 1);
    if (!settled) return unexpected(settled.error());
    report.settled = *settled;
    if (auto r = heartbeatIfDue(); !r) {
      log::info(log::Scope::Libqv, "heartbeat: {s}", {log::Arg::error(r.error().name())});
    }
    auto last_unreadable = unfollowedTenants();
    if (!last_unreadable) return unexpected(last_unreadable.error());
    report.unreadable = std::move(*last_unreadable);
    return report;
  });
  if (!scope.wake().woken()) {
    if (scope.ended() > 0) {
      housekeeping_grace_ms = std::min(2 * housekeeping_grace_ms, kMostGraceMs);
    } else if (scope.shortened() > 0) {
      housekeeping_grace_ms -= housekeeping_grace_ms / 8;
    }
  }
  return stepped;
}

bool SyncClient::consumerJustMade(std::string_view stream) {
  auto tail = std::find_if(tails.begin(), tails.end(), [&](const Tail& t) { return t.stream == stream; });
  if (tail == tails.end() || wall_ms() - tail->made_ms >= kNewConsumerMs || tail->delivered_ms > tail->made_ms) {
    return false;
  }
  log::info(log::Scope::Libqv, "{s}: tail consumer {s} made {d} ms ago not reachable yet \xe2\x80\x94 pulled again",
            {stream, tail->sub->consumer_info.name, wall_ms() - tail->made_ms});
  return true;
}

void SyncClient::reopenOrDark(std::string_view stream) {
  auto tail = tailFor(stream);
  if (!tail) {
    darkOrLater(stream, tail.error());
    return;
  }
  if (auto r = reopenTail(**tail); !r) darkOrLater(stream, r.error());
}

bool SyncClient::seedAcrossGap(std::string_view stream, PollReport& report, const char* gap) {
  // Held open until its next attempt: a pass now would find the same chains.
  if (gapWaits(stream)) return true;
  reseed_pending = false;
  if (auto r = runSeedingPass(&report.seeded); !r) {
    log::error(log::Scope::Libqv, "{s}: re-seed after the {s} failed: {s}",
               {stream, gap, log::Arg::error(r.error().name())});
  }
  return reseed_pending || open_gaps.contains(stream);
}

Res<void> SyncClient::idleCheck(std::string_view stream, PollReport& report) {
  if (isDark(stream) || !serverAnswering()) return {};
  auto tail = tailFor(stream);
  if (!tail) return {};
  const int64_t now = wall_ms();
  if (now - (*tail)->watch_ms < kIdleCheckMs) return {};
  const int64_t watched = (*tail)->watch_ms;
  (*tail)->watch_ms = now;
  auto pos = storedSeq(stream);
  if (!pos) return unexpected(pos.error());
  const std::string consumer = (*tail)->sub->consumer_info.name;
  const int64_t idle_ms = now - (*tail)->delivered_ms;
  const nats::RequestScope* scope = nats::RequestScope::current();
  const uint64_t ended = scope != nullptr ? scope->ended() : 0;
  const TailHealth health = tailHealth(stream, consumer, *pos, idle_ms);
  if (scope != nullptr && scope->ended() != ended) {
    // Cut short by the poll's wait or a wake: it tells nothing, and the next
    // poll checks again.
    (*tail)->watch_ms = watched;
    return {};
  }
  switch (health.kind) {
    case TailHealth::Kind::fine:
      if (health.value > *pos) return persistSeq(stream, health.value);
      return {};
    case TailHealth::Kind::deaf:
      log::warning(
          log::Scope::Libqv,
          "{s}: tail deaf \xe2\x80\x94 {d} message(s) pending on the server for {s}, nothing delivered for {d} "
          "s (position {d}); reopening",
          {stream, health.value, consumer, idle_ms / 1000, *pos});
      reopenOrDark(stream);
      return {};
    case TailHealth::Kind::gone:
      log::warning(log::Scope::Libqv,
                   "{s}: tail consumer {s} gone from the server (position {d}) \xe2\x80\x94 reopening",
                   {stream, consumer, *pos});
      reopenOrDark(stream);
      return {};
    case TailHealth::Kind::pruned:
      log::warning(log::Scope::Libqv,
                   "{s}: the stream dropped {d} message(s) after position {d} before they were delivered \xe2\x80\x94 "
                   "healing from the chain",
                   {stream, health.value - *pos - 1, *pos});
      if (seedAcrossGap(stream, report, "prune")) {
        log::warning(log::Scope::Libqv,
                     "{s}: the gap stays open \xe2\x80\x94 waiting for the producer's next generation", {stream});
      }
      return {};
  }
  return {};
}

Res<uint64_t> SyncClient::takeDeliveries(std::string_view stream, std::vector<jetstream::JetStreamMessage>& msgs,
                                         PollReport& report, std::vector<jetstream::JetStreamMessage>& unapplied) {
  std::string consumer;
  if (auto tail = tailFor(stream)) {
    (*tail)->delivered_ms = wall_ms();
    consumer = (*tail)->sub->consumer_info.name;
  }
  auto stored = storedSeq(stream);
  if (!stored) return unexpected(stored.error());
  auto admitted = admit(stream, consumer, msgs);
  if (!admitted) return unexpected(admitted.error());
  std::vector<jetstream::JetStreamMessage> pending = std::move(*admitted);
  bool unread = false;  // the last look for a hole could not read the stream
  auto applied = applyPending(stream, pending, *stored, report, unread);
  if (!applied) {
    unapplied = std::move(pending);
    return unexpected(applied.error());
  }

  auto flow = flowFor(stream);
  if (!flow) return unexpected(flow.error());
  if ((*flow)->gap || unread) {
    auto pos = storedSeq(stream);
    if (!pos) return unexpected(pos.error());
    log::warning(log::Scope::Libqv, "{s}: reopening the tail from position {d} after a {s}",
                 {stream, *pos, unread ? "jump it could not check" : "lost delivery"});
    dropTail(stream);
    resetFlow(stream);
  }
  return applied;
}

Res<uint64_t> SyncClient::applyPending(std::string_view stream, std::vector<jetstream::JetStreamMessage>& pending,
                                       uint64_t last, PollReport& report, bool& unread) {
  uint64_t applied = 0;
  // Applies the first n pending messages after `last`; `last` moves to the
  // position the apply stored.
  auto apply = [&](size_t n, const char* what) -> Res<void> {
    const uint64_t gated_before = gated;
    const size_t noted = report.changed_tables.size();
    uint64_t max_seq = last;
    auto offered = applyBatch(&report.changed_tables, stream, std::span<jetstream::JetStreamMessage>(pending.data(), n),
                              last, max_seq);
    if (!offered) {
      // Named as its events landed, in a transaction that did not stand; the
      // other streams' report goes on.
      report.changed_tables.resize(noted);
      return unexpected(offered.error());
    }
    applied += *offered;
    tr("{s}: offered {d} event(s){s}, gated {d}, position {d} \xe2\x86\x92 {d}",
       {stream, *offered, what, gated - gated_before, last, max_seq});
    last = max_seq;
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    return {};
  };

  while (!pending.empty()) {
    unread = false;
    const std::optional<size_t> cut = firstHole(stream, pending, last, &unread);
    if (!cut) {
      if (auto r = apply(pending.size(), ""); !r) return unexpected(r.error());
      break;
    }
    if (*cut > 0) {
      if (auto r = apply(*cut, " before a hole"); !r) return unexpected(r.error());
      continue;
    }
    const uint64_t first_here = seqOf(pending.front());
    if (unread) {
      // Maybe no hole at all, only a slow server: nothing past the jump is
      // applied, and the tail starts again from the position (below), since
      // a tail that pulled on would deliver what follows and the position
      // would move past these.
      log::warning(log::Scope::Libqv,
                   "{s}: the stream's sequence jumps from {d} to {d} and where it starts cannot be read now "
                   "\xe2\x80\x94 asked again from the position at a later poll",
                   {stream, last, first_here});
      break;
    }
    log::warning(log::Scope::Libqv,
                 "{s}: {d} message(s) pruned under the live consumer (position {d}, delivered {d}) \xe2\x80\x94 taking "
                 "the gap: re-seeding the tables routed to it",
                 {stream, first_here - last - 1, last, first_here});
    uint64_t healed = last;
    if (!seedAcrossGap(stream, report, "hole")) {
      auto pos = storedSeq(stream);
      if (!pos) return unexpected(pos.error());
      healed = *pos;
    }
    // A pass that moved nothing, because it failed or could not read the
    // stream, healed nothing either: applying past the hole would skip for
    // good what the stream dropped. The next poll's pass tries again.
    if (healed <= last) {
      // Listed, and tried again at the next pass, unless the pass already
      // holds it open with its own next attempt.
      if (!open_gaps.contains(stream)) gapStaysOpen(stream);
      // Left unacknowledged: the server delivers them again later.
      log::warning(log::Scope::Libqv,
                   "{s}: the hole stays open \xe2\x80\x94 waiting for the producer's next generation before moving "
                   "past it",
                   {stream});
      break;
    }
    // The chain holds everything up to its cut: those messages are done.
    std::vector<jetstream::JetStreamMessage> rest;
    for (jetstream::JetStreamMessage& m : pending) {
      if (seqOf(m) <= healed) {
        (void)m.ack();  // one that cannot be sent comes again and is skipped then
      } else {
        rest.push_back(std::move(m));
      }
    }
    pending = std::move(rest);
    last = healed;
  }

  return applied;
}

}  // namespace qv::client

// The one-shot drain of a change stream: a pull consumer of its own reads the
// stream from the stored position to its end through the same admission and
// batch apply as the tails. Lost deliveries recreate the consumer from the
// position (at most 50 times without progress); a consumer the server lost is
// recreated once per run, but one made moments ago that answers "no
// responders" is pulled again for a while (on a cluster it is not reachable
// at once); a hole the stream pruned ends the run, and the
// drain re-seeds the stream's tables and runs again, three runs at most. A
// jump in the sequence while the stream's start cannot be read ends the run
// too, and the tail goes on from the position.
#include <algorithm>

#include "client/sync_client.h"
#include "platform/log.h"

namespace qv::client {
namespace {

constexpr uint64_t kDrainInactiveNs = 30'000'000'000;
constexpr size_t kDrainBatch = 100;
constexpr int64_t kDrainWaitNs = 900'000'000;
constexpr uint32_t kMaxRecreations = 50;
constexpr uint8_t kMaxRuns = 3;

// One run of a drain: its current consumer and its recreation counts.
class DrainRun {
 public:
  DrainRun(SyncClient& c, std::string_view stream) : c_(c), stream_(stream) {}

  // True when the run ended at a pruned hole.
  Res<bool> run() {
    auto start = c_.storedSeq(stream_);
    if (!start) return unexpected(start.error());
    reopen_pos_ = *start;
    if (auto r = replace(); !r) {
      // A close cut the create short: that says nothing of the stream.
      if (r.error() == Error(nats::Error::Interrupted)) return unexpected(r.error());
      // As the poll's tails do: a stream no consumer can be made on is set
      // aside, and the drain of the others goes on.
      c_.markDark(stream_, r.error());
      return false;
    }
    c_.clearDark(stream_);
    if (SyncClient::nothingPending(*sub_)) return end();
    for (;;) {
      auto batch = sub_->fetch(kDrainBatch, jetstream::TimeoutValue::duration(kDrainWaitNs));
      if (!batch) {
        const jetstream::Error e = batch.error();
        if (e == jetstream::Error::Timeout) {
          auto idle = onIdle();
          if (!idle) return unexpected(idle.error());
          if (*idle == Next::end) return end();
          continue;
        }
        if (e == jetstream::Error::NoResponders && notReachableYet()) {
          // Not gone: pulled again after a pause, as the poll's tails are.
          (void)platform::sleepFor(kNewConsumerPause);
          continue;
        }
        if ((e != jetstream::Error::NoResponders && e != jetstream::Error::ConsumerSequenceMismatch) || reopened_) {
          return fail(e);
        }
        // The server lost the consumer (or its sequence): once per run a new
        // one takes over from the position, the flow left as it is.
        reopened_ = true;
        if (auto r = replace(); !r) return unexpected(r.error());
        if (SyncClient::nothingPending(*sub_)) return end();
        continue;
      }
      auto next = onBatch(batch->messages);
      if (!next) return unexpected(next.error());
      if (*next == Next::pruned) return true;
      if (*next == Next::unread) return false;
      if (*next == Next::end) return end();
      if (c_.drain_batch_for_test) c_.drain_batch_for_test(consumer());
    }
  }

 private:
  enum class Next : uint8_t { fetch, end, pruned, unread };

  // A new consumer from the stored position; the old one is released after.
  Res<void> replace() {
    auto fresh = c_.openConsumer(stream_, kDrainInactiveNs, nullptr);
    if (!fresh) return unexpected(fresh.error());
    sub_ = std::move(*fresh);
    seen_.reset();
    made_ = platform::MonoClock::now();
    return {};
  }

  // The current consumer was made moments ago and has delivered nothing.
  bool notReachableYet() const {
    return !seen_ && platform::MonoClock::now() - made_ < std::chrono::milliseconds(kNewConsumerMs);
  }

  const std::string& consumer() const { return sub_->consumer_info.name; }

  // The position rose since the last recreation: the count starts again.
  Res<uint64_t> progress() {
    auto pos = c_.storedSeq(stream_);
    if (!pos) return unexpected(pos.error());
    if (*pos > reopen_pos_) {
      reopen_pos_ = *pos;
      gap_reopens_ = 0;
    }
    return *pos;
  }

  Res<Next> onBatch(std::vector<jetstream::JetStreamMessage>& messages) {
    if (messages.empty()) return Next::end;
    const uint64_t last_delivered = messages.back().metadata.sequence.stream;
    bool caught_up = messages.back().metadata.num_pending == 0;
    for (const jetstream::JetStreamMessage& m : messages) {
      if (m.metadata.consumer == consumer())
        seen_ = LastDelivery{m.metadata.sequence.consumer, m.metadata.sequence.stream};
    }
    auto kept = c_.admit(stream_, consumer(), messages);
    if (!kept) return unexpected(kept.error());
    auto stored = c_.storedSeq(stream_);
    if (!stored) return unexpected(stored.error());
    if (!kept->empty()) {
      bool unread = false;
      const std::optional<size_t> hole = c_.firstHole(stream_, *kept, *stored, &unread);
      const size_t upto = hole ? *hole : kept->size();
      if (upto > 0) {
        uint64_t max_seq = *stored;
        auto applied = c_.applyBatch(nullptr, stream_, std::span(*kept).first(upto), *stored, max_seq);
        if (!applied) return unexpected(applied.error());
      }
      if (hole) {
        auto pos = c_.storedSeq(stream_);
        if (!pos) return unexpected(pos.error());
        const uint64_t delivered = (*kept)[*hole].metadata.sequence.stream;
        if (unread) {
          // Where the stream starts could not be read: perhaps no hole at
          // all. Nothing past the jump is applied, and the tail goes on from
          // the position.
          log::warning(log::Scope::Libqv,
                       "{s}: the stream's sequence jumps from {d} to {d} under the drain and where it starts cannot "
                       "be read now \xe2\x80\x94 the tail goes on from the position",
                       {stream_, *pos, delivered});
          return Next::unread;
        }
        log::warning(log::Scope::Libqv, "{s}: {d} message(s) pruned under the drain (position {d}, delivered {d})",
                     {stream_, delivered - *pos - 1, *pos, delivered});
        return Next::pruned;
      }
    }
    auto pos = progress();
    if (!pos) return unexpected(pos.error());
    // A last delivery that admission did not keep (lost on the way) is not
    // the end: the next fetch times out and the idle step reads it again.
    if (*pos < last_delivered) caught_up = false;
    auto flow = c_.flowFor(stream_);
    if (!flow) return unexpected(flow.error());
    if ((*flow)->gap) {
      c_.resetFlow(stream_);
      if (gap_reopens_ >= kMaxRecreations) {
        log::warning(log::Scope::Libqv,
                     "{s}: 50 consumer recreations without progress (position {d}) \xe2\x80\x94 ending the drain; the "
                     "tail takes over",
                     {stream_, *pos});
        return Next::end;
      }
      log::warning(log::Scope::Libqv, "{s}: recreating the drain's consumer from position {d} after a lost delivery",
                   {stream_, *pos});
      if (auto r = replace(); !r) return unexpected(r.error());
      ++gap_reopens_;
      caught_up = SyncClient::nothingPending(*sub_);
    }
    return caught_up ? Next::end : Next::fetch;
  }

  // The fetch timed out: deliveries still unacknowledged on the consumer were
  // lost on the way, and a new consumer reads them again.
  Res<Next> onIdle() {
    auto pos = progress();
    if (!pos) return unexpected(pos.error());
    if (gap_reopens_ >= kMaxRecreations) return Next::end;
    if (c_.unackedOn(stream_, consumer()) == 0) return Next::end;
    log::warning(log::Scope::Libqv,
                 "{s}: drain idle with deliveries unacknowledged on {s} \xe2\x80\x94 lost in transit; recreating the "
                 "consumer from position {d}",
                 {stream_, consumer(), *pos});
    c_.resetFlow(stream_);
    if (auto r = replace(); !r) return unexpected(r.error());
    ++gap_reopens_;
    return SyncClient::nothingPending(*sub_) ? Next::end : Next::fetch;
  }

  // The stream's end: a later position that tail health reports as fine is
  // stored (events of tables not followed came last).
  Res<bool> end() {
    auto at = c_.storedSeq(stream_);
    if (!at) return unexpected(at.error());
    const uint64_t to = c_.caughtUpTo(stream_, consumer(), *at, seen_);
    if (to > *at) {
      if (auto r = c_.persistSeq(stream_, to); !r) return unexpected(r.error());
    }
    log::info(log::Scope::Libqv, "{s}: drained to seq {d}", {stream_, std::max(to, *at)});
    return false;
  }

  SyncClient& c_;
  std::string_view stream_;
  std::unique_ptr<jetstream::PullSubscription> sub_;
  uint64_t reopen_pos_ = 0;
  uint32_t gap_reopens_ = 0;
  bool reopened_ = false;
  std::optional<LastDelivery> seen_;  // the current consumer's last delivery to this run
  platform::MonoTime made_{};         // when the current consumer was made
};

}  // namespace

Res<void> SyncClient::drainStream(std::string_view stream) {
  for (uint8_t attempt = 0;;) {
    auto pruned = drainStreamOnce(stream);
    if (!pruned) return unexpected(pruned.error());
    if (!*pruned) return {};
    if (attempt + 1 == kMaxRuns) {
      log::warning(log::Scope::Libqv,
                   "{s}: pruned under the drain three times \xe2\x80\x94 this client applies slower than the stream "
                   "prunes; the live tail continues from the chain's cutoff",
                   {stream});
      return {};
    }
    ++attempt;
    log::info(log::Scope::Libqv, "{s}: re-seeding the tables routed to it, then draining again ({d}/3)",
              {stream, attempt});
    if (auto r = runSeedingPass(nullptr); !r) return r;
  }
}

Res<bool> SyncClient::drainStreamOnce(std::string_view stream) { return DrainRun(*this, stream).run(); }

bool SyncClient::nothingPending(const jetstream::PullSubscription& sub) {
  return sub.consumer_info.num_pending == 0 && sub.consumer_info.num_ack_pending == 0;
}

uint64_t SyncClient::unackedOn(std::string_view stream, std::string_view consumer) {
  if (!t) return 0;
  auto info = t->js().getConsumerInfo(stream, consumer);
  return info ? info->num_ack_pending : 0;
}

uint64_t SyncClient::caughtUpTo(std::string_view stream, std::string_view consumer, uint64_t pos,
                                std::optional<LastDelivery> seen) {
  const TailHealth health = tailHealth(stream, consumer, pos, 0, seen);
  return health.kind == TailHealth::Kind::fine ? health.value : pos;
}

}  // namespace qv::client

// Keep-alive PINGs with stale detection, the PING that probes a server
// which left a request unanswered, and the publication drain's PING.
#include "nats/connection.h"
#include "nats/connection_internal.h"
#include "platform/log.h"

namespace qv::nats {

Result<void> Connection::checkAndSendPing() {
  if (options_.ping_interval.count() == 0) return {};
  auto now = platform::MonoClock::now();
  auto lock = platform::lockCancelable(mutex_);
  if (!lock) return unexpected(Error::Canceled);
  if (now - ping_time_ < options_.ping_interval) return {};
  uint32_t outstanding = pings_out_.fetch_add(1);
  if (outstanding >= options_.max_pings_out) {
    log::warning(log::Scope::Nats, "Stale connection: {d} unanswered PINGs", {outstanding + 1});
    return unexpected(Error::StaleConnection);
  }
  auto r = write_buffer_.appendUnmetered("PING\r\n");
  if (!r) return r;
  outgoing_pings_ += 1;
  ping_time_ = now;
  return {};
}

// The keep-alive alone would take two ping intervals to find a frozen server
// or a peer gone without closing the socket; a request left unanswered is
// reason enough to ask at once. The probe's PING counts like any other, so
// its PONG keeps the drain's PONG count in step.
void Connection::probeSilence(uint64_t reads) {
  platform::Lock lock(mutex_);
  probeSilenceLocked(reads);
}

void Connection::probeSilenceLocked(uint64_t reads) {
  if (status_ != ConnectionStatus::connected || exit_signal_ == nullptr) return;
  // A probe already waiting stands, unless the server spoke since it began:
  // this silence is a new one.
  if (probe_deadline_ && probe_reads_ == reads_.load()) return;
  const auto deadline = options_.timeout.deadline();
  if (!deadline) return;
  if (!write_buffer_.appendUnmetered("PING\r\n")) return;
  outgoing_pings_ += 1;
  probe_reads_ = reads;
  probe_deadline_ = *deadline;
  exit_signal_->nudge();
}

bool Connection::SilenceWatch::watch(uint64_t r, platform::MonoTime at) {
  if (due && reads > r) return false;  // settled already: a read came after `r`
  if (due && reads == r && *due <= at) return false;
  // A later time replacing an earlier one is found when the run loop wakes
  // for the earlier.
  const bool sooner = !due || at < *due;
  reads = r;
  due = at;
  return sooner;
}

std::optional<uint64_t> Connection::SilenceWatch::missed(uint64_t reads_now, platform::MonoTime now) {
  if (!due || (reads_now == reads && now < *due)) return std::nullopt;
  due.reset();
  if (reads_now != reads) return std::nullopt;
  return reads;
}

void Connection::awaitAnswer(uint64_t reads, platform::MonoTime due) {
  platform::Lock lock(mutex_);
  if (status_ != ConnectionStatus::connected || exit_signal_ == nullptr) return;
  if (owed_.watch(reads, due)) exit_signal_->nudge();
}

void Connection::watchQuiet(uint64_t reads, platform::MonoTime at) {
  platform::Lock lock(mutex_);
  if (status_ != ConnectionStatus::connected || exit_signal_ == nullptr) return;
  if (quiet_.watch(reads, at)) exit_signal_->nudge();
}

Result<void> Connection::checkProbe() {
  auto lock = platform::lockCancelable(mutex_);
  if (!lock) return unexpected(Error::Canceled);
  const auto now = platform::MonoClock::now();
  if (auto reads = owed_.missed(reads_.load(), now)) {
    log::info(log::Scope::Nats, "Nothing heard from the server by the time it owed an answer; sending a PING");
    reads_at_timeout_.store(*reads);
    probeSilenceLocked(*reads);
  }
  // Not yet a request left unanswered: its own time-out says that.
  if (auto reads = quiet_.missed(reads_.load(), now)) probeSilenceLocked(*reads);
  if (!probe_deadline_) return {};
  if (reads_.load() != probe_reads_) {
    probe_deadline_.reset();
    return {};
  }
  if (now < *probe_deadline_) return {};
  probe_deadline_.reset();
  log::warning(log::Scope::Nats, "Stale connection: nothing heard after a request went unanswered and a PING");
  return unexpected(Error::StaleConnection);
}

Result<void> Connection::sendDrainPing() {
  platform::Lock lock(mutex_);
  if (drain_ping_id_ != 0) return {};
  auto r = write_buffer_.appendUnmetered("PING\r\n");
  if (r) {
    outgoing_pings_ += 1;
    drain_ping_id_ = outgoing_pings_;
    return {};
  }
  if (r.error() == Error::Canceled) return r;
  log::error(log::Scope::Nats, "Failed to send drain ping, completing drain: {s}",
             {log::Arg::error(errorName(r.error()))});
  lock.unlock();
  notifyPublishDrainComplete();
  return {};
}

void Connection::notifyPublishDrainComplete() {
  DrainState expected = DrainState::draining_pubs;
  if (drain_state_.compare_exchange_strong(expected, DrainState::drain_complete)) drain_completion_.set();
}

void Connection::subscriptionDrainCompleted(Subscription&) {
  if (drain_state_.load() != DrainState::draining_subs) return;
  if (drain_subscription_count_.fetch_sub(1) != 1) return;
  DrainState expected = DrainState::draining_subs;
  if (!drain_state_.compare_exchange_strong(expected, DrainState::draining_pubs)) return;
  // A Canceled here stays requested on the calling task's stop token, so that
  // task still sees it at its next cancellation point.
  (void)sendDrainPing();
}

}  // namespace qv::nats

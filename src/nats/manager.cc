// The manager loop: one connection attempt after another, with the first
// connect's one-pass-over-the-pool rule and the reconnection waits and jitter.
#include <cmath>
#include <cstdio>
#include <random>

#include "nats/connection.h"
#include "nats/connection_internal.h"
#include "platform/log.h"

namespace qv::nats {
namespace {

// xoshiro256** seeded through SplitMix64, made afresh for each delay.
class Xoshiro256 {
 public:
  // Stretches one seed into four state words. The four inputs to the mixing differ and the mixing
  // is one-to-one, so the words cannot all be zero, a state from which the generator would yield
  // zeros forever.
  explicit Xoshiro256(uint64_t seed) {
    for (auto& s : s_) {
      seed += 0x9e3779b97f4a7c15ULL;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      s = z ^ (z >> 31);
    }
  }
  uint64_t next() {
    uint64_t result = rotl(s_[1] * 5, 7) * 9;
    uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, bound) without modulo bias.
  uint64_t below(uint64_t bound) {
    // The largest multiple of bound that fits. For bound 10 it ends in ...610, and the six top
    // draws up to ...615 are thrown away, since they would favour the low remainders. A bound of 0
    // would divide by zero; the caller passes positive jitter alone.
    uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    uint64_t x;
    do {
      x = next();
    } while (x >= limit);
    return x % bound;
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

// Turns 1.500 into "1.5" and 2.000 into "2". The decimal point stops the stripping of zeros, so
// 100.000 becomes "100" and not "1".
std::string trimmedDecimal(double value, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", value);
  std::string s(buf);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + unit;
}

}  // namespace

// Writes whole units from years down to minutes, skipping those that are zero, then the remainder
// in one smaller unit: 90 s gives "1m30s", 3600 s gives "1h", 1500000 ns gives "1.5ms" and zero
// gives "0ns".
std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  std::string out;
  uint64_t rest;
  if (ns < 0) {
    out = "-";
    // Negating the lowest int64_t would overflow, so one is added before the negation and again
    // after it, in unsigned: -5 becomes 4, then 5.
    rest = static_cast<uint64_t>(-(ns + 1)) + 1;
  } else {
    rest = static_cast<uint64_t>(ns);
  }
  constexpr uint64_t kSec = 1000000000ULL;
  const struct {
    uint64_t size;
    const char* unit;
  } big[] = {{365ULL * 86400 * kSec, "y"},
             {7ULL * 86400 * kSec, "w"},
             {86400ULL * kSec, "d"},
             {3600ULL * kSec, "h"},
             {60ULL * kSec, "m"}};
  for (const auto& u : big) {
    if (rest >= u.size) {
      out += std::to_string(rest / u.size) + u.unit;
      rest %= u.size;
    }
  }
  if (rest == 0 && out.size() > (ns < 0 ? 1u : 0u)) return out;
  if (rest >= kSec) return out + trimmedDecimal(static_cast<double>(rest) / 1e9, "s");
  if (rest >= 1000000) return out + trimmedDecimal(static_cast<double>(rest) / 1e6, "ms");
  if (rest >= 1000) return out + trimmedDecimal(static_cast<double>(rest) / 1e3, "us");
  return out + std::to_string(rest) + "ns";
}

std::chrono::nanoseconds Connection::calculateReconnectDelay(uint32_t attempts) {
  // resolved_tls_ is set by connect() before this task starts and not after.
  return computeReconnectDelay(options_.reconnect, attempts, resolved_tls_.has_value());
}

std::chrono::nanoseconds computeReconnectDelay(const ReconnectOptions& r, uint32_t attempts, bool tls) {
  // The callback's delay is used as it is, with neither the base wait nor jitter added.
  if (r.custom_reconnect_delay_cb) return r.custom_reconnect_delay_cb(attempts);
  std::chrono::nanoseconds delay = r.reconnect_wait;
  const std::chrono::nanoseconds jitter = tls ? r.reconnect_jitter_tls : r.reconnect_jitter;
  if (jitter.count() > 0) {
    auto seed = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(platform::MonoClock::now().time_since_epoch()).count());
    Xoshiro256 rng(seed);
    // With a wait of 2 s and jitter of 100 ms, the delay falls from 2 s up to just under 2.1 s.
    delay += std::chrono::nanoseconds(rng.below(static_cast<uint64_t>(jitter.count())));
  }
  return delay;
}

// Yields false when the next attempt is due and true when the connection has finished, in which
// case managerLoop ends. A status change away from reconnecting cuts the wait short. Running into
// the deadline is the normal outcome, so of the wait's errors just Canceled is passed on.
Result<bool> Connection::waitForReconnectDelay(std::chrono::nanoseconds delay) {
  auto deadline = platform::MonoClock::now() + delay;
  auto lock = platform::lockCancelable(mutex_);
  if (!lock) return unexpected(Error::Canceled);
  auto w = status_cond_.wait(*lock, deadline, [this] { return status_ != ConnectionStatus::reconnecting; });
  if (!w && w.error() == platform::TaskError::Canceled) return unexpected(Error::Canceled);
  return finishedLocked();
}

Result<void> Connection::managerLoop() {
  log::debug(log::Scope::Nats, "Manager loop started");
  struct Exit {
    ~Exit() { log::debug(log::Scope::Nats, "Manager loop exited"); }
  } exit_line;
  uint32_t counter = 0;
  size_t server_count;
  {
    platform::Lock lock(mutex_);
    // Read once, so the limit for the first connect stays fixed even if the pool changes later.
    // With 3 servers, the third failed attempt brings counter to 3 and ends the loop.
    server_count = server_pool_.getSize();
  }
  while (true) {
    auto run = runConnection(counter);
    if (!run && run.error() == Error::Canceled) return unexpected(Error::Canceled);
    if (!run && run.error() == Error::ShouldClose) {
      failTerminally(false);
      return {};
    }
    auto lock = platform::lockCancelable(mutex_);
    if (!lock) return unexpected(Error::Canceled);
    if (!run) {
      log::info(log::Scope::Nats, "Connection failed: {s}", {log::Arg::error(errorName(run.error()))});
    } else {
      log::debug(log::Scope::Nats, "Disconnected");
    }
    if (finishedLocked()) return {};
    if (status_ == ConnectionStatus::connecting) {
      ++counter;
      if ((!run && run.error() == Error::NoServerAvailable) || counter >= server_count) {
        // The lock is released first: failTerminally is called without mutex_ held on every path
        // of this loop.
        lock->unlock();
        failTerminally(false);
        return {};
      }
      continue;
    }
    if (!run && run.error() == Error::NoServerAvailable) {
      lock->unlock();
      log::warning(log::Scope::Nats, "No servers left to reconnect to, giving up");
      failTerminally(true);
      return {};
    }
    if (!options_.reconnect.allow_reconnect) {
      lock->unlock();
      log::info(log::Scope::Nats, "Reconnection is disabled, closing connection");
      failTerminally(true);
      return {};
    }
    ConnectionStatus old = status_;
    // Must be set before waitForReconnectDelay, whose wait ends as soon as the status is anything
    // but reconnecting.
    status_ = ConnectionStatus::reconnecting;
    status_cond_.broadcast();
    // Bytes queued for the dead socket are dropped; its waiters wake.
    write_buffer_.reset();
    lock->unlock();
    // The old status was saved above because it has been overwritten by now. Just a connection
    // that was up reports a disconnect, and the callback runs unlocked so that it may call methods
    // that take mutex_.
    if (old == ConnectionStatus::connected && options_.callbacks.disconnected_cb)
      options_.callbacks.disconnected_cb(*this);
    // The connection may have been closed while the lock was free or by the callback itself, so
    // the status is read afresh before going on.
    ConnectionStatus now = getStatus();
    if (now == ConnectionStatus::closed || now == ConnectionStatus::connection_failed) return {};
    // With counter at 0 the next attempt starts at once. The round after that has n = 1, waits for
    // calculateReconnectDelay(1) and is logged as attempt 2.
    uint32_t n = counter++;
    if (n == 0) continue;
    auto delay = calculateReconnectDelay(n);
    log::debug(log::Scope::Nats, "Waiting {s} before reconnection attempt {d}", {formatDuration(delay).c_str(), n + 1});
    auto waited = waitForReconnectDelay(delay);
    if (!waited) return unexpected(waited.error());
    if (*waited) return {};
  }
}

}  // namespace qv::nats

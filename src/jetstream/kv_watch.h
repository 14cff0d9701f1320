// Watching a key-value bucket: an ephemeral push consumer over "$KV.B.>"
// that first delivers the current entries (the newest per key, or every
// stored entry with include_history), marks their end once, then passes on
// changes as they are stored. With updates_only it starts after the newest
// entry: only changes stored after the watch began, and no end marker.
//
// A watch from watchAll outlives outages: its consumer stays on the server
// for 15 minutes without a subscriber, and sends an idle heartbeat every
// 5 s. When nothing, heartbeats included, has come for 15 s, next() asks the
// server for the consumer (on a live connection only); when it is gone, the
// watch is lost for good and says so with ConsumerNotFound, so its owner can
// start a new one and read afresh what it missed.
//
// Ownership: the watcher owns its push subscription (released on
// destruction; the server drops the ephemeral consumer); its KV must outlive
// it at the same address. Entries returned own their messages. Threads: one
// thread at a time.
// Errors: Timeout, the subscription's errors, InvalidSubject and
// InvalidOperation for an unreadable delivery (the watcher stays usable after
// any of them); ConsumerNotFound once the consumer is gone (final).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "jetstream/kv.h"
#include "jetstream/push.h"

namespace qv::jetstream {

class KVWatcher {
 public:
  KVWatcher(const KVWatcher&) = delete;
  KVWatcher& operator=(const KVWatcher&) = delete;

  // The next entry, or none once: the end of the current entries. With
  // ignore_deletes, delete and purge markers are skipped, and the end is
  // still reported when the last current entry was one of them. After a
  // long silence it may ask the server whether the consumer is still there
  // (one request, on a live connection only).
  Result<std::optional<KVEntry>, StoreError> next(const TimeoutValue& timeout);

  // Replaces the monotonic clock (nanoseconds) that times the silence.
  void setClockForTest(std::function<int64_t()> clock) { clock_ = std::move(clock); }

  const KV* kv;
  std::unique_ptr<JetStreamSubscription> sub;
  uint64_t init_pending = 0;
  uint64_t received = 0;
  WatchOptions options;
  bool init_done = false;
  bool return_marker = false;

 private:
  friend class KV;
  KVWatcher(const KV& kv, std::unique_ptr<JetStreamSubscription> sub, const WatchOptions& options)
      : kv(&kv), sub(std::move(sub)), options(options) {}

  // After a silence, whether the consumer is still there: ConsumerNotFound
  // when the server says it is gone, otherwise nothing.
  Result<void, StoreError> checkConsumer();

  std::function<int64_t()> clock_ = monotonicNowNs;
  bool heartbeats_ = false;     // the consumer sends idle heartbeats
  int64_t check_after_ns_ = 0;  // a silence lasting past this asks the server
  bool lost_ = false;
};

}  // namespace qv::jetstream

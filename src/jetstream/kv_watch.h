// Watching a key-value bucket: an ephemeral push consumer over "$KV.B.>"
// that first delivers the current entries (the newest per key, or every
// stored entry with include_history), marks their end once, then passes on
// changes as they are stored.
//
// Ownership: the watcher owns its push subscription (released on
// destruction; the server drops the ephemeral consumer); its KV must outlive
// it at the same address. Entries returned own their messages. Threads: one
// thread at a time.
// Errors: Timeout, the subscription's errors, InvalidSubject and
// InvalidOperation for an unreadable delivery; the watcher stays usable after
// any of them.
#pragma once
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
  // still reported when the last current entry was one of them.
  Result<std::optional<KVEntry>, StoreError> next(const TimeoutValue& timeout);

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
};

}  // namespace qv::jetstream

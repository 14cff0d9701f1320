// Bucket watches and the key listing built on them.
#include "jetstream/kv_watch.h"

#include <unordered_set>

#include "jetstream/js_log.h"
#include "nats/connection.h"

namespace qv::jetstream {

Result<std::unique_ptr<KVWatcher>, StoreError> KV::watchAll(const WatchOptions& options) const {
  auto inbox = js.connection().newInbox();
  if (!inbox) return unexpected(inbox.error());
  ConsumerConfig config;
  config.description = "KV watcher";
  config.deliver_policy = options.include_history ? DeliverPolicy::all : DeliverPolicy::last_per_subject;
  config.deliver_subject = *inbox;
  config.ack_policy = AckPolicy::none;
  config.filter_subjects = std::vector<std::string>{subject_prefix + ">"};
  config.max_ack_pending = 0;
  if (options.meta_only) config.headers_only = true;
  SubscribeOptions subscribe;
  subscribe.stream = stream_name;
  subscribe.config = std::move(config);
  auto sub = js.subscribeSync(std::nullopt, subscribe);
  if (!sub) return unexpected(sub.error());
  std::unique_ptr<KVWatcher> watcher(new KVWatcher(*this, std::move(*sub), options));
  watcher->init_done = options.updates_only || watcher->sub->consumer_info.num_pending == 0;
  watcher->return_marker = watcher->init_done && !options.updates_only;
  return watcher;
}

Result<std::optional<KVEntry>, StoreError> KVWatcher::next(const TimeoutValue& timeout) {
  if (return_marker) {
    return_marker = false;
    return std::optional<KVEntry>();
  }
  const int64_t deadline = timeout.toDeadline(monotonicNowNs()).value_or(INT64_MAX);
  const TimeoutValue wait = timeout.kind == TimeoutValue::Kind::None ? timeout : TimeoutValue::deadline(deadline);
  for (;;) {
    if (timeout.kind != TimeoutValue::Kind::None && monotonicNowNs() >= deadline) return unexpected(Error::Timeout);
    auto delivery = sub->nextMsgTimeout(wait);
    if (!delivery) return unexpected(delivery.error());
    const uint64_t delta = delivery->metadata.num_pending;
    if (logging::debugEnabled()) logging::debug("pending: " + std::to_string(delta));
    if (!init_done) {
      received += 1;
      if (init_pending == 0) init_pending = delta;
      if (received > init_pending || delta == 0) {
        init_done = true;
        return_marker = true;
      }
    }
    nats::MessagePtr msg = std::move(delivery->msg);
    if (logging::debugEnabled()) logging::debug("subject: " + msg->subject);
    if (msg->subject.size() <= kv->subject_prefix.size()) return unexpected(Error::InvalidSubject);
    auto op = entryOperation(*msg);
    if (!op) return unexpected(op.error());
    if (options.ignore_deletes && *op != KVOperation::PUT) {
      // The skipped marker may have been the last current entry: report the
      // end now rather than waiting for a later change to carry it.
      if (return_marker) {
        return_marker = false;
        return std::optional<KVEntry>();
      }
      continue;
    }
    KVEntry entry;
    entry.created = delivery->metadata.timestamp;
    entry.bucket = kv->bucket_name;
    entry.revision = delivery->metadata.sequence.stream;
    entry.delta = delta;
    entry.operation = *op;
    entry.msg = std::move(msg);
    entry.key = std::string_view(entry.msg->subject).substr(kv->subject_prefix.size());
    entry.value = entry.msg->data();
    return std::optional<KVEntry>(std::move(entry));
  }
}

Result<std::vector<std::string>, StoreError> KV::keys() const {
  WatchOptions options;
  options.ignore_deletes = true;
  options.meta_only = true;
  auto watcher = watchAll(options);
  if (!watcher) return unexpected(watcher.error());
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  for (;;) {
    // A time-out before the end of the current entries means the listing is
    // incomplete: that is an error, not a shorter list.
    auto next = (*watcher)->next(TimeoutValue::duration(5'000'000'000));
    if (!next) return unexpected(next.error());
    if (!*next) break;
    std::string key((*next)->key);
    if (seen.insert(key).second) keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace qv::jetstream

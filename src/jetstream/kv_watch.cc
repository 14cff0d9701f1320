// Bucket watches and the key listing built on them.
#include "jetstream/kv_watch.h"

#include <unordered_set>

#include "jetstream/js_log.h"
#include "nats/connection.h"

namespace qv::jetstream {

namespace {

// A long-lived watch survives outages this long: the server removes an
// ephemeral consumer that has had no subscriber for its inactive threshold,
// and a lost consumer means starting over with a full read.
constexpr uint64_t kWatchInactiveNs = 15ull * 60 * 1'000'000'000;
// How often an idle consumer says it is there, and how long a silence must
// last before the watcher asks the server about it.
constexpr uint64_t kHeartbeatNs = 5'000'000'000;
constexpr int64_t kSilenceNs = 3 * static_cast<int64_t>(kHeartbeatNs);

}  // namespace

Result<std::unique_ptr<KVWatcher>, StoreError> KV::watchAll(const WatchOptions& options) const {
  return watch(options, true);
}

Result<std::unique_ptr<KVWatcher>, StoreError> KV::watch(const WatchOptions& options, bool long_lived) const {
  auto inbox = js.connection().newInbox();
  if (!inbox) return unexpected(inbox.error());
  ConsumerConfig config;
  config.description = "KV watcher";
  if (options.updates_only) {
    // Starting at the newest entry would deliver every key's current value
    // first, which a watch for changes would take as changes.
    config.deliver_policy = DeliverPolicy::new_;
  } else {
    config.deliver_policy = options.include_history ? DeliverPolicy::all : DeliverPolicy::last_per_subject;
  }
  config.deliver_subject = *inbox;
  config.ack_policy = AckPolicy::none;
  config.filter_subjects = std::vector<std::string>{subject_prefix + ">"};
  config.max_ack_pending = 0;
  if (options.meta_only) config.headers_only = true;
  if (long_lived) {
    config.idle_heartbeat = kHeartbeatNs;
    config.inactive_threshold = kWatchInactiveNs;
  }
  SubscribeOptions subscribe;
  subscribe.stream = stream_name;
  subscribe.config = std::move(config);
  auto sub = js.subscribeSync(std::nullopt, subscribe);
  if (!sub) return unexpected(sub.error());
  std::unique_ptr<KVWatcher> watcher(new KVWatcher(*this, std::move(*sub), options));
  watcher->init_done = options.updates_only || watcher->sub->consumer_info.num_pending == 0;
  watcher->return_marker = watcher->init_done && !options.updates_only;
  watcher->heartbeats_ = long_lived;
  watcher->check_after_ns_ = watcher->clock_() + kSilenceNs;
  return watcher;
}

Result<void, StoreError> KVWatcher::checkConsumer() {
  if (!heartbeats_ || clock_() < check_after_ns_) return {};
  // During an outage the question would only wait out its time-out; the
  // silence is still there to be checked once the connection is back.
  if (sub->js.connection().getStatus() != nats::ConnectionStatus::connected) return {};
  auto info = sub->js.getConsumerInfo(kv->stream_name, sub->consumer_info.name);
  if (!info && info.error() == Error::ConsumerNotFound) {
    lost_ = true;
    return unexpected(Error::ConsumerNotFound);
  }
  // There, or no clear answer: ask again after another silence (the
  // heartbeats start the count afresh as soon as one arrives).
  check_after_ns_ = clock_() + (info ? kSilenceNs : static_cast<int64_t>(kHeartbeatNs));
  return {};
}

Result<std::optional<KVEntry>, StoreError> KVWatcher::next(const TimeoutValue& timeout) {
  if (lost_) return unexpected(Error::ConsumerNotFound);
  if (return_marker) {
    return_marker = false;
    return std::optional<KVEntry>();
  }
  const int64_t deadline = timeout.toDeadline(monotonicNowNs()).value_or(INT64_MAX);
  const TimeoutValue wait = timeout.kind == TimeoutValue::Kind::None ? timeout : TimeoutValue::deadline(deadline);
  for (;;) {
    if (timeout.kind != TimeoutValue::Kind::None && monotonicNowNs() >= deadline) return unexpected(Error::Timeout);
    auto delivery = sub->nextMsgTimeout(wait);
    if (!delivery) {
      if (delivery.error() == Error::Timeout) {
        if (auto there = checkConsumer(); !there) return unexpected(there.error());
      }
      return unexpected(delivery.error());
    }
    check_after_ns_ = clock_() + kSilenceNs;
    // An idle heartbeat only says the consumer is there.
    if (delivery->msg->status_code == 100) continue;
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

Result<std::vector<std::string>, StoreError> KV::keys(const TimeoutValue& per_entry) const {
  WatchOptions options;
  options.ignore_deletes = true;
  options.meta_only = true;
  auto watcher = watch(options, false);
  if (!watcher) return unexpected(watcher.error());
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  for (;;) {
    // A time-out ends the listing with the keys read so far rather than
    // losing them too.
    auto next = (*watcher)->next(per_entry);
    if (!next && next.error() == Error::Timeout) break;
    if (!next) return unexpected(next.error());
    if (!*next) break;
    std::string key((*next)->key);
    if (seen.insert(key).second) keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace qv::jetstream

// Pull consumer subscriptions and the shared pull inbox.
//
// A PullSubscription binds one pull consumer to an inbox subscription and
// keeps at most two pull requests outstanding (its PullSlots). fetch sends
// requests, then collects deliveries and the status answers that end them.
// A PullInbox is one wildcard inbox shared by many pull subscriptions; its
// fetch pulls from all of them in one wait and routes every answer back by
// its reply subject (<prefix><fetch>x<subscription>y<request>).
//
// Ownership: JetStream::pullSubscribe and JetStream::pullInbox return owned
// objects; a subscription on a shared inbox borrows the inbox's subscription,
// so it must be destroyed before the inbox. Destroying a subscription sends
// nothing to the server (the consumer stays until its inactive threshold).
// Threads: fetch holds the object's lock for the whole call; a subscription
// on a shared inbox is only pulled through its inbox (fetch refuses it with
// SharedInbox). Errors: InvalidBatchSize, SharedInbox, NotOnThisInbox,
// Timeout, NoResponders, ConsumerSequenceMismatch, StreamOrSubjectRequired,
// and the errors of the requests and of the connection.
#pragma once
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "jetstream/jetstream.h"
#include "jetstream/js_message.h"
#include "jetstream/pull_state.h"

namespace qv::nats {
class Subscription;
}

namespace qv::jetstream {

class PullInbox;

struct PullSubscribeOptions {
  std::optional<std::string> stream;
  std::optional<ConsumerConfig> config;
  PullInbox* inbox = nullptr;  // shared inbox; must outlive the subscription
};

struct MessageBatch {
  std::vector<JetStreamMessage> messages;  // in arrival order
  std::optional<Error> err;                // always empty from fetch
};

class PullSubscription {
 public:
  PullSubscription(const PullSubscription&) = delete;
  PullSubscription& operator=(const PullSubscription&) = delete;
  ~PullSubscription();

  // Up to `batch` messages: waits up to `timeout` for the first, then
  // `idle_after_first` after it. Timeout, NoResponders or
  // ConsumerSequenceMismatch when nothing was collected and the wait or a
  // status ended the fetch. A timeout already run out sends nothing.
  Result<MessageBatch, Error> fetch(size_t batch, const TimeoutValue& timeout);
  // Sends pull requests into the free slots.
  Result<void, Error> sendRequests(size_t batch, const TimeoutValue& timeout);
  // Sends `count` requests of `batch` messages and at most `byte_limit`
  // bytes (none: no limit), recording them in the slots.
  Result<void, Error> sendRequestsNow(size_t count, size_t batch, std::optional<uint64_t> byte_limit,
                                      const TimeoutValue& timeout, int64_t now);
  // "$JS.API.CONSUMER.MSG.NEXT.<stream>.<consumer>" (domain-aware).
  std::string nextSubject() const;

  TimeoutValue idle_after_first = TimeoutValue::duration(1'000'000);
  PullSlots slots;  // slots.pull_depth: 1 or 2 outstanding requests
  JetStream js;
  std::optional<uint64_t> max_bytes;
  ConsumerInfo consumer_info;
  nats::Subscription* inbox_subscription = nullptr;
  std::string inbox_prefix;
  uint64_t fetch_id_counter = 0;
  bool owns_inbox = true;

 private:
  friend class JetStream;
  friend class PullInbox;
  explicit PullSubscription(const JetStream& js) : js(js) {}
  std::mutex mutex_;
};

struct MultiBatch {
  std::vector<JetStreamMessage> messages;  // all subscriptions, arrival order
  std::vector<bool> gone;                  // per listed subscription
};

class PullInbox {
 public:
  PullInbox(const PullInbox&) = delete;
  PullInbox& operator=(const PullInbox&) = delete;
  ~PullInbox();

  // Sends the requests of every listed subscription, then collects until
  // each has had an answering status, batch x count deliveries arrived, or
  // the deadline passed (1 ms after the first delivery). NoResponders when
  // nothing arrived and every subscription is gone (or none is listed).
  Result<MultiBatch, Error> fetch(std::span<PullSubscription* const> subscriptions, size_t batch,
                                  const TimeoutValue& timeout);

  JetStream js;
  nats::Subscription* inbox_subscription = nullptr;
  std::string inbox_prefix;
  uint64_t fetch_id_counter = 0;
  std::optional<uint64_t> max_bytes;  // sent with every request of this inbox

 private:
  friend class JetStream;
  explicit PullInbox(const JetStream& js) : js(js) {}
  std::mutex mutex_;
};

}  // namespace qv::jetstream

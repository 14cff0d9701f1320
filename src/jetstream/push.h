// Push consumer subscriptions: a push consumer found or made, delivering into
// a synchronous subscription on its deliver subject.
//
// Ownership: JetStream::subscribeSync returns an owned handle; destroying it
// unsubscribes (the consumer stays on the server). Threads: one caller at a
// time. Errors: StreamOrSubjectRequired, InvalidSubject, the lookup, check
// and create errors of the consumer, and the subscription's own errors from
// nextMsgTimeout (Timeout, SlowConsumer, ConnectionClosed, Canceled).
#pragma once
#include <optional>
#include <string>

#include "jetstream/jetstream.h"
#include "jetstream/js_message.h"

namespace qv::nats {
class Subscription;
}

namespace qv::jetstream {

struct SubscribeOptions {
  std::optional<std::string> stream;
  std::optional<std::string> durable;  // both name and durable name
  std::optional<ConsumerConfig> config;
  bool manual_ack = false;  // deliveries are never acknowledged for the caller
};

class JetStreamSubscription {
 public:
  JetStreamSubscription(const JetStreamSubscription&) = delete;
  JetStreamSubscription& operator=(const JetStreamSubscription&) = delete;
  ~JetStreamSubscription();

  // The next delivery, as it arrives (status messages included).
  Result<JetStreamMessage, Error> nextMsgTimeout(const TimeoutValue& timeout);

  JetStream js;
  nats::Subscription* subscription = nullptr;
  ConsumerInfo consumer_info;
  std::optional<std::string> deliver_subject_owned;

 private:
  friend class JetStream;
  explicit JetStreamSubscription(const JetStream& js) : js(js) {}
};

}  // namespace qv::jetstream

// MSG and HMSG delivery: find the subscription by sid and hand the message to
// its delivery contract; a message for an unknown sid gets an UNSUB.
#include "nats/connection.h"
#include "nats/connection_internal.h"
#include "platform/log.h"

namespace qv::nats {

Result<void> Connection::processMsgs(std::span<MessagePtr> msgs) {
  // Consecutive messages of one sid share the look-up, the reference and the
  // queue's lock.
  size_t i = 0;
  while (i < msgs.size()) {
    const uint64_t sid = msgs[i]->sid;
    size_t end = i + 1;
    while (end < msgs.size() && msgs[end]->sid == sid) ++end;
    if (auto r = deliverToSid(sid, msgs.subspan(i, end - i)); !r) return r;
    i = end;
  }
  return {};
}

Result<void> Connection::deliverToSid(uint64_t sid, std::span<MessagePtr> msgs) {
  Subscription* sub = nullptr;
  {
    platform::Lock lock(subs_mutex_);
    auto it = subscriptions_.find(sid);
    if (it != subscriptions_.end()) {
      sub = it->second;
      sub->retain();
    }
  }
  if (!sub) {
    for (MessagePtr& m : msgs) m.reset();
    auto r = unsubscribeInternal(sid);
    if (!r && r.error() == Error::Canceled) return r;
    if (!r) {
      log::error(log::Scope::Nats, "Failed to send UNSUB for unknown sid {d}: {s}",
                 {static_cast<unsigned long long>(sid), log::Arg::error(errorName(r.error()))});
    }
    return {};
  }
  auto r = sub->deliver(msgs);
  sub->release();
  return r;
}

void Connection::slowConsumer(Subscription& sub, uint64_t dropped_msgs) {
  if (options_.callbacks.slow_consumer_cb) options_.callbacks.slow_consumer_cb(*this, sub, dropped_msgs);
}

}  // namespace qv::nats

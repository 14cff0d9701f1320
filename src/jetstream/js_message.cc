// Delivery metadata and the once-only acknowledgement.
#include "jetstream/js_message.h"

#include "jetstream/api.h"
#include "nats/connection.h"

namespace qv::jetstream {

// Wraps a received NATS message so that it can be acknowledged at most once. Creation decodes the
// metadata from the reply subject and only then takes over the message; without a reply subject
// the metadata keeps its defaults and sendAck later answers NoReplySubject. sendAck publishes to
// that same subject through the stored connection.
Result<JetStreamMessage, Error> JetStreamMessage::create(nats::Connection& nc, nats::MessagePtr msg) {
  JetStreamMessage m;
  m.nc = &nc;
  if (msg->reply) {
    auto r = parseAckSubject(*msg->reply, m.metadata);
    if (!r) return unexpected(r.error());
  }
  m.msg = std::move(msg);
  return m;
}

JetStreamMessage::JetStreamMessage(JetStreamMessage&& other) noexcept
    : metadata(std::move(other.metadata)), msg(std::move(other.msg)), nc(other.nc), acked(other.acked.load()) {}

JetStreamMessage& JetStreamMessage::operator=(JetStreamMessage&& other) noexcept {
  metadata = std::move(other.metadata);
  msg = std::move(other.msg);
  nc = other.nc;
  acked.store(other.acked.load());
  return *this;
}

Result<void, Error> JetStreamMessage::sendAck(AckType type) {
  if (!msg || !msg->reply) return unexpected(Error::NoReplySubject);
  bool expected = false;
  // The flag is claimed before publishing, so of several racing callers one publishes and the
  // others get AlreadyAcked, even if that publish then fails.
  if (!acked.compare_exchange_strong(expected, true)) return unexpected(Error::AlreadyAcked);
  auto r = nc->publish(*msg->reply, ackPayload(type));
  if (!r) {
    // Not handed over: a later call may try again.
    acked.store(false);
    return unexpected(fromNats(r.error()));
  }
  return {};
}

}  // namespace qv::jetstream

// A delivered JetStream message: the NATS message with the metadata read from
// its acknowledgement subject, acknowledged at most once.
//
// Ownership: the record owns its message; releasing (destroying) it releases
// the message. Threads: belongs to the thread that received it, except that
// ack may race from several threads and still sends "+ACK" once.
// Errors: create gives InvalidSubject, InvalidCharacter, Overflow; ack gives
// NoReplySubject, AlreadyAcked or the publish's error.
#pragma once
#include <atomic>

#include "jetstream/ack.h"
#include "nats/message.h"

namespace qv::nats {
class Connection;
}

namespace qv::jetstream {

class JetStreamMessage {
 public:
  // `nc` must outlive the record. The message is released on failure.
  static Result<JetStreamMessage, Error> create(nats::Connection& nc, nats::MessagePtr msg);

  JetStreamMessage(JetStreamMessage&& other) noexcept;
  JetStreamMessage& operator=(JetStreamMessage&& other) noexcept;

  Result<void, Error> ack() { return sendAck(AckType::ack); }
  Result<void, Error> sendAck(AckType type);

  MsgMetadata metadata;
  nats::MessagePtr msg;
  nats::Connection* nc = nullptr;
  std::atomic<bool> acked{false};

 private:
  JetStreamMessage() = default;
};

}  // namespace qv::jetstream

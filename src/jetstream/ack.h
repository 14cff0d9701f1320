// Metadata of a delivered JetStream message, read from its acknowledgement
// subject ($JS.ACK.<stream>.<consumer>.<delivered>.<stream seq>.<consumer
// seq>.<timestamp>.<pending> or the 12-token form with domain and account
// hash in front and a random token at the end). Pure.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "jetstream/errors.h"
#include "platform/result.h"

namespace qv::jetstream {

struct SequencePair {
  uint64_t consumer = 0;
  uint64_t stream = 0;
};

struct MsgMetadata {
  uint64_t timestamp = 0;  // nanoseconds since 1970-01-01 UTC
  SequencePair sequence;
  uint64_t num_delivered = 0;
  uint64_t num_pending = 0;
  std::string stream;
  std::string consumer;
  std::string domain;  // empty: no domain
};

enum class AckType : uint8_t { ack, nak, term, progress };

// Fills `out` from the reply subject token by token: InvalidSubject for a
// wrong token count or prefix, InvalidCharacter or Overflow for a bad number
// (the walk stops at the first failing token; `out` keeps what was read).
Result<void, Error> parseAckSubject(std::string_view reply, MsgMetadata& out);

// The payload sent for each acknowledgement kind ("+ACK" for ack).
std::string_view ackPayload(AckType type);

}  // namespace qv::jetstream

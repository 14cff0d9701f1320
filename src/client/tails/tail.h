// The client's records of its change streams: one Tail per stream it pulls,
// one Dark entry per stream set aside as unreadable, one Resting entry per
// stream whose batch the database could not store, one Flow per stream
// whose deliveries admission has seen, and the result of an idle check.
// Plain values kept in the SyncClient; one thread at a time (the client's).
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/error.h"
#include "jetstream/pull.h"
#include "platform/task.h"

namespace qv::client {

struct Tail {
  std::string stream;
  // The pull consumer on the shared tail inbox; ended before the inbox.
  std::unique_ptr<jetstream::PullSubscription> sub;
  int64_t watch_ms = 0;      // wall clock of the last idle check; 0: none yet
  int64_t delivered_ms = 0;  // wall clock of the last delivery or (re)creation
  int64_t made_ms = 0;       // wall clock of the consumer's (re)creation
};

// How long a consumer just made may answer a pull with "no responders"
// before it counts as gone: on a cluster its leader is elected, and its
// interest reaches the client's server, a moment after the create's answer.
// Made anew at once, each new consumer would meet the same.
inline constexpr int64_t kNewConsumerMs = 3000;
// The pause after such an answer, so that nothing spins on pulls meanwhile.
inline constexpr std::chrono::milliseconds kNewConsumerPause{250};

// A stream skipped until retry_at_ms; backoff_ms is the delay last applied.
struct Dark {
  int64_t retry_at_ms = 0;
  int64_t backoff_ms = 0;
};

// A consumer create left without its answer (a time-out or a wake): the
// server may have made the consumer. Its name, and what it was made from.
struct UnansweredCreate {
  std::string name;
  uint64_t position = 0;
  uint64_t inactive_ns = 0;
  std::vector<std::string> filters;
};

// A stream whose batch the database could not store: its tail is dropped,
// and the rest of the batch is kept, in order, to be applied again before
// the stream is pulled again, at retry_at.
struct Resting {
  std::vector<jetstream::JetStreamMessage> batch;
  Error failed;                       // what the database answered last
  platform::MonoTime retry_at;        // its next try
  std::chrono::milliseconds next{0};  // the delay after a failure of that try
};

// Delivery bookkeeping of one stream's consumer.
struct Flow {
  std::string consumer;  // the consumer name last seen
  uint64_t cseq = 0;     // the last consumer sequence seen
  bool gap = false;      // a lost delivery was seen
};

// The verdict of an idle tail's check, with its number:
//   fine    the position the stream may advance to
//   deaf    the pending (else ack-pending) count the consumer sits on
//   gone    none: the consumer's info cannot be read
//   pruned  the stream's first sequence, past the position + 1
struct TailHealth {
  enum class Kind : uint8_t { fine, deaf, gone, pruned };
  Kind kind = Kind::fine;
  uint64_t value = 0;

  friend bool operator==(const TailHealth&, const TailHealth&) = default;
};

// The last delivery a reader received from its consumer: its consumer and
// stream sequences.
struct LastDelivery {
  uint64_t consumer_seq = 0;
  uint64_t stream_seq = 0;
};

}  // namespace qv::client

// The judgement of an idle tail and the search for a pruned hole, over the
// numbers the server reported. Pure; SyncClient::tailHealth and firstHole
// fetch the numbers and call these.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "client/tails/tail.h"

namespace qv::client {

// A consumer that holds messages but delivered nothing for this long is deaf.
inline constexpr int64_t kDeafAfterMs = 25000;

struct StreamRange {
  uint64_t first_seq = 0;
  uint64_t last_seq = 0;
};

struct ConsumerCounts {
  uint64_t num_pending = 0;
  uint64_t num_ack_pending = 0;
  uint64_t delivered_consumer_seq = 0;
  uint64_t delivered_stream_seq = 0;
  // The counts were made over the copy of the stream whose range the stream
  // info gave. In a cluster the stream's leader reports the range and the
  // consumer's leader the counts, over its own copy, which may lag: "nothing
  // pending" then says nothing of what that copy has yet to receive.
  bool same_copy = true;
};

// Whether a consumer's counts were made over the copy that the stream's range
// came from: the stream keeps one copy, or one server leads the stream and
// the consumer (the leaders their infos name).
bool sameCopy(uint8_t replicas, const std::optional<std::string>& stream_leader,
              const std::optional<std::string>& consumer_leader);

// No stream range (its info failed): fine at `pos`, the next check tries
// again. No consumer counts (its info failed): gone.
TailHealth judgeHealth(const std::optional<StreamRange>& stream, const std::optional<ConsumerCounts>& consumer,
                       uint64_t pos, int64_t idle_ms);

// The index of the first of `n` messages (stream sequences by seq_at(i))
// that follows a jump from `position` whose missing sequences lie below the
// stream's first sequence; first() is asked at most once, at the first jump.
// A jump the stream still holds is a filtered consumer skipping other
// subjects, not a hole; with position 0 the first message is not examined.
template <class SeqAt, class First>
std::optional<size_t> holeIndex(size_t n, SeqAt seq_at, uint64_t position, First first) {
  uint64_t prev = position;
  std::optional<uint64_t> first_seq;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t seq = seq_at(i);
    if (prev != 0 && seq > prev + 1) {
      if (!first_seq) first_seq = first();
      if (*first_seq > prev + 1) return i;
    }
    prev = seq;
  }
  return std::nullopt;
}

}  // namespace qv::client

// Tail health: the idle check of a tail that delivered nothing, the search
// for a hole the stream no longer holds, and their trace lines.
#include "client/tails/health.h"

#include <algorithm>

#include "client/switches.h"
#include "client/sync_client.h"
#include "core/seeding.h"

namespace qv::client {

// Turns the two server answers and the idle time into one verdict without any I/O of its own. The
// order of the checks matters: each one relies on what the earlier ones ruled out. The value goes
// with the kind: a position for fine, a message count for deaf, the stream's first sequence for
// pruned.
TailHealth judgeHealth(const std::optional<StreamRange>& stream, const std::optional<ConsumerCounts>& consumer,
                       uint64_t pos, int64_t idle_ms) {
  using Kind = TailHealth::Kind;
  // No stream info proves nothing, so the position stays as it is; tested before the consumer, or
  // a failed read would pass for a lost consumer.
  if (!stream) return {Kind::fine, pos};
  if (!consumer) return {Kind::gone, 0};
  const bool idle = idle_ms >= kDeafAfterMs;
  if (consumer->num_pending != 0 && idle) return {Kind::deaf, consumer->num_pending};
  if (consumer->num_ack_pending != 0 && idle) return {Kind::deaf, consumer->num_ack_pending};
  // Also keeps pos + 1 below from wrapping: past this line pos is less than last_seq.
  if (stream->last_seq <= pos) return {Kind::fine, pos};
  // With position 10 and a stream that now starts at 15, sequences 11 to 14 can no longer be
  // delivered. A start at 11 is no hole.
  if (consumer->num_pending == 0 && consumer->num_ack_pending == 0 && stream->first_seq > pos + 1) {
    return {Kind::pruned, stream->first_seq};
  }
  // Moving to the stream's end takes a consumer that has seen that end.
  if (!consumer->same_copy) return {Kind::fine, pos};
  return {Kind::fine, core::caughtUpPosition(pos, stream->first_seq, stream->last_seq, consumer->num_pending,
                                             consumer->num_ack_pending, consumer->delivered_consumer_seq,
                                             consumer->delivered_stream_seq)};
}

// With several replicas, a missing or empty leader name counts as different copies, which holds
// the position back rather than moving it on counts that may not match.
bool sameCopy(uint8_t replicas, const std::optional<std::string>& stream_leader,
              const std::optional<std::string>& consumer_leader) {
  if (replicas <= 1) return true;
  return stream_leader && consumer_leader && !stream_leader->empty() && *stream_leader == *consumer_leader;
}

TailHealth SyncClient::tailHealth(std::string_view stream, std::string_view consumer, uint64_t pos, int64_t idle_ms,
                                  std::optional<LastDelivery> seen) {
  if (!t) return judgeHealth(std::nullopt, std::nullopt, pos, idle_ms);
  try {
    auto stream_info = t->js().getStreamInfo(stream);
    if (!stream_info) {
      tr("{s}: idle check \xe2\x80\x94 stream info failed ({s})", {stream, Error(stream_info.error()).name()});
      return judgeHealth(std::nullopt, std::nullopt, pos, idle_ms);
    }
    // The range is read before the consumer's counts. The other way round, a message stored
    // between the two calls could raise last_seq while the counts still showed nothing pending.
    const StreamRange range{stream_info->state.first_seq, stream_info->state.last_seq};
    auto info = t->js().getConsumerInfo(stream, consumer);
    if (!info) {
      tr("{s}: idle check \xe2\x80\x94 consumer {s} info failed ({s}): gone",
         {stream, consumer, Error(info.error()).name()});
      return judgeHealth(range, std::nullopt, pos, idle_ms);
    }
    ConsumerCounts counts{
        info->num_pending, info->num_ack_pending, info->delivered.consumer_seq, info->delivered.stream_seq,
        sameCopy(stream_info->config.num_replicas, stream_info->cluster_leader, info->cluster_leader)};
    tr("{s}: idle {d} s, position {d}; server: first {d} last {d}; consumer {s}: pending {d}, ack_pending {d}, "
       "delivered {d} (stream seq {d})",
       {stream, idle_ms / 1000, pos, range.first_seq, range.last_seq, consumer, counts.num_pending,
        counts.num_ack_pending, counts.delivered_consumer_seq, counts.delivered_stream_seq});
    if (!counts.same_copy && range.last_seq > pos) {
      tr("{s}: the stream's range from {s}, the consumer's counts from {s}: the position moves only by deliveries",
         {stream, stream_info->cluster_leader.value_or("?"), info->cluster_leader.value_or("?")});
    }
    // A filtered consumer's delivered stream sequence is where its scan of
    // the stream stopped, past the messages of other subjects: the reader's
    // own last delivery, when it is the consumer's last, says what it sent.
    if (seen && seen->consumer_seq == counts.delivered_consumer_seq) {
      // If the consumer reports delivery 7 at stream sequence 120 and the reader got its delivery
      // 7 at 95, 95 is used. A reader that last saw delivery 6 leaves 120 standing.
      counts.delivered_stream_seq = std::min(counts.delivered_stream_seq, seen->stream_seq);
    }
    return judgeHealth(range, counts, pos, idle_ms);
  } catch (const std::bad_alloc&) {
    // As a failed stream info: nothing changes, the next check tries again.
    return judgeHealth(std::nullopt, std::nullopt, pos, idle_ms);
  }
}

// UINT64_MAX stands for a start that could not be read; firstHole reports it through its flag.
uint64_t SyncClient::streamFirst(std::string_view stream) {
  if (!t) return UINT64_MAX;
  try {
    auto info = t->js().getStreamInfo(stream);
    return info ? info->state.first_seq : UINT64_MAX;
  } catch (const std::bad_alloc&) {
    return UINT64_MAX;
  }
}

// Gives the index of the message that follows the hole; the drain applies those before it. The
// flag is only ever set, so the caller clears it first, and it may be null.
std::optional<size_t> SyncClient::firstHole(std::string_view stream,
                                            std::span<const jetstream::JetStreamMessage> messages, uint64_t position,
                                            bool* unread) {
  return holeIndex(
      messages.size(), [&](size_t i) { return messages[i].metadata.sequence.stream; }, position,
      [&] {
        const uint64_t first = streamFirst(stream);
        if (first == UINT64_MAX && unread != nullptr) *unread = true;
        return first;
      });
}

}  // namespace qv::client

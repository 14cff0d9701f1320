// Gaps the seeding pass left open. Nothing but a newer chain can heal one,
// and seeding its tables again on every poll only repeats the same chains:
// each one is attempted again at the next pass the first time, then as soon
// as the producer publishes into the generations bucket (one stream-info
// request per poll tells), and at the latest after 5 s, 10, 20, 40 and at
// most 60 s, for what the bucket does not show (a chain whose reading failed).
#include <algorithm>

#include "client/sync_client.h"

namespace qv::client {
namespace {

constexpr int64_t kFirstRetryMs = 5000;
constexpr int64_t kMaxRetryMs = 60000;

}  // namespace

void SyncClient::gapStaysOpen(std::string_view stream, uint64_t chains_seq) {
  const int64_t now = wall_ms();
  OpenGap* gap = open_gaps.find(stream);
  if (gap == nullptr) {
    open_gaps.put(stream, OpenGap{now, 0, chains_seq});
    return;
  }
  if (now < gap->retry_at_ms) return;
  gap->backoff_ms = gap->backoff_ms == 0 ? kFirstRetryMs : std::min(2 * gap->backoff_ms, kMaxRetryMs);
  gap->retry_at_ms = now + gap->backoff_ms;
  gap->chains_seq = chains_seq;
}

bool SyncClient::gapWaits(std::string_view stream) const {
  const OpenGap* gap = open_gaps.find(stream);
  return gap != nullptr && wall_ms() < gap->retry_at_ms;
}

bool SyncClient::gapDue() {
  const int64_t now = wall_ms();
  bool due = false;
  bool ask = false;
  for (const auto& [stream, gap] : open_gaps) {
    if (now >= gap.retry_at_ms) due = true;
    if (now < gap.retry_at_ms && gap.chains_seq != 0) ask = true;
  }
  if (!ask) return due;
  const std::optional<uint64_t> seq = chainsSeq();
  if (!seq) return due;
  for (auto& [stream, gap] : open_gaps) {
    if (now < gap.retry_at_ms && gap.chains_seq != 0 && *seq > gap.chains_seq) {
      gap.retry_at_ms = now;
      due = true;
    }
  }
  return due;
}

std::optional<uint64_t> SyncClient::chainsSeq() {
  if (!t) return std::nullopt;
  try {
    auto info = t->js().getStreamInfo("KV_" + kv_generations);
    if (!info || info->state.last_seq == 0) return std::nullopt;
    return info->state.last_seq;
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // unknown: the backoff still comes
  }
}

std::vector<std::string> SyncClient::tablesReading(std::string_view stream) const {
  std::vector<std::string> out;
  for (const auto& [table, state] : states) {
    if (follows(state.routes, stream) || (state.shared_route && *state.shared_route == stream)) out.push_back(table);
  }
  return out;
}

}  // namespace qv::client

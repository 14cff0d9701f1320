// Gaps the seeding pass left open. Each one is attempted again at the next
// pass the first time, then after 5 s, 10, 20, 40 and at most 60 s: a gap
// that waits for the producer's next generation would otherwise seed its
// tables again on every poll, and nothing but a newer chain can heal it.
#include <algorithm>

#include "client/sync_client.h"

namespace qv::client {
namespace {

constexpr int64_t kFirstRetryMs = 5000;
constexpr int64_t kMaxRetryMs = 60000;

}  // namespace

void SyncClient::gapStaysOpen(std::string_view stream) {
  const int64_t now = wall_ms();
  OpenGap* gap = open_gaps.find(stream);
  if (gap == nullptr) {
    open_gaps.put(stream, OpenGap{now, 0});
    return;
  }
  if (now < gap->retry_at_ms) return;
  gap->backoff_ms = gap->backoff_ms == 0 ? kFirstRetryMs : std::min(2 * gap->backoff_ms, kMaxRetryMs);
  gap->retry_at_ms = now + gap->backoff_ms;
}

bool SyncClient::gapWaits(std::string_view stream) const {
  const OpenGap* gap = open_gaps.find(stream);
  return gap != nullptr && wall_ms() < gap->retry_at_ms;
}

bool SyncClient::gapDue() const {
  const int64_t now = wall_ms();
  return std::any_of(open_gaps.begin(), open_gaps.end(),
                     [&](const auto& entry) { return now >= entry.second.retry_at_ms; });
}

std::vector<std::string> SyncClient::tablesReading(std::string_view stream) const {
  std::vector<std::string> out;
  for (const auto& [table, state] : states) {
    if (follows(state.routes, stream) || (state.shared_route && *state.shared_route == stream)) out.push_back(table);
  }
  return out;
}

}  // namespace qv::client

// Counters of the change apply, kept in the SyncClient for its life.
// Plain values; one thread at a time (the client's).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace qv::client {

// Periodic apply statistics: counts, and phase times in microseconds of the
// monotonic clock. window_us is the start of the current window, 0 before
// the first batch.
struct ApplyStats {
  int64_t window_us = 0;
  uint64_t batches = 0;
  uint64_t msgs = 0;
  uint64_t events = 0;
  uint64_t max_events = 0;
  int64_t decode = 0;
  int64_t plan = 0;
  int64_t shape = 0;
  int64_t append = 0;
  int64_t upsert = 0;
  uint64_t direct = 0;
  uint64_t split = 0;
  uint64_t fallbacks = 0;
  int64_t single = 0;
  int64_t batch = 0;
  int64_t ack = 0;

  // Adds one batch; when the window is 5 s old at `now_us` (monotonic),
  // writes the "apply stats:" info line and starts a new window.
  void endBatch(uint64_t batch_events, uint64_t batch_msgs, int64_t batch_us, int64_t ack_us, int64_t now_us);
  // The text of that line.
  std::string line(int64_t now_us) const;
};

// Running totals of the DuckDB bulk apply.
struct BulkStats {
  uint64_t bulked = 0;      // events written through bulk groups
  uint64_t statements = 0;  // bulk groups written
  uint64_t singles = 0;     // events applied or held one by one

  // Adds one call's counts; answers the "bulk cdc:" debug line when the call
  // wrote a group and the running total of groups is a multiple of 50.
  std::optional<std::string> add(uint64_t call_bulked, uint64_t call_statements, uint64_t call_singles);
};

}  // namespace qv::client

// The write side's records kept in the SyncClient: verdict counts, what the
// outbox flush knows of its rows, and the stale updates held for a rebase.
// Plain values; one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

namespace qv::client {

// The longest version text the client issues, keeps or accepts.
inline constexpr size_t kMaxVersionBytes = 64;

struct VerdictCounts {
  uint64_t accepted = 0;
  uint64_t stale = 0;
  uint64_t rejected = 0;
  uint64_t row_deleted = 0;
  uint64_t failed = 0;
  uint64_t rate_limited = 0;
  uint64_t other = 0;
};

// What the outbox flush keeps between calls beyond its table.
struct OutboxSends {
  // Message ids this client queued and has not handed to a publish yet: no
  // verdict can exist for them, so the flush sends them without a look-up.
  std::unordered_set<std::string> unpublished;
};

// One stale update held until the newer row reaches the replica.
struct Rebase {
  std::string table;
  std::string key;     // JSON text of the queued "key" object
  std::string values;  // JSON text of the queued "data" object
  std::optional<std::string> before;
  std::string version;       // normalised to six fraction digits
  std::string sent_version;  // as queued
};

}  // namespace qv::client

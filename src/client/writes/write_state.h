// The write side's records kept in the SyncClient: verdict counts, what the
// outbox flush knows of its rows, and the stale updates held for a rebase.
// Plain values; one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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
  // A publish met no stream on its subject: the resends that give a stream
  // being made a moment to appear are skipped until a publish is taken, so a
  // write does not wait for them each time.
  bool no_stream = false;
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

// The message ids of the verdicts settled last. A verdict the outbox flush
// took from the verdicts stream also waits on the live subscription, where
// its second sighting finds no queued row and must count for nothing. Keeps
// the newest kMax ids; the oldest are forgotten first.
class SettledIds {
 public:
  static constexpr size_t kMax = 4096;
  bool contains(std::string_view id) const { return ids_.find(id) != ids_.end(); }
  void add(std::string_view id) {
    auto [it, fresh] = ids_.emplace(id);
    if (!fresh) return;
    order_.push_back(it);
    if (order_.size() > kMax) {
      ids_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  std::set<std::string, std::less<>> ids_;
  std::deque<std::set<std::string, std::less<>>::iterator> order_;
};

}  // namespace qv::client

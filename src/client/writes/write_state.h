// The write side's records kept in the SyncClient: verdict counts, what the
// outbox flush knows of its rows, the look-up of verdicts stored for an
// earlier process's writes, what was listed of the kept outcomes, and the
// stale updates held for a rebase.
// Plain values; one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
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
  // Message ids of the queued writes never handed to a publish, or whose
  // every publish stored nothing: no verdict can exist for them, so the
  // flush sends them without a look-up, and a discard calls them lost. Kept
  // in _qvx_unsent too (read once: `loaded`), but for `ahead`.
  std::unordered_set<std::string> unpublished;
  bool loaded = false;
  // The write just queued, which its own transaction recorded as possibly
  // sent because the flush right after it sends it: that flush then writes
  // nothing before the publish. Should it not hand the write to a publish,
  // the write is recorded as never sent after all.
  std::optional<std::string> ahead;
  // A publish met no stream on its subject: the resends that give a stream
  // being made a moment to appear are skipped until a publish is taken, so a
  // write does not wait for them each time.
  bool no_stream = false;
  // The outbox table was made (or found) by this client: nothing drops it
  // while the client lives.
  bool table_ready = false;
};

// What one look-up on the verdicts stream learned. Only an answer of the
// server says whether a message is stored: a request refused before it went
// out, cut short by a wake or left unanswered says nothing.
struct StoredLookup {
  enum class Kind : uint8_t { found, none, unanswered };
  Kind kind = Kind::unanswered;
  std::string body;  // found: the stored message's body
};

// The verdicts looked up on the verdicts stream because the subscription
// may never bring them: those of the writes an earlier process of the
// replica sent (answered while no process listened, or taken by one that
// closed while the verdict waited for the database), of the sent writes
// waiting in _qvx_unsettled, and, once the connection came back, of every
// sent write still unsettled (answered while no subscription listened). The
// ids are listed once after the start and after each return of the
// connection (the outbox read once then); drains look a few up each, and a
// look-up the server leaves unanswered waits for a back-off, which the
// flush's look-ups keep too: the server is not asked again meanwhile.
struct StoredVerdictLookups {
  bool listed = false;            // `order` was listed after the start
  uint64_t returns = 0;           // the connection's returns when it was listed last
  bool revocation = false;        // the revocation marker is looked up first
  std::deque<std::string> order;  // oldest first
  // Those still to look up: a verdict taken for one, from anywhere, takes it off.
  std::unordered_set<std::string> ids;
  int64_t due_ms = 0;  // wall clock of the next look-up, 0 at once
  int64_t backoff_ms = 0;

  // Adds one to the end unless it waits already.
  void add(const std::string& id) {
    if (ids.insert(id).second) order.push_back(id);
  }
};

// One outcome kept in _qvx_outcomes: its id and its JSON text.
struct KeptOutcome {
  int64_t id = 0;
  std::string text;
};

// What this process has done with the outcomes kept in _qvx_outcomes, by
// their ids (which only grow): a reply lists each id once, and the next call
// on the handle deletes what the replies listed.
struct KeptOutcomes {
  bool table_ready = false;     // the table was made (or found) by this client
  int64_t listed_through = 0;   // the highest id a reply listed: never listed again
  int64_t cleared_through = 0;  // the highest id deleted after its reply
};

// One stale update held until the newer row reaches the replica.
struct Rebase {
  std::string table;
  std::string key;     // JSON text of the queued "key" object
  std::string values;  // JSON text of the queued "data" object
  std::optional<std::string> before;
  std::string version;       // normalised to six fraction digits
  std::string sent_version;  // as queued
  // The message id of the write the edit was rebased as, once written: only
  // its outcome is still to keep.
  std::optional<std::string> rebased_as;
};

// What one discard of queued writes took out: writes lost (never sent),
// writes now waiting in _qvx_unsettled for their verdicts, edits held for a
// rebase (lost).
struct DiscardedWrites {
  uint64_t lost = 0;
  uint64_t waiting = 0;
  uint64_t edits = 0;
};

// How long a write in _qvx_unsettled waits for its verdict: from when it
// was parked, the longer of the mutation stream's duplicate window and the
// verdicts stream's age limit. Past it the verdict can no longer come, and
// a look-up that finds none has the write listed lost. Read from the
// streams' info once, when a write first waits; until then no write is due.
struct VerdictBound {
  std::optional<int64_t> wait_ms;
  int64_t due_ms = 0;  // wall clock of the next look at the waiting writes
  int64_t backoff_ms = 0;
};

// Writes that left the outbox when their table was dropped upstream or a
// migration emptied it, or their tenant was left, sent before (or perhaps
// sent, by an earlier process): each waits in _qvx_unsettled for the
// verdict that alone tells whether the server applied it, and is never sent
// again.
struct UnsettledWrites {
  std::set<std::string, std::less<>> ids;  // every message id in _qvx_unsettled
  // Wall clock of each one's parking (an older replica's rows: when first
  // read), by message id.
  std::unordered_map<std::string, int64_t> parked_at;
  VerdictBound bound;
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

// What only the apply files share: hold reasons, the changed-table list and
// the decoded batch that the batch apply hands to the DuckDB bulk apply.
#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error.h"
#include "platform/json.h"
#include "storage/storage.h"

namespace qv::client {

// The _qvx_inbox reason for an event apply failure that holds the event, or
// nullptr when the failure drops it.
inline const char* holdReason(const Error& e) {
  if (e == Code::SchemaBehind) return "unknown-column";
  if (e == Code::FkHeld) return "missing-parent";
  if (e == Code::BehindHeld) return "behind-held";
  return nullptr;
}

// The failure `e` on `st` is one of the database (a full disk, a lock held
// elsewhere, a lost connection, memory) rather than of the event: the event
// is not to be dropped for it. Asked right after the failure, or after the
// transaction it happened in.
inline bool storageFailure(const Error& e, const storage::Storage& st) {
  return e == Code::OutOfMemory || st.storageFailed();
}

// Of those, memory running out (ours or the engine's): the same work in
// smaller transactions may still fit.
inline bool outOfMemory(const Error& e, const storage::Storage& st) {
  return e == Code::OutOfMemory || st.outOfMemory();
}

// Adds `table` to the caller's changed tables once; nothing without a list.
// A failure to add is ignored: the report only loses a name.
inline void noteChanged(std::vector<std::string>* changed, std::string_view table) {
  if (changed == nullptr) return;
  try {
    if (std::find(changed->begin(), changed->end(), table) == changed->end()) changed->emplace_back(table);
  } catch (const std::bad_alloc&) {
  }
}

// One message of a batch: its stream sequence and its body, none when the
// payload does not decode (it then carries no event and moves no position).
struct Body {
  uint64_t seq = 0;
  std::optional<json::Value> value;
};

// One attempt of the batch apply as the DuckDB bulk apply sees it. The
// counters behind max_seq and offered belong to the batch apply.
struct PlannedBatch {
  std::string_view stream;
  std::span<const Body> bodies;
  uint64_t last = 0;  // the stored position before the batch
  uint64_t& max_seq;  // raised to each decodable message's sequence
  uint64_t& offered;  // events of followed tables handed to apply
  std::vector<std::string>* changed = nullptr;
  bool deferred = false;  // the direct append into tables is allowed
};

}  // namespace qv::client

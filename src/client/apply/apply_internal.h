// What only the apply files share: hold reasons and the changed-table list.
#pragma once
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "client/error.h"

namespace qv::client {

// The _qvx_inbox reason for an event apply failure that holds the event, or
// nullptr when the failure drops it.
inline const char* holdReason(const Error& e) {
  if (e == Code::SchemaBehind) return "unknown-column";
  if (e == Code::FkHeld) return "missing-parent";
  if (e == Code::BehindHeld) return "behind-held";
  return nullptr;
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

}  // namespace qv::client

// Best-effort clean-up of the events the client holds for one table outside
// it (_qvx_inbox); its queued writes and held edits go with their outcomes
// (SyncClient::discardWrites). It never fails toward its caller: a missing
// table or a failed statement leaves things as they were. One thread at a
// time per storage.
#pragma once
#include <string_view>

#include "storage/storage.h"

namespace qv::client {

// Deletes the table's held events, with a warning giving their count.
void pruneInboxDropped(storage::Storage& st, std::string_view table);

}  // namespace qv::client

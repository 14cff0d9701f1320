// Best-effort clean-up of what the client keeps for one table outside it:
// its held events (_qvx_inbox) and its queued writes (_quorvane_outbox).
// Neither fails toward its caller: a missing table or a failed statement
// leaves things as they were. One thread at a time per storage.
#pragma once
#include <string_view>

#include "storage/storage.h"

namespace qv::client {

// Deletes the table's held events, with a warning giving their count.
void pruneInboxDropped(storage::Storage& st, std::string_view table);

// Deletes the table's queued writes, with an info line giving their count
// and `why` ("dropped", "rekeyed" or "emptied"); they get no outcome.
void discardOutbox(storage::Storage& st, std::string_view table, std::string_view why);

}  // namespace qv::client

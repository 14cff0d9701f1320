// A stand-in for the one-shot drain of a stream while it is being built: it
// drains nothing and succeeds (the poll step's tails carry the stream on).
// The real drain replaces this file.
#include "client/sync_client.h"

namespace qv::client {

Res<void> SyncClient::drainStream(std::string_view) { return {}; }

}  // namespace qv::client

// Stream positions: the last applied sequence and the recorded creation time
// of each CDC stream, in _qvx_stream_seq, read and written through the
// ledger, which keeps them in memory and follows every transaction.
#include "client/sync_client.h"

namespace qv::client {

Res<uint64_t> SyncClient::storedSeq(std::string_view stream) { return ledger.seq(*st, stream); }

Res<void> SyncClient::persistSeq(std::string_view stream, uint64_t seq) {
  if (auto r = ledger.writeSeq(*st, stream, seq); !r) return r;
  ++positions_epoch;
  return {};
}

Res<std::optional<std::string>> SyncClient::storedCreated(std::string_view stream) {
  return ledger.created(*st, stream);
}

Res<void> SyncClient::persistCreated(std::string_view stream, std::string_view created) {
  if (auto r = ledger.writeCreated(*st, stream, created); !r) return r;
  ++positions_epoch;
  return {};
}

}  // namespace qv::client

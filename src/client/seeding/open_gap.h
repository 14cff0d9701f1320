// A gapped stream the seeding pass could not heal: the stream dropped
// messages past the stored position and no chain covers them yet. Kept in
// the SyncClient until a pass heals the gap or the stream connects again.
// A plain value; one thread at a time (the client's).
#pragma once
#include <cstdint>

namespace qv::client {

// The next attempt to heal the gap is due at retry_at_ms, or once the
// generations bucket's last sequence passes chains_seq (what it was when the
// last attempt began; 0: not known); backoff_ms is the delay last applied
// (0 before any).
struct OpenGap {
  int64_t retry_at_ms = 0;
  int64_t backoff_ms = 0;
  uint64_t chains_seq = 0;
};

}  // namespace qv::client

// A gapped stream the seeding pass could not heal: the stream dropped
// messages past the stored position and no chain covers them yet. Kept in
// the SyncClient until a pass heals the gap or the stream connects again.
// A plain value; one thread at a time (the client's).
#pragma once
#include <cstdint>

namespace qv::client {

// The next attempt to heal the gap is due at retry_at_ms; backoff_ms is the
// delay last applied (0 before any).
struct OpenGap {
  int64_t retry_at_ms = 0;
  int64_t backoff_ms = 0;
};

}  // namespace qv::client

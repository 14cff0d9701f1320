// A handle's estimate of the server's clock, the JWT renewal run from the
// poll loop, and the stamps answered on that clock. Internal to the capi
// module; everything runs on the thread that polls the handle.
#pragma once
#include <cstdint>

#include "capi/sync_box.h"

namespace qv::capi {

// The server clock: the anchor's server time plus the boot-clock time since.
int64_t serverNowMs(const SyncBox& box);
// serverNowMs in whole seconds, rounded down.
int64_t serverNow(const SyncBox& box);

// Sets the sync client's clock_offset_ms to the server clock minus the
// local real-time clock.
void syncClockOffset(SyncBox& box);

// Renews a stored identity's JWT once a quarter of its lifetime is left
// (checked every eighth of it, 1 to 60 s), or at once when forced; adopts a
// fresher identity another holder of the file saved. Never fails: a refused
// renewal is logged and retried at the next check, except a refusal with a
// purge, which marks the client revoked and asks for the purge.
void maybeRenew(SyncBox& box, bool force);

}  // namespace qv::capi

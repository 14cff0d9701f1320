// A fresh version on the client's hybrid clock for the host: after every
// version the client issued or saw, so later stamps and writes follow it.
#include "client/sync_client.h"
#include "client/writes/wire_clock.h"
#include "core/versions.h"

namespace qv::client {

Res<std::string> SyncClient::registerStamp() {
  return guardAlloc([&]() -> Res<std::string> {
    auto version = core::hlcVersion(nowWireIsoAt(clock_offset_ms), last_version, seen_floor);
    if (!version) return fail(version.error());
    if (version->size() > kMaxVersionBytes) return fail(Code::VersionTooLong);
    last_version = *version;
    return std::move(*version);
  });
}

}  // namespace qv::client

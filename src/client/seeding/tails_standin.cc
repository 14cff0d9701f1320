// Minimal forms of two tails calls the seeding pass makes, until the tails'
// own land and replace this file: drop the stream's tail; set the stream
// aside for a second.
#include "client/sync_client.h"
#include "platform/log.h"

namespace qv::client {

void SyncClient::dropTail(std::string_view stream) {
  std::erase_if(tails, [&](const Tail& tail) { return tail.stream == stream; });
}

void SyncClient::markDark(std::string_view stream, const Error& err) {
  log::warning(log::Scope::Libqv, "{s}: stream unreadable: {s}", {stream, err.name()});
  dark.put(stream, Dark{wall_ms() + 1000, 1000});
  dropTail(stream);
}

}  // namespace qv::client

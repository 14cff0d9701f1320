// A stand-in for the seeding pass while it is being built: it seeds nothing
// and succeeds, so its callers can be built and tested. The real pass
// replaces this file.
#include "client/sync_client.h"

namespace qv::client {

Res<void> SyncClient::gapAndSeed(std::vector<std::string>* seeded) {
  (void)seeded;
  return {};
}

}  // namespace qv::client

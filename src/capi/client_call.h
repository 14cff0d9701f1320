// The frame of the exported client functions that answer a result string:
// the handle looked up (a dead one answered by goneJson), the work run as the
// handle's only call, and an exception answered as an error reply with its
// name (Unknown when it is no standard exception). A call that finds another running on the handle waits
// for it; one still waiting when the handle is closed or purged answers as
// for a dead handle. Internal to the capi module.
#pragma once
#include <cstdint>
#include <exception>

#include "capi/frame.h"
#include "capi/handle_table.h"
#include "capi/sync_box.h"
#include "client/error.h"
#include "nats/connection.h"

namespace qv::capi {

// work(ClientBox&) may destroy the box (a purge), but not the gate.
template <class Work>
char* withCall(uint64_t handle, Work&& work) {
  HandleTable::Entry entry = clients().lookup(handle);
  if (entry.box == nullptr || !entry.gate->enter()) return goneJson(handle);
  struct Leave {
    CallGate& gate;
    ~Leave() { gate.leave(); }
  } leave{*entry.gate};
  try {
    return work(*entry.box);
  } catch (const std::exception& e) {
    return errJson(client::exceptionError(e).name());
  } catch (...) {
    return errJson("Unknown");
  }
}

// A client call's error reply; a storage error carries the engine's text of
// the failure as "detail".
inline char* errReply(const client::SyncClient& c, const client::Error& e) {
  const std::string_view detail = client::storageDetail(e, c.st.get());
  return detail.empty() ? errJson(e.name()) : errJsonDetail(e.name(), detail);
}

template <class Work>
char* withBox(uint64_t handle, Work&& work) {
  return withCall(handle, [&](ClientBox& box) {
    SyncBox& sync = static_cast<SyncBox&>(box);
    // A close from another thread ends what the call asks of the server.
    const nats::RequestScope scope({&sync.c->end_count, 0});
    // The host holds the replies made before this call: the outcomes they
    // listed are handed over.
    sync.c->handOverListed();
    return work(sync);
  });
}

template <class Work>
char* withClient(uint64_t handle, Work&& work) {
  return withBox(handle, [&](SyncBox& box) { return work(*box.c); });
}

}  // namespace qv::capi

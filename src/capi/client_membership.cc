// qv_client_join and qv_client_leave: tenant membership at run time,
// answered with the client's tenant list after the call.
#include <string>

#include "capi/client_call.h"
#include "client/error.h"
#include "core/json_helpers.h"
#include "qvcore.h"

namespace qv::capi {
namespace {

// Shared by join and leave; `joining` picks the operation. A refused one returns its error name
// without a list.
char* membershipJson(client::SyncClient& c, const char* tenant, bool joining) {
  if (tenant == nullptr) return errJson("NullArgument");
  if (auto r = joining ? c.join(tenant) : c.leave(tenant); !r) return errJson(r.error().name());
  std::string out = "{\"tenants\":[";
  // Read after the operation, so the list already shows its effect. The comma goes before every
  // entry but the first: "a" and "b" give ["a","b"], and no tenants give [].
  for (size_t i = 0; i < c.tenants.size(); ++i) {
    if (i > 0) out += ',';
    // Tenant names are escaped as JSON text. On failure the partly built reply is dropped.
    if (!core::writeJsonString(out, c.tenants[i])) return errJson("OutOfMemory");
  }
  out += "]}";
  return dupeZ(out);
}

}  // namespace
}  // namespace qv::capi

extern "C" {

QV_EXPORT char* qv_client_join(uint64_t handle, const char* tenant) {
  return qv::capi::withClient(
      handle, [&](qv::client::SyncClient& c) -> char* { return qv::capi::membershipJson(c, tenant, true); });
}

QV_EXPORT char* qv_client_leave(uint64_t handle, const char* tenant) {
  return qv::capi::withClient(
      handle, [&](qv::client::SyncClient& c) -> char* { return qv::capi::membershipJson(c, tenant, false); });
}

}  // extern "C"

// Which CDC streams the client reads, and the filter subjects of a consumer
// on one of them.
#include "client/names.h"
#include "client/sync_client.h"
#include "platform/log.h"

namespace qv::client {

Res<std::vector<std::string>> SyncClient::cdcStreams() const {
  return guardAlloc([&]() -> Res<std::vector<std::string>> {
    std::vector<std::string> out;
    // The public stream first when any table reads it, so its tail opens
    // (and its position is reported) ahead of the tenant streams.
    for (const auto& [table, state] : states) {
      for (const std::string& route : state.routes) {
        if (route == cdc_public && !follows(out, route)) out.push_back(route);
      }
      if (state.shared_route && !follows(out, *state.shared_route)) out.push_back(*state.shared_route);
    }
    for (const auto& [table, state] : states) {
      for (const std::string& route : state.routes) {
        if (!follows(out, route)) out.push_back(route);
      }
    }
    return out;
  });
}

Res<std::vector<std::string>> SyncClient::cdcFilters(std::string_view stream) {
  return guardAlloc([&]() -> Res<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& [table, state] : states) {
      if (state.tenant_col) {
        for (const std::string& tenant_name : tenantsFor(state)) {
          if (!tenantUsable(tenant_name)) continue;
          auto route = routeFor(tenant_name);
          if (!route) return unexpected(route.error());
          if (*route == stream) out.push_back(subject_cdc_prefix + "." + tenant_name + "." + table + ".>");
        }
        if (state.shared_route && *state.shared_route == stream) {
          // The open tenant may also be one of the client's tenants: its
          // subject once, not twice.
          std::string shared = subject_cdc_prefix + "." + open_tenant + "." + table + ".>";
          if (!follows(out, shared)) out.push_back(std::move(shared));
        }
        continue;
      }
      for (const std::string& route : state.routes) {
        if (route == stream) out.push_back(subject_cdc_prefix + "." + table + ".>");
      }
    }
    return out;
  });
}

bool SyncClient::tenantUsable(std::string_view tenant_name) {
  const char* problem = subjectTokenProblem(tenant_name);
  if (problem == nullptr) return true;
  try {
    if (follows(refused_tenants, tenant_name)) return false;
    refused_tenants.emplace_back(tenant_name);
  } catch (const std::bad_alloc&) {
    return false;  // left out all the same; only the once-only warning is lost
  }
  log::warning(log::Scope::Libqv,
               "tenant '{s}' is not a single subject token ({s}) \xe2\x80\x94 left out, the other tenants go on",
               {printableName(tenant_name), problem});
  return false;
}

}  // namespace qv::client

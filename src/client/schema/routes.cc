// Followed tables and the CDC streams (routes) that feed each table.
#include "client/sync_client.h"

namespace qv::client {

Res<void> SyncClient::follow(std::string_view table) {
  return guardAlloc([&]() -> Res<void> {
    if (table.empty() || follows(followed, table)) return {};
    followed.emplace_back(table);
    return {};
  });
}

bool SyncClient::follows(const std::vector<std::string>& list, std::string_view table) {
  for (const std::string& entry : list) {
    if (entry == table) return true;
  }
  return false;
}

Res<std::string> SyncClient::routeFor(std::string_view tenant_name) const {
  return guardAlloc([&]() -> Res<std::string> {
    if (tenant_name == open_tenant) return cdc_public;
    return cdc_prefix + std::string(tenant_name);
  });
}

Res<std::vector<std::string>> SyncClient::routesFor(bool scoped) {
  return guardAlloc([&]() -> Res<std::vector<std::string>> {
    if (!scoped) return std::vector<std::string>{cdc_public};
    std::vector<std::string> out;
    out.reserve(tenants.size());
    for (const std::string& t : tenants) {
      // A name that is no single subject token would widen a stream name.
      if (!tenantUsable(t)) continue;
      auto route = routeFor(t);
      if (!route) return unexpected(route.error());
      out.push_back(std::move(*route));
    }
    return out;
  });
}

const std::vector<std::string>& SyncClient::tenantsFor(const TableState& state) const {
  return state.tenant_col ? tenants : open_tenants;
}

bool SyncClient::multiTenant(const TableState& state) const { return state.tenant_col && tenants.size() >= 2; }

Res<void> SyncClient::appendUnique(std::vector<std::string>& list, std::string_view text) {
  return guardAlloc([&]() -> Res<void> {
    if (!follows(list, text)) list.emplace_back(text);
    return {};
  });
}

bool SyncClient::lessStr(std::string_view x, std::string_view y) {
  // std::string_view compares as unsigned bytes (char_traits<char>), a
  // proper prefix first.
  return x.compare(y) < 0;
}

void SyncClient::routesChanged(const std::vector<std::string>& streams) {
  // A consumer's filter subjects are fixed when it is opened: a table that
  // joins a tailed stream would never be delivered while the position moves
  // past its events. The next poll opens a consumer with the current filters
  // from the stored position; the seed anchors still skip what a seed holds.
  for (const std::string& stream : streams) dropTail(stream);
}

}  // namespace qv::client

// The one-shot sync a host runs after connecting: on its first pass the
// client's tenants, an earlier revocation, the outbox table and the verdict
// subscription; on every pass the schemas, the seeding pass, every change
// stream drained to its end and a heartbeat. The first pass ends with the
// start-up report.
#include "client/names.h"
#include "client/poll/tenant_list.h"
#include "client/sync_client.h"
#include "platform/log.h"

namespace qv::client {
namespace {

// The names after the count of the several-tenants line, each after a blank,
// as many as fit the line's 512 bytes.
std::string membershipText(const std::vector<std::string>& names) {
  static constexpr size_t kCapacity = 512;
  std::string text;
  for (const std::string& name : names) {
    const std::string shown = printableName(name);
    if (text.size() + 1 + shown.size() > kCapacity) break;
    text.append(" ").append(shown);
  }
  return text;
}

}  // namespace

Res<SyncReport> SyncClient::syncOnce() {
  if (auto r = refuseIfRevoked(); !r) return unexpected(r.error());
  const bool first = !schemas_synced;
  if (first) {
    if (auto r = resolveTenant(); !r) return unexpected(r.error());
    if (auto r = noteMembership(); !r) return unexpected(r.error());
    startup.mark("tenant");
    if (auto r = probeRevoked(); !r) return unexpected(r.error());
    startup.mark("revoked?");
    if (auto r = ensureOutbox(); !r) return unexpected(r.error());
    startup.mark("outbox");
    if (auto r = subscribeVerdicts(); !r) return unexpected(r.error());
    startup.mark("verdicts");
    schemas_synced = true;
  }
  if (auto r = syncSchemas(); !r) return unexpected(r.error());
  // Before the seeding pass and the drains: nothing reads a departed
  // tenant's stream any more to take its rows away.
  if (auto r = leaveDeparted(); !r) return unexpected(r.error());
  startup.mark("schemas");
  if (auto r = runSeedingPass(nullptr); !r) return unexpected(r.error());
  startup.mark("seed");
  if (auto r = drainCdc(); !r) return unexpected(r.error());
  startup.mark("cdc");
  if (auto r = heartbeatIfDue(); !r) {
    log::info(log::Scope::Libqv, "heartbeat: {s}", {log::Arg::error(r.error().name())});
  }
  startup.mark("heartbeat");
  // Cut by a close, a pass may have passed over what it could not ask: it
  // did not finish, and the next process's sync does what is left.
  if (ending()) return fail(nats::Error::Interrupted);
  if (first) startup.report(opts.principal);
  auto unreadable = unreadableTenants();
  if (!unreadable) return unexpected(unreadable.error());
  return guardAlloc([&]() -> Res<SyncReport> { return SyncReport{tenant, tenants, first, std::move(*unreadable)}; });
}

Res<void> SyncClient::resolveTenant() {
  if (!t) return fail(Code::NotConnected);
  auto value = t->kvGet(kv_tenants, opts.principal);
  if (!value) return fail(value.error());
  return guardAlloc([&]() -> Res<void> {
    const std::string principal = printableName(opts.principal);
    if (!*value) {
      tenants.clear();
      tenant = open_tenant;
      tenant_missing = true;
      if (!opts.tables.empty()) {
        log::warning(log::Scope::Libqv,
                     "tenant: {s} has no mapping ($KV.tenants.{s}) \xe2\x80\x94 revoked, or never enrolled: "
                     "tenant-scoped tables are skipped, public tables follow",
                     {principal, principal});
      } else {
        log::info(log::Scope::Libqv,
                  "tenant: {s} has no mapping ($KV.tenants.{s}) \xe2\x80\x94 it follows no table, so none is needed",
                  {principal, principal});
      }
      return {};
    }
    auto names = parseTenantList(tenantEntryText(**value));
    if (!names) return unexpected(names.error());
    tenants = std::move(*names);
    tenant_missing = tenants.empty();
    tenant = tenants.empty() ? open_tenant : tenants.front();
    if (tenants.size() == 1) {
      log::info(log::Scope::Libqv, "tenant: {s} -> {s}", {principal, printableName(tenant)});
    } else {
      log::info(log::Scope::Libqv, "tenant: {s} -> {d} membership(s):{s}",
                {principal, tenants.size(), membershipText(tenants)});
    }
    return {};
  });
}

Res<void> SyncClient::drainCdc() {
  // The order of cdcStreams: the public stream first, where a table reads it.
  auto streams = cdcStreams();
  if (!streams) return unexpected(streams.error());
  for (const std::string& stream : *streams) {
    // As in the poll: a stream set aside waits for its retry time, and the
    // others are drained all the same.
    if (isDark(stream)) continue;
    if (auto r = drainStream(stream); !r) return unexpected(r.error());
  }
  retryHeld(nullptr);
  return {};
}

}  // namespace qv::client

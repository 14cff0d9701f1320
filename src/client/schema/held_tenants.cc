// The tenants whose rows the replica may hold, kept across processes in
// _qvx_tenants, and the leave of those the principal's list no longer names.
// A tenant is recorded before anything of it can arrive (the list a first
// pass reads, a join) and forgotten as the last step of its leave, so a
// leave cut short is finished by a later pass or process.
#include "client/bookkeeping.h"
#include "client/names.h"
#include "client/sync_client.h"
#include "platform/log.h"

namespace qv::client {
namespace {

// The text of the first column of each row, each once.
Res<void> appendNames(const storage::Rows& rows, std::vector<std::string>& names) {
  for (const storage::Row& row : rows) {
    if (row.empty() || row[0].tag() != storage::Value::Tag::Text) continue;
    if (auto r = SyncClient::appendUnique(names, row[0].bytes()); !r) return r;
  }
  return {};
}

Res<void> insertTenants(storage::Storage& on, const std::vector<std::string>& names) {
  return guardAlloc([&]() -> Res<void> {
    for (const std::string& name : names) {
      const storage::Value v = storage::Value::text(name);
      if (auto r = on.query("INSERT INTO _qvx_tenants (tenant) VALUES (?) ON CONFLICT (tenant) DO NOTHING",
                            std::span(&v, 1));
          !r) {
        return fail(r.error());
      }
    }
    return {};
  });
}

}  // namespace

Res<std::vector<std::string>> SyncClient::tenantsOfOldReplica() {
  return guardAlloc([&]() -> Res<std::vector<std::string>> {
    std::vector<std::string> names;
    // A missing table names nobody; a failing database fails the read.
    auto gens = st->query("SELECT DISTINCT tenant FROM _qvx_generations");
    if (!gens && st->storageFailed()) return fail(gens.error());
    if (gens) {
      std::erase_if(*gens, [&](const storage::Row& row) { return !row.empty() && row[0].eqlText(open_tenant); });
      if (auto r = appendNames(*gens, names); !r) return unexpected(r.error());
    }
    auto streams = st->query("SELECT stream FROM _qvx_stream_seq");
    if (!streams && st->storageFailed()) return fail(streams.error());
    if (!streams) return names;
    for (const storage::Row& row : *streams) {
      if (row.empty() || row[0].tag() != storage::Value::Tag::Text) continue;
      const std::string& stream = row[0].bytes();
      if (stream == cdc_public || !stream.starts_with(cdc_prefix)) continue;
      const std::string_view name = std::string_view(stream).substr(cdc_prefix.size());
      if (subjectTokenProblem(name) != nullptr || name == open_tenant) continue;
      if (auto r = appendUnique(names, name); !r) return unexpected(r.error());
    }
    return names;
  });
}

Res<std::vector<std::string>> SyncClient::heldTenants() {
  return guardAlloc([&]() -> Res<std::vector<std::string>> {
    std::vector<std::string> names;
    auto rows = st->query("SELECT tenant FROM _qvx_tenants");
    if (rows) {
      if (auto r = appendNames(*rows, names); !r) return unexpected(r.error());
      return names;
    }
    if (st->storageFailed()) return fail(rows.error());
    // No table yet: a replica made before it, whose generations and stream
    // positions name the tenants it holds, or a new one.
    auto old = tenantsOfOldReplica();
    if (!old) return unexpected(old.error());
    auto made = st->transaction([&](storage::Storage& on) -> Res<void> {
      if (auto r = ensureTenants(on); !r) return r;
      return insertTenants(on, *old);
    });
    if (!made) return unexpected(made.error());
    return std::move(*old);
  });
}

Res<void> SyncClient::recordTenants(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  // The table is made, with what an older replica holds, before the first record.
  if (auto held = heldTenants(); !held) return unexpected(held.error());
  return st->transaction([&](storage::Storage& on) { return insertTenants(on, names); });
}

Res<void> SyncClient::forgetTenant(std::string_view tenant_name) {
  return guardAlloc([&]() -> Res<void> {
    const storage::Value v = storage::Value::text(std::string(tenant_name));
    if (auto r = st->query("DELETE FROM _qvx_tenants WHERE tenant = ?", std::span(&v, 1)); !r) {
      // A replica that never recorded its tenants has nothing to forget.
      if (st->storageFailed()) return fail(r.error());
    }
    return {};
  });
}

Res<void> SyncClient::noteMembership() {
  auto held = heldTenants();
  if (!held) return unexpected(held.error());
  return guardAlloc([&]() -> Res<void> {
    departed_tenants.clear();
    // With no tenant at all the tenant-scoped tables are not followed, and
    // their rows stay as they are.
    if (!tenant_missing) {
      for (const std::string& name : *held) {
        if (!follows(tenants, name)) departed_tenants.push_back(name);
      }
    }
    std::vector<std::string> fresh;
    for (const std::string& name : tenants) {
      if (!follows(*held, name)) fresh.push_back(name);
    }
    return recordTenants(fresh);
  });
}

Res<void> SyncClient::leaveDeparted() {
  if (departed_tenants.empty()) return {};
  // A followed table whose descriptor could not be read has no state, and a
  // leave now would keep its rows of the tenant for good: it waits for a
  // sync that reads every descriptor.
  if (!schemas_unread.empty()) {
    log::info(log::Scope::Libqv, "tenant: {d} tenant(s) no longer listed are left once every descriptor has been read",
              {static_cast<uint64_t>(departed_tenants.size())});
    return {};
  }
  return guardAlloc([&]() -> Res<void> {
    while (!departed_tenants.empty()) {
      const std::string name = departed_tenants.front();
      log::info(log::Scope::Libqv,
                "tenant: {s} is no longer among {s}'s tenants \xe2\x80\x94 its rows leave the replica",
                {printableName(name), printableName(opts.principal)});
      // Left as a member is: the replica held it until now.
      tenants.push_back(name);
      auto left = leave(name);
      std::erase(tenants, name);
      if (!left) return left;
      departed_tenants.erase(departed_tenants.begin());
    }
    return {};
  });
}

}  // namespace qv::client

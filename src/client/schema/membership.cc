// Tenant membership at run time: a join adds a tenant whose change stream
// the credentials can read, a leave takes a tenant's rows and bookkeeping out
// of the replica. Both re-route the tenant-scoped tables.
#include <algorithm>

#include "client/apply/envelope.h"
#include "client/names.h"
#include "client/sync_client.h"
#include "core/json_helpers.h"
#include "platform/log.h"

namespace qv::client {
namespace {

// True when `doc` (a JSON object text) has member `column` equal to the text `tenant_name`.
bool holdsTenant(const json::Value* doc, std::string_view column, std::string_view tenant_name) {
  if (doc == nullptr || !doc->isObject()) return false;
  const json::Value* v = doc->find(column);
  return v != nullptr && v->isString() && v->asString() == tenant_name;
}

// True when a write's data, key or before-image (JSON texts; `before`
// absent for a new row) holds the tenant in `column`.
bool writeOfTenant(const json::Value* data, const json::Value* key, const storage::Value& before,
                   std::string_view column, std::string_view tenant_name) {
  if (holdsTenant(data, column, tenant_name) || holdsTenant(key, column, tenant_name)) return true;
  if (before.tag() != storage::Value::Tag::Text) return false;
  auto image = json::parse(before.bytes());
  return image && holdsTenant(&*image, column, tenant_name);
}

// Removes, each through `remove`, the rows `select` returns (id column, then
// JSON texts) whose JSON, read by `ofTenant`, belongs to the tenant; failures
// leave rows in place, like the other clean-ups of held events and queued
// writes. The number removed.
template <class OfTenant, class Remove>
uint64_t deleteTenantRows(storage::Storage& st, const char* select, std::string_view table, OfTenant&& ofTenant,
                          Remove&& remove) {
  const storage::Value name = storage::Value::text(std::string(table));
  auto rows = st.query(select, std::span<const storage::Value>(&name, 1));
  if (!rows) return 0;
  uint64_t n = 0;
  for (const storage::Row& row : *rows) {
    if (row.empty() || !ofTenant(row)) continue;
    if (remove(row)) ++n;
  }
  return n;
}

}  // namespace

Res<void> SyncClient::refreshRoutes() {
  return guardAlloc([&]() -> Res<void> {
    std::vector<std::string> moved;
    for (auto& [table, state] : states) {
      if (!state.tenant_col) continue;
      std::vector<std::string> routes;
      if (!follows(opts.ondemand, table)) {
        auto r = routesFor(true);
        if (!r) return unexpected(r.error());
        routes = std::move(*r);
      }
      // A stream that gains or loses this table needs a consumer with the new filters.
      for (const std::string& s : routes) {
        if (!follows(state.routes, s)) (void)appendUnique(moved, s);
      }
      for (const std::string& s : state.routes) {
        if (!follows(routes, s)) (void)appendUnique(moved, s);
      }
      state.routes = std::move(routes);
    }
    if (!moved.empty()) routesChanged(moved);
    return {};
  });
}

Res<void> SyncClient::join(std::string_view tenant_name) {
  if (tenant_name.empty() || tenant_name.find_first_of(" *.>") != std::string_view::npos) {
    return fail(Code::TenantMalformed);
  }
  if (follows(tenants, tenant_name)) return {};
  auto res = guardAlloc([&]() -> Res<void> {
    auto stream = routeFor(tenant_name);
    if (!stream) return unexpected(stream.error());
    if (t == nullptr) return fail(Code::NotConnected);
    if (auto info = t->js().getStreamInfo(*stream); !info) {
      const Error err(info.error());
      log::warning(log::Scope::Libqv,
                   "tenant: join {s} refused \xe2\x80\x94 {s} is not readable with these credentials ({s}): not among "
                   "the JWT's tenants, or its stream does not exist yet",
                   {printableName(tenant_name), printableName(*stream), err.name()});
      return fail(Code::JoinRefused);
    }
    // Recorded before any of its rows can arrive.
    if (auto r = recordTenants({std::string(tenant_name)}); !r) return r;
    std::vector<std::string> next = tenants;
    next.emplace_back(tenant_name);
    std::sort(next.begin(), next.end(), [](const std::string& x, const std::string& y) { return lessStr(x, y); });
    tenants = std::move(next);
    tenant_missing = false;
    tenant = tenants.front();
    return {};
  });
  if (!res) return res;
  // The membership holds from here; what fails below is finished by the next poll or sync.
  if (auto r = refreshRoutes(); !r) return r;
  log::info(log::Scope::Libqv, "tenant: joined {s} ({d} membership(s))",
            {printableName(tenant_name), static_cast<uint64_t>(tenants.size())});
  // A failed sync or pass leaves the new tenant's tables to the next poll's
  // pass: its stream alone may never show a gap that would bring one.
  if (auto r = syncSchemas(); !r) {
    reseed_pending = true;
    return r;
  }
  reseed_pending = false;
  auto seeded = runSeedingPass(nullptr);
  if (!seeded) reseed_pending = true;
  return seeded;
}

Res<void> SyncClient::leave(std::string_view tenant_name) {
  return guardAlloc([&]() -> Res<void> {
    if (!follows(tenants, tenant_name)) return {};
    // Each queued write or held edit the leave discards keeps its outcome,
    // or waits for its verdict.
    if (auto r = readyOutcomes(); !r) return r;
    std::erase(tenants, tenant_name);
    tenant_missing = tenants.empty();
    tenant = tenant_missing ? open_tenant : tenants.front();
    auto stream = routeFor(tenant_name);
    if (!stream) return unexpected(stream.error());
    const storage::Value tenant_value = storage::Value::text(std::string(tenant_name));
    for (auto& [table, state] : states) {
      if (!state.tenant_col) continue;
      const std::string& column = *state.tenant_col;
      // Each statement commits by itself: a failure leaves what was done.
      std::string del = "DELETE FROM " + table + " WHERE ";
      core::appendQuotedIdent(del, column);
      del += " = ?";
      if (auto r = st->query(del, std::span<const storage::Value>(&tenant_value, 1)); !r) return fail(r.error());
      const storage::Value params[] = {storage::Value::text(table), tenant_value};
      if (auto r = st->query("DELETE FROM _qvx_generations WHERE tbl = ? AND tenant = ?", params); !r) {
        return fail(r.error());
      }
      std::erase_if(state.anchors, [&](const SeedAnchor& a) { return a.stream == *stream; });
      // A held event or queued write of the tenant would bring its row back
      // later, and nothing reads the tenant's stream any more to remove it.
      const uint64_t held_gone = deleteTenantRows(
          *st, "SELECT id, ev FROM _qvx_inbox WHERE tbl = ?", table,
          [&](const storage::Row& row) {
            if (row.size() < 2) return false;
            auto ev = json::parse(row[1].bytes(), kHeldEventDepth);
            return ev && holdsTenant(ev->find("data"), column, tenant_name);
          },
          [&](const storage::Row& row) {
            return st->query("DELETE FROM _qvx_inbox WHERE id = ?", std::span(&row[0], 1)).has_value();
          });
      if (held_gone > 0) held.invalidate();
      // So would a queued write, or a stale edit held for a rebase once
      // written again. One written already waits only to keep its outcome
      // ("rebased"); its new write is among the queued ones.
      auto writes = discardTenantWrites(table, column, tenant_name);
      if (!writes) {
        log::warning(log::Scope::Libqv, "{s}: the queued writes of {s} stay ({s})",
                     {table, printableName(tenant_name), log::Arg::error(writes.error().name())});
      }
      const DiscardedWrites gone = writes.value_or(DiscardedWrites{});
      const uint64_t writes_gone = gone.lost;
      const uint64_t edits_gone = gone.edits;
      if (gone.waiting > 0) {
        log::info(log::Scope::Libqv,
                  "{s}: {d} sent write(s) of {s} taken out of the outbox \xe2\x80\x94 each is settled by its verdict",
                  {table, gone.waiting, printableName(tenant_name)});
      }
      if (held_gone + writes_gone + edits_gone > 0) {
        log::info(log::Scope::Libqv,
                  "{s}: {d} held event(s), {d} queued write(s) and {d} edit(s) held for a rebase of {s} discarded",
                  {table, held_gone, writes_gone, edits_gone, printableName(tenant_name)});
      }
    }
    if (auto r = refreshRoutes(); !r) return r;
    std::erase_if(tails, [&](const Tail& tail) { return tail.stream == *stream; });
    // The public stream also feeds the tables without a tenant: its position stays.
    if (!readsStream(*stream)) {
      const storage::Value s = storage::Value::text(*stream);
      if (auto r = st->query("DELETE FROM _qvx_stream_seq WHERE stream = ?", std::span<const storage::Value>(&s, 1));
          !r) {
        return fail(r.error());
      }
      ++positions_epoch;
    }
    dark.erase(*stream);
    // Last: a leave cut short before it is done again at the next start.
    if (auto r = forgetTenant(tenant_name); !r) return r;
    log::info(log::Scope::Libqv, "tenant: left {s} ({d} membership(s) left)",
              {printableName(tenant_name), static_cast<uint64_t>(tenants.size())});
    return {};
  });
}

Res<DiscardedWrites> SyncClient::discardTenantWrites(std::string_view table, std::string_view column,
                                                     std::string_view tenant_name) {
  return takeOutWrites(table, "tenant_left",
                       [&](const json::Value* data, const json::Value* key, const storage::Value& before) {
                         return writeOfTenant(data, key, before, column, tenant_name);
                       });
}

bool SyncClient::readsStream(std::string_view stream) const {
  for (const auto& [table, state] : states) {
    if (follows(state.routes, stream) || (state.shared_route && *state.shared_route == stream)) return true;
  }
  return false;
}

}  // namespace qv::client

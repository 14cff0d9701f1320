// Secondary indexes that follow the descriptor's "indexes", and the view
// <table>_view over every column but the four bookkeeping ones.
#include "client/schema/steps.h"
#include "client/sync_client.h"
#include "core/rebuild.h"
#include "core/table_ddl.h"

namespace qv::client {

// Compares the indexes now in the database with the wanted list, then runs the resulting drops and
// creates; the view's steps go through the same runner. Reads and steps both use `on`, so they
// share any transaction the caller has open there.
Res<json::Value> SyncClient::indexPlan(storage::Storage& on, std::string_view table, const json::Value& want) {
  return guardAlloc([&]() -> Res<json::Value> {
    // Primary-key indexes are never listed, so never dropped.
    auto have = on.indexNames(table);
    if (!have) return fail(have.error());
    // These views borrow from `have`, which must stay alive until the plan is built.
    const std::vector<std::string_view> names(have->begin(), have->end());
    auto plan = core::indexSyncPlan(table, names, want);
    if (!plan) return fail(plan.error());
    return std::move(*plan);
  });
}

Res<void> SyncClient::syncIndexes(storage::Storage& on, std::string_view table, const json::Value& want,
                                  bool drops_only) {
  auto plan = indexPlan(on, table, want);
  if (!plan) return unexpected(plan.error());
  // Drops go first, so a name in both lists is free before its create runs; a failed drop stops
  // the creates.
  if (const json::Value* drops = plan->find("drops"); drops != nullptr) {
    if (auto r = runSteps(*this, on, *drops); !r) return r;
  }
  // The planned creates are left unrun; a later full call plans again from the indexes then
  // present.
  if (drops_only) return {};
  if (const json::Value* creates = plan->find("creates"); creates != nullptr) return runSteps(*this, on, *creates);
  return {};
}

Res<void> SyncClient::syncView(storage::Storage& on, std::string_view table, const std::vector<std::string>& names) {
  return guardAlloc([&]() -> Res<void> {
    const std::vector<std::string_view> shown(names.begin(), names.end());
    auto steps = core::viewSteps(table, shown);
    if (!steps) return fail(steps.error());
    return runSteps(*this, on, *steps);
  });
}

}  // namespace qv::client

// The sync client's face over the seeding pieces: they take a plain
// SeedInput, which these calls fill from the table's state, the client's
// tenants and options.
#include "client/seeding/step_apply.h"
#include "client/sync_client.h"
#include "jetstream/chunk_pull.h"

namespace qv::client {

// Fills the part of the input that depends on the table alone; tenant and options are added by
// seedInput, which points at this result.
seeding::SeedTable SyncClient::seedTable(std::string_view table, const TableState& state) const {
  seeding::SeedTable out;
  out.name = std::string(table);
  out.cols = state.cols;
  out.pk = state.pk;
  out.tombstone_col = state.tombstone_col;
  out.tenant_col = state.tenant_col;
  out.array_cols = state.array_cols;
  out.geom_cols = state.geom_cols;
  out.vec_cols = state.vec_cols;
  return out;
}

// The result borrows `table` and the client's storage by pointer, so both must outlive it: a
// temporary SeedTable here would leave `in.table` dangling once the full expression ends.
seeding::SeedInput SyncClient::seedInput(const seeding::SeedTable& table, const TableState& state,
                                         std::string_view tenant,
                                         std::optional<std::string_view> manifest_version_col) const {
  seeding::SeedInput in;
  in.st = st.get();
  in.table = &table;
  in.tenant = tenant;
  in.multi_tenant = multiTenant(state);
  in.chunk_rows = opts.seed_chunk_rows;
  in.manifest_version_col = manifest_version_col;
  return in;
}

Res<seeding::StepShape> SyncClient::stepShape(std::string_view table, std::string_view tenant, const TableState& state,
                                              std::vector<std::string> cols, std::optional<std::string_view> vcol,
                                              bool is_full) {
  return guardAlloc([&]() -> Res<seeding::StepShape> {
    // A named local, because the input built from it on the next line keeps its address until the
    // shape is made.
    const seeding::SeedTable t = seedTable(table, state);
    // There is no manifest at this point, so its version column is passed as absent; the caller's
    // own choice travels separately in `vcol`.
    return seeding::stepShape(seedInput(t, state, tenant, std::nullopt), std::move(cols), vcol, is_full);
  });
}

Res<uint64_t> SyncClient::applyStepStreaming(std::string_view table, std::string_view tenant, const TableState& state,
                                             const json::Value& manifest, const json::Value& step,
                                             jetstream::ObjectPull& reader, bool is_full, seeding::Phases& ph) {
  return guardAlloc([&]() -> Res<uint64_t> {
    const seeding::SeedTable t = seedTable(table, state);
    // The version column is read from the manifest, while the name and the sorted flag below come
    // from the single step.
    const seeding::SeedInput in = seedInput(t, state, tenant, core::getStr(manifest, "version_column"));
    const json::Value* sorted = step.find("sorted");
    // Only a JSON true counts as sorted: a missing member, false, or another type such as 1 or
    // "true" gives false. A step without a name gets an empty one instead of failing.
    const seeding::StepPlan plan{core::getStr(step, "name").value_or(""), is_full,
                                 sorted != nullptr && sorted->isBool() && sorted->asBool()};
    seeding::ObjectPullSource source(reader);
    return seeding::applyStepStreaming(in, plan, source, ph);
  });
}

}  // namespace qv::client

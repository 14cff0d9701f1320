// What the seeding pieces read of the sync client and of one followed table,
// handed in by the client's thin wrappers (stepShape, applyStepStreaming, …)
// so these pieces depend on nothing above the storage and the transport.
//
// Plain values; the pointers are borrowed for one call.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/schema/table_state.h"
#include "storage/storage.h"

namespace qv::client::seeding {

// The parts of a followed table's state that writing a step reads.
struct SeedTable {
  std::string name;               // passes validTableName; reaches SQL unquoted
  std::vector<std::string> cols;  // the replica's columns, in SELECT * order
  std::vector<std::string> pk;    // key columns, in key order
  std::optional<std::string> tombstone_col;
  std::optional<std::string> tenant_col;
  std::vector<std::string> array_cols;
  std::vector<std::string> geom_cols;
  std::vector<VecCol> vec_cols;
};

// What a tenant's chain does with the open tenant's rows it carries beside
// the tenant's own: those whose tenant cell is the open tenant's, nil or
// missing.
enum class OpenRows {
  kept,      // written like the tenant's; a full by tenant wipes the tenant's alone
  replaced,  // a full by tenant wipes them with the tenant's: the chain holds them as of its cut
  alone,     // they alone are written, and a full wipes them alone: the tenant's own rows are newer
};

struct SeedInput {
  storage::Storage* st = nullptr;  // the sync storage
  const SeedTable* table = nullptr;
  std::string_view tenant;      // the chain's tenant
  bool multi_tenant = false;    // the client holds two or more tenants
  uint64_t chunk_rows = 50000;  // rows per transaction; 0: the whole step
  // The manifest's "version_column", for objects that name none.
  std::optional<std::string_view> manifest_version_col;
  std::string_view open_tenant = {};  // read unless open_rows is kept
  OpenRows open_rows = OpenRows::kept;
};

// One step of a chain's plan.
struct StepPlan {
  std::string_view name;  // object name in the step bucket
  bool is_full = false;   // kind "full"
  bool sorted = false;    // the producer wrote the rows in key order
};

// Milliseconds spent per phase of a chain: fetch, inflate, decode, apply.
using Phases = std::array<int64_t, 4>;
enum Phase : size_t { kFetch = 0, kInflate = 1, kDecode = 2, kApply = 3 };

}  // namespace qv::client::seeding

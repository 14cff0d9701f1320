// Generation chains: the manifest a producer publishes per (tenant, table)
// and the clean-up of held events that a recorded cut already covers. The
// chain's application itself is SyncClient::applyChain (chain.cc).
//
// Plain values and a storage call; one thread at a time.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/error.h"
#include "platform/json.h"
#include "storage/storage.h"

namespace qv::client::seeding {

// What applyChain reads of a manifest. A member of another JSON type than
// expected counts as missing; a negative shared cut too.
struct Manifest {
  int64_t gen = 0;
  int64_t seed_epoch = 0;
  std::string cdc_stream;
  std::optional<int64_t> cutoff_seq;
  std::string cdc_stream_created;
  std::string shared_cdc_stream;
  std::optional<int64_t> shared_cutoff_seq;
  std::string shared_cdc_stream_created;
  std::optional<std::string> cutoff_lsn;
  std::optional<std::string> cutoff_version;
  std::optional<std::string> version_column;
};

Manifest readManifest(const json::Value& manifest);

// The held events a chain's cut covers: the table's, at or below the cut's
// log position, and of a tenant-scoped table only those whose data names the
// chain's tenant; the open tenant's chain also takes those that name no
// tenant. Other tenants' events wait on streams of their own.
struct SeededEvents {
  std::string_view table;
  std::optional<std::string_view> tenant_col;  // none: not tenant-scoped
  std::string_view tenant;
  bool open_tenant = false;  // `tenant` is the open tenant
  int64_t watermark_lsn = 0;
};

// Removes the held events the cut covers.
Res<void> pruneInboxSeeded(storage::Storage& st, const SeededEvents& seeded);

}  // namespace qv::client::seeding

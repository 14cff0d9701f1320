// The client's state of one followed table, built from its published
// descriptor and kept in SyncClient::states for the client's life.
// Plain values; the schema pass builds and refreshes them, the tails, apply,
// seeding and writes read them. One thread at a time (the client's).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/literals.h"
#include "platform/json.h"

namespace qv::client {

// A table's seed cut on one CDC stream: at most one per stream, carrying the
// highest sequence stored for it.
struct SeedAnchor {
  std::string stream;
  uint64_t seq = 0;
  int64_t lsn = 0;  // the chain's cutoff lsn, 0 when unknown
};

// A vector column of a server engine (from the descriptor's PostgreSQL type).
struct VecCol {
  std::string name;
  uint32_t bits = 0;  // the n of bit(n), which the literal writer cuts to; 0 otherwise
  core::VecKind kind = core::VecKind::vector;
};

struct TableState {
  std::vector<std::string> pk;    // key columns, key order
  std::vector<std::string> cols;  // every column, local table order
  std::optional<std::string> version_col;
  std::optional<std::string> tenant_col;  // set: tenant-scoped
  std::optional<std::string> tombstone_col;
  std::vector<std::string> array_cols;
  std::vector<std::string> geom_cols;
  // DuckDB's storage order of the columns, learnt by the bulk apply on first
  // need and kept across refreshes.
  std::optional<std::vector<std::string>> dk_order;
  std::vector<VecCol> vec_cols;
  std::vector<std::string> routes;  // CDC streams the table reads, in order
  std::optional<std::string> shared_route;
  std::vector<SeedAnchor> anchors;
  int64_t seed_epoch = 0;
  // The descriptor last applied: what brings the table to it again when a
  // table it refers to is dropped.
  json::Value descriptor;
};

}  // namespace qv::client

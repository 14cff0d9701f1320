// The client box of a connected client: the sync client it owns and what the
// C interface keeps beside it (the identity file path, the renewal schedule
// and the server-clock anchor). The option texts live in the sync client's
// Options for the client's whole life.
//
// Built only by openBox (client_connect.cc); destroying it tears the sync
// client down (subscriptions, tails, connection and its tasks, databases)
// and cannot fail. revoked(), wake() and end() may run on any thread while
// the handle table or the closing thread keeps the box alive.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capi/client_box.h"
#include "client/sync_client.h"
#include "enroll/clock.h"

namespace qv::capi {

class SyncBox final : public ClientBox {
 public:
  explicit SyncBox(std::unique_ptr<client::SyncClient> c) : c(std::move(c)) {}

  bool revoked() const noexcept override { return c->isRevoked(); }
  void wake() noexcept override { c->wake(); }
  void end() noexcept override { c->end(); }
  std::vector<std::string> localFiles() const override;
  storage::ReplicaLock takeReplicaLock() noexcept override { return std::move(c->replica_lock); }

  std::unique_ptr<client::SyncClient> c;
  std::vector<std::string> tables;     // the followed tables
  std::vector<std::string> ondemand;   // the on-demand tables
  std::optional<std::string> id_path;  // present on a stored or enrolled identity
  int64_t next_renew_check = 0;        // boot-clock second
  int64_t anchor_server_ms = 0;
  int64_t anchor_steady_ms = 0;
  // The boot-time clock in milliseconds (it counts through suspend); tests
  // move it instead of waiting out a JWT's lifetime.
  std::function<int64_t()> boot_ms = enroll::steadyMillis;
};

// The replica's local files on its engine: SQLite's database with its "-wal"
// and "-shm" files, DuckDB's database with its "<db>.wal" log, none for a
// PostgreSQL replica (its tables live on the server) or an empty path.
std::vector<std::string> replicaFiles(const std::string& db_path, bool postgres, storage::Engine engine);

// Deletes the replica's files and, when given, the identity file; missing
// files and refused deletes are passed over.
void unlinkLocal(const std::vector<std::string>& replica, const std::optional<std::string>& id_path);

// When the client was revoked with a purge: removes the handle (recording it
// as purged), tears the box down, deletes the replica and the identity file
// and logs the warning; true. Otherwise false and nothing changes. The box
// must be the handle's, and the caller the call running on it (withBox): the
// calls waiting for the handle then give up without touching the box.
bool purgeIfAsked(uint64_t handle, SyncBox& box);

}  // namespace qv::capi

// The connected client's box: its local files, their deletion and the purge.
#include "capi/sync_box.h"

#include <unistd.h>

#include "capi/handle_table.h"
#include "client/names.h"
#include "platform/log.h"

namespace qv::capi {

std::vector<std::string> replicaFiles(const std::string& db_path, bool postgres, storage::Engine engine) {
  if (postgres || db_path.empty()) return {};
  if (engine == storage::Engine::duckdb) return {db_path, db_path + ".wal"};
  return {db_path, db_path + "-wal", db_path + "-shm"};
}

std::vector<std::string> SyncBox::localFiles() const {
  // A set db_url marks the replica as PostgreSQL, so the list is then empty even when db_path is
  // filled in.
  return replicaFiles(c->opts.db_path, c->opts.db_url.has_value(), c->opts.engine);
}

void unlinkLocal(const std::vector<std::string>& replica, const std::optional<std::string>& id_path) {
  // Each result is discarded, so an absent "-wal" file does not keep the later paths from being
  // deleted.
  for (const std::string& path : replica) (void)::unlink(path.c_str());
  if (id_path) (void)::unlink(id_path->c_str());
}

bool purgeIfAsked(uint64_t handle, SyncBox& box) {
  if (!box.c->purge_requested) return false;
  // Copied first: the box goes before its files do.
  std::vector<std::string> files = box.localFiles();
  std::optional<std::string> id_path = box.id_path;
  std::string principal = box.c->opts.principal;
  std::unique_ptr<ClientBox> owned = clients().purge(handle);
  // Without the box nothing is torn down, so the files must stay.
  if (owned == nullptr) return false;
  // Moved out of the client so that the lock outlives it and still covers the deletion below.
  storage::ReplicaLock lock = owned->takeReplicaLock();
  // `box` dangles from here on; only the copies may be used.
  owned.reset();
  unlinkLocal(files, id_path);
  // Let go only after the unlinks, which could otherwise hit files of the lock's next holder.
  lock.release();
  log::warning(log::Scope::Libqv,
               "quorvane: '{s}' REVOKED with a purge by the operator \xe2\x80\x94 the local replica and identity are "
               "deleted",
               {client::printableName(principal)});
  return true;
}

}  // namespace qv::capi

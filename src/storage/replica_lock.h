// One client per replica. The bookkeeping tables have fixed names, so two
// clients on one SQLite or DuckDB file, or on one PostgreSQL schema, would
// share stream positions, queued writes and outcomes. A client holds its
// replica from before it opens it until it has closed it:
//
//   a file replica   an exclusive flock(2) on "<db>.qvlock" beside the
//                    database file (symbolic links resolved), taken before the
//                    database opens; the lock file is deleted while still
//                    locked, when the lock is let go;
//   a schema         a session advisory lock keyed by the schema's OID (the
//                    schema current_schema() names, where the tables are
//                    made), held by the read-write connection for its life.
//
// Both go with the process: a killed client leaves at most an unlocked lock
// file, which the next client takes over.
//
// A second client gets ReplicaInUse, with lastEngineFailure() saying which
// replica. Threads: a ReplicaLock belongs to one thread at a time.
#pragma once
#include <string>

#include "platform/result.h"
#include "storage/storage.h"

namespace qv::storage {

class ReplicaLock {
 public:
  ReplicaLock() = default;  // holds nothing
  ReplicaLock(ReplicaLock&& other) noexcept;
  ReplicaLock& operator=(ReplicaLock&& other) noexcept;
  ReplicaLock(const ReplicaLock&) = delete;
  ReplicaLock& operator=(const ReplicaLock&) = delete;
  ~ReplicaLock() { release(); }

  // Locks the replica file `db_path` for this client; nothing for an
  // in-memory database (an empty path or ":memory:"). ReplicaInUse while
  // another client holds it, OpenFailed when the lock file cannot be made.
  static Result<ReplicaLock, Error> onFile(const std::string& db_path);

  // Deletes the lock file and lets the replica go; nothing when empty.
  void release() noexcept;
  bool held() const { return fd_ >= 0; }
  // The lock file, empty when nothing is held.
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// The lock file of the replica file `db_path`.
std::string replicaLockPath(const std::string& db_path);

// Takes the session advisory lock of the schema `st` (a read-write
// PostgreSQL connection) makes its tables in; it lasts until `st` closes.
// ReplicaInUse while another session holds it. Nothing is taken when no
// schema of the search path exists (nothing could be made there either).
Result<void, Error> lockSchema(Storage& st);

}  // namespace qv::storage

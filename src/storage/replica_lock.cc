#include "storage/replica_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "storage/engine_loader.h"

namespace qv::storage {
namespace {

// The first of the two keys of the schema lock: ours among the advisory
// locks other programs may take in the same database.
constexpr int kSchemaLockClass = 0x71766331;

// A lock file another client deleted after this one opened it: the open
// file is no longer the path's, and locking it would keep nobody out.
bool stillThePath(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

void inUse(const std::string& what) {
  setLastEngineFailure("ReplicaInUse: " + what +
                       " already has a client, in this process or another: one client per replica");
}

}  // namespace

std::string replicaLockPath(const std::string& db_path) {
  std::error_code ec;
  // Two spellings of one file, through a link, find one lock file.
  const std::filesystem::path real = std::filesystem::weakly_canonical(db_path, ec);
  return (ec ? db_path : real.string()) + ".qvlock";
}

ReplicaLock::ReplicaLock(ReplicaLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

ReplicaLock& ReplicaLock::operator=(ReplicaLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<ReplicaLock, Error> ReplicaLock::onFile(const std::string& db_path) {
  try {
    ReplicaLock lock;
    if (db_path.empty() || db_path == ":memory:") return lock;
    const std::string path = replicaLockPath(db_path);
    // A client letting go deletes the file it locked; one that opened it
    // just before then opens the new one.
    for (int attempt = 0; attempt < 16; ++attempt) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) {
        setLastEngineFailure("the replica database " + db_path + ": its lock file " + path +
                             " cannot be made: " + std::strerror(errno));
        return unexpected(Error::OpenFailed);
      }
      int rc = 0;
      do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) {
        const int why = errno;
        ::close(fd);
        if (why == EWOULDBLOCK) {
          inUse("the replica database " + db_path);
          return unexpected(Error::ReplicaInUse);
        }
        setLastEngineFailure("the replica database " + db_path + ": its lock file " + path +
                             " cannot be locked: " + std::strerror(why));
        return unexpected(Error::OpenFailed);
      }
      if (stillThePath(fd, path)) {
        lock.fd_ = fd;
        lock.path_ = path;
        return lock;
      }
      ::close(fd);
    }
    inUse("the replica database " + db_path);
    return unexpected(Error::ReplicaInUse);
  } catch (const std::bad_alloc&) {
    return unexpected(Error::OutOfMemory);
  }
}

void ReplicaLock::release() noexcept {
  if (fd_ < 0) return;
  // Deleted while locked: whoever opened it meanwhile finds it gone once it
  // has the lock, and makes a new one.
  (void)::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
  path_.clear();
}

Result<void, Error> lockSchema(Storage& st) {
  try {
    auto rows = st.query("SELECT pg_try_advisory_lock(" + std::to_string(kSchemaLockClass) +
                         ", n.oid::int4), n.nspname FROM pg_namespace AS n WHERE n.nspname = current_schema()");
    if (!rows) return unexpected(rows.error());
    if (rows->empty() || rows->front().size() < 2) return {};
    if (rows->front()[0].asBool()) return {};
    inUse("schema \"" + rows->front()[1].bytes() + "\" of the replica database");
    return unexpected(Error::ReplicaInUse);
  } catch (const std::bad_alloc&) {
    return unexpected(Error::OutOfMemory);
  }
}

}  // namespace qv::storage

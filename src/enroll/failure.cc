/*
 * Keeps the failure text and the purge flag in thread-local storage, so no lock is needed. fail()
 * formats into one reused buffer and records a view of it, which lastFailure() hands back without
 * copying. The name functions return string literals, so their results stay valid and can be
 * passed to fail() as arguments.
 */
#include "enroll/failure.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace qv::enroll {

namespace {
// One more byte than the text may hold, for vsnprintf's terminating NUL.
thread_local char failure_buf[kFailureCapacity + 1];
thread_local std::optional<std::string_view> last_failure;
thread_local bool last_purge = false;
}  // namespace

const char* errorName(EnrollError e) {
  switch (e) {
    case EnrollError::EnrollFailed:
      return "EnrollFailed";
    case EnrollError::OutOfMemory:
      return "OutOfMemory";
  }
  return "error";
}

// The arguments must not point into the text of an earlier fail(), since vsnprintf writes over
// that same buffer.
void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(failure_buf, sizeof failure_buf, format, args);
  va_end(args);
  // vsnprintf returns the untruncated length, so a 600-byte text gives n = 600 and is cut to 512
  // below. A formatting error leaves an empty text, which still counts as set.
  size_t len = n < 0 ? 0 : static_cast<size_t>(n);
  if (len > kFailureCapacity) len = kFailureCapacity;
  last_failure = std::string_view(failure_buf, len);
}

std::optional<std::string_view> lastFailure() { return last_failure; }
void setLastFailure(std::string_view fixed_text) { last_failure = fixed_text; }
void clearLastFailure() { last_failure.reset(); }

bool lastPurge() { return last_purge; }
void setLastPurge(bool purge) { last_purge = purge; }

const char* errnoName(int err) {
  switch (err) {
    case ENOENT:
      return "FileNotFound";
    case EACCES:
      return "AccessDenied";
    case EPERM:
      return "PermissionDenied";
    case EISDIR:
      return "IsDir";
    case ENOTDIR:
      return "NotDir";
    case EEXIST:
      return "PathAlreadyExists";
    case ELOOP:
      return "SymLinkLoop";
    case ENAMETOOLONG:
      return "NameTooLong";
    case ENOSPC:
      return "NoSpaceLeft";
    case EDQUOT:
      return "DiskQuota";
    case EROFS:
      return "ReadOnlyFileSystem";
    case EIO:
      return "InputOutput";
    case EMFILE:
      return "ProcessFdQuotaExceeded";
    case ENFILE:
      return "SystemFdQuotaExceeded";
    case ENOMEM:
      return "SystemResources";
    case EBUSY:
      return "DeviceBusy";
    case ETXTBSY:
      return "FileBusy";
    case EXDEV:
      return "RenameAcrossMountPoints";
    case EINVAL:
      return "InvalidArgument";
    default:
      return "Unexpected";
  }
}

}  // namespace qv::enroll

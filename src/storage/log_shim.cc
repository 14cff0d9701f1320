/*
 * Writes info lines to standard error if QV_LOG_LEVEL allows, holding one mutex per line so
 * threads do not interleave.
 */
#include "storage/log_shim.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace qv::storage::detail {

namespace {

std::mutex& lineLock() {
  static std::mutex m;
  return m;
}

// Higher is more verbose; unset or unrecognised text gives 2, so info lines show by default.
int levelFromEnv() {
  const char* v = std::getenv("QV_LOG_LEVEL");
  if (v == nullptr) return 2;
  if (std::strcmp(v, "err") == 0 || std::strcmp(v, "error") == 0) return 0;
  if (std::strcmp(v, "warn") == 0 || std::strcmp(v, "warning") == 0) return 1;
  if (std::strcmp(v, "debug") == 0) return 3;
  return 2;
}

}  // namespace

bool infoEnabled() {
  // Read once: later changes to the variable have no effect.
  static const int level = levelFromEnv();
  return level >= 2;
}

void logInfo(std::string_view message) {
  if (!infoEnabled()) return;
  std::string line = "info(libqv): ";
  line.append(message);
  line += '\n';
  std::lock_guard<std::mutex> guard(lineLock());
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    // A short write resumes where it stopped; an error drops the rest.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace qv::storage::detail

// Writes the layer's log lines to standard error at the process's level.
#include "jetstream/js_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace qv::jetstream::logging {
namespace {

enum Level { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3 };

Level currentLevel() {
  static const Level level = [] {
    const char* v = std::getenv("QV_LOG_LEVEL");
    if (!v) return kInfo;
    if (std::strcmp(v, "error") == 0) return kError;
    if (std::strcmp(v, "warning") == 0 || std::strcmp(v, "warn") == 0) return kWarning;
    if (std::strcmp(v, "debug") == 0) return kDebug;
    return kInfo;
  }();
  return level;
}

void writeLine(Level level, const char* word, bool scoped, std::string_view message) {
  if (level > currentLevel()) return;
  std::string line = word;
  if (scoped) line += "(nats)";
  line += ": ";
  line.append(message);
  line += '\n';
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void error(std::string_view message) { writeLine(kError, "error", true, message); }
void warning(std::string_view message) { writeLine(kWarning, "warning", true, message); }
void debug(std::string_view message) { writeLine(kDebug, "debug", true, message); }
void debugUnscoped(std::string_view message) { writeLine(kDebug, "debug", false, message); }

}  // namespace qv::jetstream::logging

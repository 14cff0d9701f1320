/*
 * Formats printf-style messages into a fixed stack buffer and emits each as one line on stderr, or
 * hands it to a capture function while a test has one installed. The level functions funnel into
 * writeV, which filters, formats and emits. The fatal path stands apart: it writes straight to
 * stderr and aborts, past the filter, the mutex and the capture.
 */
#include "nats/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace qv::nats::log {

namespace {

std::mutex sink_mutex;  // keeps lines whole and guards the test sink
std::function<void(Level, std::string_view)> test_sink;

// The environment is read once, on the first call that gets here, so later changes to it have no
// effect. An unknown value such as "trace" counts as info.
Level configuredLevel() {
  static const Level level = [] {
    const char* v = std::getenv("QV_LOG_LEVEL");
    if (!v) return Level::Info;
    if (std::strcmp(v, "error") == 0) return Level::Error;
    if (std::strcmp(v, "warning") == 0 || std::strcmp(v, "warn") == 0) return Level::Warning;
    if (std::strcmp(v, "debug") == 0) return Level::Debug;
    return Level::Info;
  }();
  return level;
}

const char* levelWord(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
  }
  return "error";
}

}  // namespace

void writeV(Level level, const char* format, va_list args) {
  {
    std::lock_guard<std::mutex> lock(sink_mutex);
    // A higher number is more verbose: with Warning (1) configured, Info (2) is dropped before any
    // formatting. A test sink bypasses the filter.
    if (!test_sink && static_cast<int>(level) > static_cast<int>(configuredLevel())) return;
  }
  char buf[1024];
  int n = std::vsnprintf(buf, sizeof buf, format, args);
  if (n < 0) return;
  // vsnprintf returns the length the whole text needs, so 1500 is cut to 1023, the bytes before
  // the terminator.
  size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
  std::lock_guard<std::mutex> lock(sink_mutex);
  // Formatting ran unlocked, so the sink is looked at again. It runs with sink_mutex held and must
  // not log through here or call setSinkForTest.
  if (test_sink) {
    test_sink(level, std::string_view(buf, len));
    return;
  }
  std::fprintf(stderr, "%s(nats): %.*s\n", levelWord(level), static_cast<int>(len), buf);
}

void write(Level level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeV(level, format, args);
  va_end(args);
}

#define QV_NATS_LEVEL_FN(name, level) \
  void name(const char* format, ...) {  \
    va_list args;                       \
    va_start(args, format);             \
    writeV(level, format, args);        \
    va_end(args);                       \
  }
QV_NATS_LEVEL_FN(error, Level::Error)
QV_NATS_LEVEL_FN(warning, Level::Warning)
QV_NATS_LEVEL_FN(info, Level::Info)
QV_NATS_LEVEL_FN(debug, Level::Debug)
#undef QV_NATS_LEVEL_FN

void fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::abort();
}

void setSinkForTest(std::function<void(Level, std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(sink_mutex);
  test_sink = std::move(sink);
}

}  // namespace qv::nats::log

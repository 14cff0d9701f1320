// Log lines of the NATS client (scope "nats"): "<level>(nats): <message>" on
// standard error, one whole line per call. The level comes from QV_LOG_LEVEL
// (error, warning, info, debug; default info). Tests can capture the lines.
// Safe for concurrent use.
#pragma once
#include <cstdarg>
#include <functional>
#include <string_view>

namespace qv::nats::log {

enum class Level { Error, Warning, Info, Debug };

void write(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void writeV(Level level, const char* format, va_list args);
void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A broken caller contract: writes the message and ends the process.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Test hook: while set, every line (whatever the level) goes to `sink` instead.
void setSinkForTest(std::function<void(Level, std::string_view)> sink);

}  // namespace qv::nats::log

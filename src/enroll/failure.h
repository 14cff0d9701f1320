// Errors of identity and enrollment, and the per-thread failure text.
//
// Every fallible operation of this module answers EnrollFailed after writing a
// failure text with fail(), or OutOfMemory (text untouched). The text and the
// purge flag are per thread: a caller reads them on the thread that made the
// call, before its next enrollment call. Nothing here is shared between threads.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::enroll {

enum class EnrollError : uint8_t {
  EnrollFailed,
  OutOfMemory,
};
const char* errorName(EnrollError e);

inline constexpr size_t kFailureCapacity = 512;

// Formats the failure text of this thread (the previous one is overwritten);
// a text longer than 512 bytes keeps its first 512 bytes.
void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The failure text of this thread: a view of the last fail(), a fixed text set
// with setLastFailure, or none. Valid until the next change on this thread.
std::optional<std::string_view> lastFailure();
// Points the text at caller-owned bytes that must outlive its use.
void setLastFailure(std::string_view fixed_text);
void clearLastFailure();

// Set by renewal when the hollet ordered the local data purged.
bool lastPurge();
void setLastPurge(bool purge);

// A short name for an errno value, used inside failure texts.
const char* errnoName(int err);

}  // namespace qv::enroll

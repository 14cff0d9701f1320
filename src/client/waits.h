// The bound on the waits a host gives (poll, flush, request).
#pragma once
#include <algorithm>
#include <cstdint>

namespace qv::client {

// About a hundred years: in nanoseconds, added to any reading of the
// monotonic clock, it stays far inside 64 bits. A longer wait, UINT64_MAX
// for "until woken" among them, is cut to it.
inline constexpr uint64_t kMaxWaitMs = uint64_t{100} * 365 * 24 * 3600 * 1000;

inline uint64_t boundedWaitMs(uint64_t wait_ms) { return std::min(wait_ms, kMaxWaitMs); }

}  // namespace qv::client

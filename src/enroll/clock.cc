/*
 * Reads the system's real-time and boot-time clocks through one helper and cuts the result to
 * whole seconds or milliseconds.
 */
#include "enroll/clock.h"

#include <time.h>

namespace qv::enroll {

namespace {
timespec read(clockid_t id) {
  // Zeroed first, so a failed read yields 0.
  timespec ts{};
  clock_gettime(id, &ts);
  return ts;
}
int64_t millis(const timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000; }
}  // namespace

int64_t localNow() { return read(CLOCK_REALTIME).tv_sec; }
int64_t localNowMillis() { return millis(read(CLOCK_REALTIME)); }
int64_t steadySeconds() { return read(CLOCK_BOOTTIME).tv_sec; }
int64_t steadyMillis() { return millis(read(CLOCK_BOOTTIME)); }

}  // namespace qv::enroll

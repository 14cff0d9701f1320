// The clocks identity and enrollment keep time with: the real-time clock for
// JWT times and the server-time estimate, and CLOCK_BOOTTIME (monotonic, and
// still counting while the machine sleeps) for periodic checks. Any thread.
#pragma once
#include <cstdint>

namespace qv::enroll {

int64_t localNow();        // CLOCK_REALTIME, whole seconds
int64_t localNowMillis();  // CLOCK_REALTIME, milliseconds
int64_t steadySeconds();   // CLOCK_BOOTTIME, whole seconds
int64_t steadyMillis();    // CLOCK_BOOTTIME, milliseconds

}  // namespace qv::enroll

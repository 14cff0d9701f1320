// RFC 3339 UTC times of stored messages as nanoseconds since 1970-01-01.
// Pure functions; errors: InvalidTimestamp, and InvalidCharacter for a
// non-digit where a number belongs.
#pragma once
#include <cstdint>
#include <string_view>

#include "nats/errors.h"

namespace qv::nats::timestamp {

bool isLeapYear(int64_t year);
int daysInMonth(int64_t year, int month);
// Days from 1970-01-01 to a valid date of the Gregorian calendar.
int64_t daysSinceEpoch(int64_t year, int month, int day);
// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" to nanoseconds.
Result<int64_t> parseTimestamp(std::string_view text);

}  // namespace qv::nats::timestamp

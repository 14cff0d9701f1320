/*
 * Turns microseconds since the epoch into version text. wireIsoFromMicros splits the count into
 * days, time of day and fraction, and civilFromDays turns the days into a date; nowWireIsoAt feeds
 * it the shifted real-time clock. No state is kept between calls.
 */
#include "client/writes/wire_clock.h"

#include <time.h>

#include <cstdio>

namespace qv::client {
namespace {

// Rounds towards minus infinity, so times before 1970 keep a positive fraction.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a calendar date (the era method: 400-year cycles
// of 146097 days, years starting in March so the leap day comes last).
Civil civilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = floorDiv(days, 146097);
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year: day
  // 0 gives era 4, yoe 369 and mp 10, hence month 1 and year 1600 + 369 + 1 = 1970.
  return Civil{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace

std::string wireIsoFromMicros(int64_t micros) {
  const int64_t seconds = floorDiv(micros, 1000000);
  // Not negative, since floorDiv rounded down: micros -1 gives seconds -1, fraction 999999, days
  // -1 and of_day 86399, printed as 1969-12-31T23:59:59.999999Z.
  const int64_t fraction = micros - seconds * 1000000;
  const int64_t days = floorDiv(seconds, 86400);
  const int64_t of_day = seconds - days * 86400;
  const Civil date = civilFromDays(days);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ",
                              static_cast<long long>(date.year), date.month, date.day,
                              static_cast<long long>(of_day / 3600), static_cast<long long>(of_day / 60 % 60),
                              static_cast<long long>(of_day % 60), static_cast<long long>(fraction));
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string nowWireIsoAt(int64_t offset_ms) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t micros = offset_ms * 1000 + static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  return wireIsoFromMicros(micros);
}

}  // namespace qv::client

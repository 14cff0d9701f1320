/*
 * Turns the text of a UTC time into a 64-bit count of nanoseconds. parseTimestamp first checks the
 * separators at their fixed positions, then reads six number fields through digits and checks
 * their ranges. The calendar helpers turn the date into days, and the sum of days, time and
 * fraction is built with overflow checks.
 */
#include "nats/timestamp.h"

namespace qv::nats::timestamp {

namespace {

// Has no overflow check of its own: parseTimestamp passes at most nine characters. An empty string
// gives 0.
Result<int64_t> digits(std::string_view s) {
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return unexpected(Error::InvalidCharacter);
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

bool isLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int64_t year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeapYear(year)) return 29;
  return kDays[month - 1];
}

int64_t daysSinceEpoch(int64_t year, int month, int day) {
  int64_t days = 0;
  // For 1972-03-01 the years add 730, the months 31 + 29, and the day 0, which makes 790.
  for (int64_t y = 1970; y < year; ++y) days += isLeapYear(y) ? 366 : 365;
  for (int m = 1; m < month; ++m) days += daysInMonth(year, m);
  return days + day - 1;
}

Result<int64_t> parseTimestamp(std::string_view t) {
  if (t.size() < 20 || t.back() != 'Z' || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') {
    return unexpected(Error::InvalidTimestamp);
  }
  int64_t fields[6];
  const size_t starts[6] = {0, 5, 8, 11, 14, 17};
  const size_t lengths[6] = {4, 2, 2, 2, 2, 2};
  for (int i = 0; i < 6; ++i) {
    auto v = digits(t.substr(starts[i], lengths[i]));
    if (!v) return unexpected(v.error());
    fields[i] = *v;
  }
  auto [year, month, day, hour, minute, second] = fields;
  // The month is tested before daysInMonth is called, since that indexes its table with it.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, static_cast<int>(month)) ||
      hour > 23 || minute > 59 || second > 59) {
    return unexpected(Error::InvalidTimestamp);
  }
  int64_t nanos = 0;
  if (t.size() > 21 && t[19] == '.') {
    std::string_view fraction = t.substr(20, t.size() - 21);
    if (fraction.size() > 9) fraction = fraction.substr(0, 9);
    auto v = digits(fraction);
    if (!v) return unexpected(v.error());
    nanos = *v;
    // Scales the fraction to nine digits: "5" is multiplied by ten eight times and becomes
    // 500000000.
    for (size_t i = fraction.size(); i < 9; ++i) nanos *= 10;
  }
  int64_t days = daysSinceEpoch(year, static_cast<int>(month), static_cast<int>(day));
  int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  // Nanoseconds of 64 bits end in April 2262; a later time is out of range.
  int64_t ns = 0;
  if (__builtin_mul_overflow(seconds, int64_t{1000000000}, &ns) || __builtin_add_overflow(ns, nanos, &ns)) {
    return unexpected(Error::InvalidTimestamp);
  }
  return ns;
}

}  // namespace qv::nats::timestamp

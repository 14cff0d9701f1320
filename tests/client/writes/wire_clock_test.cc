// The version text of the wall clock, across the calendar's edges.
#include "client/writes/wire_clock.h"

#include <gtest/gtest.h>

namespace qv::client {
namespace {

TEST(WireClock, VersionTextOfMicroseconds) {
  const struct {
    int64_t micros;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {951782400000000 + 123456, "2000-02-29T00:00:00.123456Z"},  // leap day of a 400-year century
      {4107542400000000, "2100-03-01T00:00:00.000000Z"},          // 2100 has no 29 February
      {1735689599999999, "2024-12-31T23:59:59.999999Z"},
      {-62135596800000000, "0001-01-01T00:00:00.000000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(wireIsoFromMicros(c.micros), c.text) << c.micros;
  EXPECT_EQ(nowWireIsoAt(0).size(), 27u);
  EXPECT_LT(nowWireIsoAt(0), nowWireIsoAt(86400000));
}

}  // namespace
}  // namespace qv::client

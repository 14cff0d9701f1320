// The apply statistics: the window, the line and the reset after it.
#include "client/apply/stats.h"

#include <gtest/gtest.h>

#include "jetstream/stderr_capture.h"

namespace qv::client {
namespace {

TEST(ApplyStats, OneLinePerFiveSecondWindow) {
  ApplyStats stats;
  jetstream::testing::StderrCapture err;
  const int64_t t0 = 1'000'000'000;
  stats.endBatch(10, 4, 3000, 500, t0);
  stats.decode = 1000;  // a phase time, as the bulk path adds them
  stats.endBatch(30, 6, 5000, 1500, t0 + 4'999'999);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(stats.batches, 2u);
  stats.fallbacks = 1;
  stats.endBatch(20, 2, 4000, 1000, t0 + 5'000'000);
  EXPECT_EQ(
      err.text(),
      "info(libqv): apply stats: 3 batches, 12 msgs, 60 events (12/s), 20 avg / 30 max events per batch \xe2\x80\x94 "
      "per batch, ms: total 4.00 = decode 0.33 + plan 0.00 + shape 0.00 + append 0.00 + upsert 0.00 + single 0.00 "
      "+ commit/rest 3.67; acks 1.00; 0 segment(s) appended direct (0 split with an upsert), 1 batch(es) fell "
      "back\n");
  // A new window starts at the line, every count at 0.
  EXPECT_EQ(stats.window_us, t0 + 5'000'000);
  EXPECT_EQ(stats.batches, 0u);
  EXPECT_EQ(stats.fallbacks, 0u);
  EXPECT_EQ(stats.decode, 0);
}

}  // namespace
}  // namespace qv::client

// An event's lsn as apply reads it from the message and as a held event's
// replay reads it from the JSON text the event is stored as: the two agree.
#include "client/apply/envelope.h"

#include <gtest/gtest.h>

#include "core/json_helpers.h"

namespace qv::client {
namespace {

TEST(EventLsn, TheMessageAndTheHeldTextReadTheSame) {
  struct Case {
    const char* what;
    std::string body;  // MessagePack: a map whose "lsn" is the value after the key
    int64_t lsn;
  };
  const std::string lsn_key = "\x81\xa3lsn";
  const Case cases[] = {
      {"integer", lsn_key + "\x2a", 42},
      {"text \"42\"", lsn_key + "\xa2\x34\x32", 0},
      // The text of a float without a fraction names an integer (2.0 is written 2).
      {"float32 2.0", lsn_key + std::string("\xca\x40\x00\x00\x00", 5), 2},
      // The fuzzer's find: a second member under an integer key, dropped.
      {"float32 -6631700.0", std::string("\x82\xa3lsn\xca\xca\xca\x62\x28\x62\x28", 12), -6631700},
      // 2^60: the text holds the shortest digits that read back as the float.
      {"float64 2^60", lsn_key + std::string("\xcb\x43\xb0\x00\x00\x00\x00\x00\x00", 9), 1152921504606847000},
      {"float64 0.5", lsn_key + std::string("\xcb\x3f\xe0\x00\x00\x00\x00\x00\x00", 9), 0},
      {"float64 NaN", lsn_key + std::string("\xcb\x7f\xf8\x00\x00\x00\x00\x00\x00", 9), 0},
      {"float64 -2^63", lsn_key + std::string("\xcb\xc3\xe0\x00\x00\x00\x00\x00\x00", 9), 0},
      {"uint64 above the signed range", lsn_key + std::string("\xcf\xff\xff\xff\xff\xff\xff\xff\xff", 9), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto ev = decodeMsgpack(c.body);
    ASSERT_TRUE(ev) << ev.error().name();
    auto text = core::valueToString(*ev);
    ASSERT_TRUE(text);
    auto held = json::parse(*text, kHeldEventDepth);
    ASSERT_TRUE(held) << *text;
    EXPECT_EQ(eventLsn(*ev), c.lsn) << *text;
    EXPECT_EQ(eventLsn(*held), c.lsn) << *text;
  }
}

}  // namespace
}  // namespace qv::client

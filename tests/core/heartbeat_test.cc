/*
 * Compares the text from heartbeatPayload byte for byte with the expected JSON, then parses it
 * again to show that it is well formed. Member order is part of the expectation: names come out
 * sorted, whatever order they went in.
 */
#include "core/heartbeat.h"

#include <gtest/gtest.h>

#include "platform/json.h"

namespace qv::core {
namespace {

TEST(Heartbeat, Payloads) {
  struct Case {
    std::string principal;
    int64_t ts;
    // names, seqs and pending are parallel lists matched by index, so sorting has to move the
    // three together. With names b, a, c and seqs 2, 1, 3 the streams read a:1, b:2, c:3. A
    // nullopt in pending leaves that name out of the pending object, while a 0 is written.
    std::vector<std::string_view> names;
    std::vector<uint64_t> seqs;
    std::vector<std::optional<uint64_t>> pending;
    const char* text;
  };
  const Case cases[] = {
      {"u1",
       1700000000000,
       {},
       {},
       {},
       R"({"principal":"u1","tenant":"acme","ts":1700000000000,"streams":{},"pending":{}})"},
      {"u1",
       5,
       {"b", "a", "c"},
       {2, 1, 3},
       {std::nullopt, std::nullopt, 9},
       R"({"principal":"u1","tenant":"acme","ts":5,"streams":{"a":1,"b":2,"c":3},"pending":{"c":9}})"},
      // Byte order: "CDC_B" < "CDC_a" and a prefix sorts first.
      {"u1",
       0,
       {"CDC_a", "CDC_B", "CDC"},
       {1, 2, 3},
       {4, 5, 6},
       R"({"principal":"u1","tenant":"acme","ts":0,"streams":{"CDC":3,"CDC_B":2,"CDC_a":1},"pending":{"CDC":6,"CDC_B":5,"CDC_a":4}})"},
      {"q\"\x01",
       -1,
       {"s"},
       {UINT64_MAX},
       {0},
       R"({"principal":"q\"\u0001","tenant":"acme","ts":-1,"streams":{"s":18446744073709551615},"pending":{"s":0}})"},
  };
  for (const Case& c : cases) {
    auto text = heartbeatPayload(c.principal, "acme", c.ts, c.names, c.seqs, c.pending);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
    EXPECT_TRUE(json::parse(*text).has_value());
  }
}

}  // namespace
}  // namespace qv::core

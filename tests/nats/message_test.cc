/*
 * Checks how a message turns a raw header block into a status and a map of named values, how that
 * map is edited and encoded back to text, how a pool recycles messages, and how timestamps become
 * nanoseconds. The header tests start from raw bytes and read the result through the message's
 * getters, so parsing and encoding are compared as text. The pool tests take a batch out, drop it
 * at once and then look at the idle count, which makes the order take, release, count essential.
 */
#include "nats/message.h"

#include <gtest/gtest.h>

#include "nats/timestamp.h"

namespace qv::nats {
namespace {

MessagePtr withRaw(std::string_view raw) {
  auto m = Message::create();
  EXPECT_TRUE(m);
  EXPECT_TRUE((*m)->setRawHeaders(raw, true));
  return std::move(*m);
}

// Copies the values out. An absent name gives an empty vector, while a header with an empty value
// gives a vector holding one empty string, so the two cases stay distinct in comparisons.
std::vector<std::string> values(const Message& m, std::string_view name) {
  const auto* v = m.headerValues(name);
  return v ? *v : std::vector<std::string>{};
}

TEST(Message, StatusLines) {
  struct Case {
    std::string raw;
    uint16_t code;
    std::optional<std::string> status, description;
  };
  // The first word after the version becomes Status and the trimmed rest Description. Text such as
  // "abc" is kept as Status but leaves the code at 0. The version is matched case-sensitively, so
  // "nats/1.0 503" yields no status.
  std::vector<Case> cases = {
      {"NATS/1.0 503\r\n\r\n", 503, "503", std::nullopt},
      {"NATS/1.0 404 No Messages\r\n\r\n", 404, "404", "No Messages"},
      {"NATS/1.0\r\n\r\n", 0, std::nullopt, std::nullopt},
      {"NATS/1.0   \t\r\n\r\n", 0, std::nullopt, std::nullopt},
      {"NATS/1.0 abc\r\n\r\n", 0, "abc", std::nullopt},
      {"NATS/1.0\t408 Request Timeout \r\n", 408, "408", "Request Timeout"},
      {"nats/1.0 503\r\n\r\n", 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto m = withRaw(c.raw);
    EXPECT_EQ(m->status_code, c.code);
    EXPECT_EQ(m->headerGet("Status"), c.status);
    EXPECT_EQ(m->headerGet("Description"), c.description);
  }
  auto m = withRaw("NATS/1.0 503\r\n\r\n");
  // Code 503 alone is not enough: one payload byte turns the same message into an ordinary one.
  EXPECT_TRUE(m->isNoResponders());
  ASSERT_TRUE(m->setPayload("x", false));
  EXPECT_FALSE(m->isNoResponders());
}

TEST(Message, HeaderLines) {
  auto m = withRaw(
      "NATS/1.0\r\nX-A: 1\r\nX-A:2\r\nx-a: 3\r\nno colon here\r\n: nameless\r\n  Sp  :  v w  \r\nEmpty:\r\n\r\nAfter: "
      "end\r\n");
  // Repeated names collect their values in arrival order, and case matters, so "x-a" has its own
  // entry. Blanks around name and value go, inner ones stay.
  EXPECT_EQ(values(*m, "X-A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(values(*m, "x-a"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(values(*m, "Sp"), (std::vector<std::string>{"v w"}));
  EXPECT_EQ(values(*m, "Empty"), (std::vector<std::string>{""}));
  EXPECT_EQ(m->headerValues("After"), nullptr);
  // Counts distinct names: X-A, x-a, Sp and Empty. The line without a colon, the one without a
  // name and what follows the blank line add nothing.
  EXPECT_EQ(m->headers().size(), 4u);

  // A first line that is not NATS/1.0 is ignored; a last line without CR LF counts.
  auto other = withRaw("HTTP/1.1 200\r\nA: b");
  EXPECT_EQ(other->status_code, 0);
  EXPECT_EQ(other->headerGet("A"), "b");
  auto empty = withRaw("");
  EXPECT_TRUE(empty->headers().empty());
}

TEST(Message, HeaderSetReplacesAndEncodes) {
  auto m = withRaw("NATS/1.0\r\nK: 1\r\nK: 2\r\nK: 3\r\n\r\n");
  ASSERT_TRUE(m->headerSet("K", "only"));
  EXPECT_EQ(values(*m, "K"), (std::vector<std::string>{"only"}));

  auto fresh = std::move(*Message::create());
  std::string out;
  // A message without headers encodes to nothing at all, not to a bare version line.
  ASSERT_TRUE(fresh->encodeHeaders(out));
  EXPECT_EQ(out, "");
  ASSERT_TRUE(fresh->headerSet("Nats-Msg-Id", "m1"));
  ASSERT_TRUE(fresh->encodeHeaders(out));
  EXPECT_EQ(out, "NATS/1.0\r\nNats-Msg-Id: m1\r\n\r\n");

  auto status = withRaw("NATS/1.0 404 No Messages\r\nA: 1\r\n\r\n");
  out.clear();
  ASSERT_TRUE(status->encodeHeaders(out));
  // Status and Description return to the first line instead of being written as headers of their
  // own.
  EXPECT_EQ(out, "NATS/1.0 404 No Messages\r\nA: 1\r\n\r\n");
}

TEST(Message, HeaderSetRefusesBytesThatWouldBreakTheFrame) {
  auto m = std::move(*Message::create());
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"A\r\nB", "v"}, {"A\n", "v"}, {"A:B", "v"}, {"A", "v\r\nX: injected"}, {"A", "v\n"}, {"A", "v\r"}}) {
    // CR and LF are refused in names and values alike because they would end the line early; a
    // colon is refused only in the name, where it would move the split.
    auto r = m->headerSet(name, value);
    ASSERT_FALSE(r) << name << value;
    EXPECT_EQ(r.error(), Error::InvalidHeader);
  }
  EXPECT_TRUE(m->headers().empty());
  EXPECT_TRUE(m->headerSet("A", "v: with colon"));
}

// n messages from the pool, each filled as the parser fills one.
std::vector<MessagePtr> takeFilled(MessagePool& pool, int n, size_t block) {
  std::vector<MessagePtr> out;
  for (int i = 0; i < n; ++i) {
    auto m = pool.acquire();
    EXPECT_TRUE(m);
    EXPECT_TRUE((*m)->setSubject("s"));
    EXPECT_TRUE((*m)->setReply("r"));
    EXPECT_TRUE((*m)->allocateBlock(block, 4));
    // Keeping the messages here holds n of them out at once; released inside the loop, one message
    // could serve every round.
    out.push_back(std::move(*m));
  }
  return out;
}

TEST(MessagePool, RecyclesUpToItsSizeAndOutlivesItsOwner) {
  auto pool = MessagePool::create(100, 1 << 20);
  takeFilled(*pool, 101, 10).clear();
  EXPECT_EQ(pool->idleCount(), 100u);  // the 101st was freed
  auto again = pool->acquire();
  ASSERT_TRUE(again);
  // The recycled message was filled with a subject, a reply and a block before its release, so
  // these checks show that none of it leaks into the next use.
  EXPECT_EQ((*again)->subject, "");
  EXPECT_FALSE((*again)->reply.has_value());
  EXPECT_FALSE((*again)->rawHeaders().has_value());
  EXPECT_EQ((*again)->data(), "");
  EXPECT_EQ(pool->idleCount(), 99u);
  // A message still out when its pool's owner lets go keeps the pool alive.
  pool.reset();
  again->reset();
}

TEST(MessagePool, IdleMessagesStayWithinTheByteBudget) {
  // Room for 1000 messages, so with 20 released it is the byte budget and not the count that
  // limits the idle ones.
  auto pool = MessagePool::create(1000, 1 << 20);
  takeFilled(*pool, 20, 1 << 20).clear();
  // Twenty idle blocks of 1 MiB would outgrow the budget: the rest were freed.
  EXPECT_LT(pool->idleCount(), 20u);
  EXPECT_GT(pool->idleCount(), 0u);
  // Shifting by 20 turns the count into bytes of 1 MiB blocks: 3 idle messages stand for 3145728
  // bytes.
  EXPECT_LE(pool->idleCount() << 20, MessagePool::kMaxIdleBytes);
  // The next round takes the idle ones first, then new ones.
  auto second = takeFilled(*pool, 20, 1 << 20);
  EXPECT_EQ(pool->idleCount(), 0u);
}

TEST(Timestamp, ParsesAndRefuses) {
  using timestamp::parseTimestamp;
  EXPECT_EQ(*parseTimestamp("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(*parseTimestamp("2024-02-29T00:00:00Z"), int64_t{1709164800} * 1000000000);
  EXPECT_EQ(*parseTimestamp("2024-02-29T00:00:01.5Z"), int64_t{1709164801} * 1000000000 + 500000000);
  // Digits after the ninth are cut off, not rounded.
  EXPECT_EQ(*parseTimestamp("1970-01-01T00:00:00.123456789123Z"), 123456789);
  // The largest accepted instant: 9223372036 seconds and 854775807 nanoseconds fill a signed
  // 64-bit value exactly.
  EXPECT_EQ(*parseTimestamp("2262-04-11T23:47:16.854775807Z"), INT64_MAX);
  // The last three lie past the last nanosecond of 64 bits (found by fuzzing:
  // the sum overflowed).
  for (const char* bad : {"2023-02-29T00:00:00Z", "1969-12-31T23:59:59Z", "2024-13-01T00:00:00Z",
                          "2024-01-01T24:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00", "2024-01-01T00:00Z",
                          "2262-04-11T23:47:16.854775808Z", "2885-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    // Covers a leap day in a common year, a time before 1970, month 13, hour 24, and a missing T,
    // zone or seconds.
    EXPECT_EQ(parseTimestamp(bad).error(), Error::InvalidTimestamp) << bad;
  }
  // A non-digit in a number has its own error, apart from numbers that are out of range.
  EXPECT_EQ(parseTimestamp("2024-0x-01T00:00:00Z").error(), Error::InvalidCharacter);
}

}  // namespace
}  // namespace qv::nats

// Pull request slots, request bodies, status rules and pending limits.
#include "jetstream/pull_state.h"

#include <gtest/gtest.h>

namespace qv::jetstream {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

TEST(PullSlots, DepthLimitsOutstandingRequests) {
  PullSlots one;
  EXPECT_EQ(one.requestsWanted(0), 1u);
  one.requestStart("p.1", 10, kSecond, 0);
  EXPECT_FALSE(one.wantsRequest(0));
  one.requestEndReply("p.1");
  EXPECT_TRUE(one.wantsRequest(0));

  PullSlots two;
  two.pull_depth = 2;
  EXPECT_EQ(two.requestsWanted(0), 2u);
  two.requestStart("p.1", 10, kSecond, 0);
  two.requestStart("p.2", 10, kSecond, 0);
  EXPECT_EQ(two.requestsWanted(0), 0u);
  two.requestStart("p.3", 10, kSecond, 0);  // both open: nothing recorded
  EXPECT_FALSE(two.hasReply("p.3"));
  EXPECT_EQ(two.req_order, 2u);
  // Expired slots free themselves when looked at.
  EXPECT_EQ(two.requestsWanted(kSecond), 2u);
  EXPECT_FALSE(two.hasReply("p.1"));
}

TEST(PullSlots, DeliveriesCountAgainstOldestAndExtendDeadline) {
  PullSlots s;
  s.pull_depth = 2;
  s.requestStart("p.1", 2, 100, 0);
  s.requestStart("p.2", 5, 100, 0);
  s.requestDelivered(50);
  EXPECT_EQ(s.reqs[0].left, 1u);
  EXPECT_EQ(s.reqs[0].deadline, 50 + 2 * kSecond);
  EXPECT_EQ(s.reqs[1].left, 5u);
  s.requestDelivered(60);  // uses up the oldest: freed
  EXPECT_FALSE(s.hasReply("p.1"));
  s.requestDelivered(70);
  EXPECT_EQ(s.reqs[1].left, 4u);
  // A deadline further out is not moved earlier.
  s.reqs[1].deadline = 10 * kSecond;
  s.requestDelivered(80);
  EXPECT_EQ(s.reqs[1].deadline, 10 * kSecond);
  // A status 100 is not an answer; the first matching slot only is ended.
  s.requestEndReply("p.2");
  EXPECT_EQ(s.reqs[1].reply_len, 0u);
}

TEST(PullSlots, RequestWithoutExpiryStaysOpen) {
  PullSlots s;
  s.requestStart("p.1", 3, std::nullopt, 0);
  EXPECT_FALSE(s.wantsRequest(1000 * kSecond));
  s.requestDelivered(1);
  EXPECT_EQ(s.reqs[0].deadline, std::nullopt);
}

TEST(PullSlots, LongReplyIsCut) {
  PullSlots s;
  std::string reply(200, 'r');
  s.requestStart(reply, 1, kSecond, 0);
  EXPECT_EQ(s.reqs[0].reply_len, 160u);
  EXPECT_FALSE(s.hasReply(reply));
  EXPECT_TRUE(s.hasReply(reply.substr(0, 160)));
}

TEST(PullBodies, AndExpiry) {
  EXPECT_EQ(fetchRequestBody(100, 2097152, 900000000), R"({"batch":100,"max_bytes":2097152,"expires":900000000})");
  EXPECT_EQ(fetchRequestBody(1, std::nullopt, std::nullopt), R"({"batch":1})");
  EXPECT_EQ(*pullExpires(TimeoutValue::duration(5), 100), 5);
  EXPECT_EQ(*pullExpires(TimeoutValue::none(), 100), std::nullopt);
  EXPECT_EQ(*pullExpires(TimeoutValue::deadline(101), 100), 1);
  EXPECT_EQ(pullExpires(TimeoutValue::deadline(100), 100).error(), Error::Timeout);
  EXPECT_EQ(pullExpires(TimeoutValue::deadline(50), 100).error(), Error::Timeout);
  EXPECT_EQ(pullExpires(TimeoutValue::duration(0), 100).error(), Error::Timeout);
  EXPECT_EQ(inboxReply("_INBOX.x.", 12, 3, 1), "_INBOX.x.12x3y1");
}

TEST(ConsumerGone, Statuses) {
  auto gone = [](uint16_t status, std::optional<std::string_view> d) { return consumerGone({status, "s", d}); };
  EXPECT_TRUE(gone(503, std::nullopt));
  EXPECT_TRUE(gone(409, "consumer deleted"));
  EXPECT_TRUE(gone(409, "CONSUMER DELETED by admin"));
  EXPECT_FALSE(gone(409, "consumer delete"));
  EXPECT_FALSE(gone(409, std::nullopt));
  EXPECT_FALSE(gone(404, "consumer deleted"));
}

struct StatusRun {
  PullSlots slots;
  FetchStatusRules rules;
  StatusRun() {
    slots.pull_depth = 2;
    slots.requestStart("p.1", 10, kSecond, 0);
  }
  FetchStep status(uint16_t code, std::optional<std::string_view> d = std::nullopt, size_t collected = 0,
                   std::string_view subject = "p.1") {
    return rules.onStatus({code, subject, d}, slots, collected);
  }
};

TEST(FetchStatusRules, Table) {
  struct Case {
    uint16_t code;
    std::optional<std::string_view> description;
    size_t collected;
    FetchStep step;
    std::optional<Error> error;
  } cases[] = {
      {404, "No Messages", 0, FetchStep::Stop, Error::Timeout},
      {408, "Request Timeout", 0, FetchStep::Stop, Error::Timeout},
      {404, std::nullopt, 2, FetchStep::Stop, Error::Timeout},  // error hidden by the two messages
      {503, std::nullopt, 0, FetchStep::Stop, Error::NoResponders},
      {409, "Consumer Deleted", 0, FetchStep::Stop, Error::NoResponders},
      {409, "Exceeded MaxWaiting", 0, FetchStep::Stop, Error::ConsumerSequenceMismatch},
      {409, std::nullopt, 0, FetchStep::Stop, Error::ConsumerSequenceMismatch},
      {409, "  Message Size Exceeds MaxBytes\t", 0, FetchStep::PullOne, std::nullopt},
      {409, "Message Size Exceeds MaxBytes", 1, FetchStep::Stop, std::nullopt},
      {409, "message size exceeds maxbytes", 0, FetchStep::Stop, Error::ConsumerSequenceMismatch},
      {100, "Idle Heartbeat", 0, FetchStep::KeepWaiting, std::nullopt},
      {418, std::nullopt, 0, FetchStep::KeepWaiting, std::nullopt},
  };
  for (const Case& c : cases) {
    StatusRun run;
    EXPECT_EQ(run.status(c.code, c.description, c.collected), c.step) << c.code;
    EXPECT_EQ(run.rules.stop_error, c.error) << c.code;
    // Every answering status but 100 frees its slot.
    EXPECT_EQ(run.slots.hasReply("p.1"), c.code == 100) << c.code;
  }
}

// A message above the byte limit: one request without the limit, once; the
// other request's refusal waits for it; with nothing left open the fetch ends.
TEST(FetchStatusRules, UnmatchedStatusIgnoredAndOnePullWithoutTheLimit) {
  StatusRun run;
  run.slots.requestStart("p.2", 10, kSecond, 0);
  EXPECT_EQ(run.status(404, std::nullopt, 0, "p.old"), FetchStep::KeepWaiting);
  EXPECT_TRUE(run.slots.hasReply("p.1"));
  constexpr std::string_view kMaxBytes = "Message Size Exceeds MaxBytes";
  ASSERT_EQ(run.status(409, kMaxBytes), FetchStep::PullOne);
  EXPECT_TRUE(run.rules.pulled_one);
  run.slots.requestStart("p.3", 1, kSecond, 0);
  EXPECT_EQ(run.status(409, kMaxBytes, 0, "p.2"), FetchStep::KeepWaiting);
  EXPECT_EQ(run.rules.stop_error, std::nullopt);
  run.slots.requestEndReply("p.3");
  run.slots.requestStart("p.4", 10, kSecond, 0);
  EXPECT_EQ(run.status(409, kMaxBytes, 0, "p.4"), FetchStep::Stop);
  EXPECT_EQ(run.rules.stop_error, Error::ConsumerSequenceMismatch);
}

TEST(InboxRound, RoutesStatusesAndDeliveries) {
  PullSlots a, b, c;
  a.requestStart("i.1x0y0", 10, kSecond, 0);
  b.requestStart("i.1x1y0", 10, kSecond, 0);
  c.requestStart("i.1x2y0", 10, kSecond, 0);
  InboxRound round({&a, &b, &c}, "i.1x");
  EXPECT_EQ(round.open(), 3u);
  round.onStatus({100, "i.1x0y0", std::nullopt});
  round.onStatus({404, "i.0x9y9", std::nullopt});  // no open request: dropped
  EXPECT_EQ(round.open(), 3u);
  round.onStatus({503, "i.1x1y0", std::nullopt});
  round.onStatus({404, "i.1x2y0", std::nullopt});
  EXPECT_EQ(round.open(), 1u);
  EXPECT_EQ(round.gone(), (std::vector<bool>{false, true, false}));
  std::vector<std::string> names{"ca", "cb", "cc"};
  round.onDelivery("ca", names, 0);
  EXPECT_EQ(a.reqs[0].left, 9u);
  round.onDelivery("other", names, 0);
  EXPECT_EQ(a.reqs[0].left, 9u);
}

// Two shared-inbox subscriptions of depth 2 with the requests of fetch 1
// open: two of `a`, one of `b`.
struct FetchOneOpen {
  explicit FetchOneOpen(size_t batch) {
    a.pull_depth = b.pull_depth = 2;
    a.requestStart("i.1x0y0", batch, kSecond, 0);
    a.requestStart("i.1x0y1", batch, kSecond, 0);
    b.requestStart("i.1x1y0", batch, kSecond, 0);
  }
  PullSlots a, b;
};

// A shared-inbox subscription refused a message above the byte limit before
// any delivery is pulled once without the limit and stays in the round;
// after a delivery, or once its pull without the limit is done, such a
// refusal ends it as any other status does.
TEST(InboxRound, AMessageAboveTheByteLimitIsPulledOnceWithoutIt) {
  constexpr std::string_view kMaxBytes = "Message Size Exceeds MaxBytes";
  FetchOneOpen open(10);
  PullSlots& a = open.a;
  InboxRound round({&a, &open.b}, "i.1x");
  std::vector<std::string> names{"ca", "cb"};
  round.onDelivery("cb", names, 0);
  EXPECT_EQ(round.onStatus({409, "i.1x1y0", kMaxBytes}), std::nullopt);  // b had a delivery
  EXPECT_EQ(round.open(), 1u);

  EXPECT_EQ(round.onStatus({409, "i.1x0y0", kMaxBytes}), (InboxRound::Pull{0, true}));
  EXPECT_EQ(round.open(), 1u);
  a.requestStart("i.1x0y2", 1, kSecond, 0);
  EXPECT_EQ(round.onStatus({409, "i.1x0y1", kMaxBytes}), std::nullopt);  // the pull without the limit waits
  EXPECT_EQ(round.open(), 1u);
  round.onStatus({408, "i.1x0y2", "Request Timeout"});
  EXPECT_EQ(round.open(), 0u);
  EXPECT_EQ(round.gone(), (std::vector<bool>{false, false}));
}

// Requests an earlier fetch left open, answered during this one (fetch 12):
// their expiry ends only them, and one like this fetch's own takes each
// place; a consumer gone ends the subscription's part whichever request
// says so.
TEST(InboxRound, AnEarlierFetchsRequestEndsOnlyItself) {
  FetchOneOpen open(100);
  PullSlots& a = open.a;
  InboxRound round({&a, &open.b}, "i.12x");
  EXPECT_EQ(round.onStatus({408, "i.1x0y0", "Request Timeout"}), (InboxRound::Pull{0, false}));
  EXPECT_FALSE(a.hasReply("i.1x0y0"));
  EXPECT_EQ(round.open(), 2u);
  a.requestStart("i.12x0y2", 100, kSecond, 0);
  EXPECT_EQ(round.onStatus({409, "i.1x1y0", "Consumer Deleted"}), std::nullopt);
  EXPECT_EQ(round.open(), 1u);
  EXPECT_EQ(round.onStatus({408, "i.12x0y2", "Request Timeout"}), std::nullopt);
  EXPECT_EQ(round.open(), 0u);
  EXPECT_EQ(round.gone(), (std::vector<bool>{false, true}));
}

TEST(PendingLimits, LargeWindowsOnly) {
  EXPECT_EQ(pendingLimitsFor(std::nullopt), std::nullopt);
  EXPECT_EQ(pendingLimitsFor(500000), std::nullopt);
  EXPECT_EQ(pendingLimitsFor(-1), std::nullopt);
  EXPECT_EQ(pendingLimitsFor(500001), std::make_pair(uint32_t{500001}, uint64_t{500001} * 1048576));
  EXPECT_EQ(pendingLimitsFor(1000000), std::make_pair(uint32_t{1000000}, uint64_t{1000000} * 1048576));
  auto huge = pendingLimitsFor(INT64_MAX);
  EXPECT_EQ(huge->first, UINT32_MAX);
  EXPECT_EQ(huge->second, UINT64_MAX);
}

}  // namespace
}  // namespace qv::jetstream

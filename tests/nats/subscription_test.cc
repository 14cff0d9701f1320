/*
 * Exercises a Subscription without a server or a connection: a recording host counts the callbacks
 * a connection would get, and the tests play both the delivering and the consuming side. Messages
 * come from a shared pool, pass through deliver() under the pending limits, and leave through
 * nextMsgTimeout() or a handler. Each subscription must be given up with deinit(), plus a
 * release() for an extra retain(), because teardown expects the host's live count to be back at
 * zero.
 */
#include "nats/subscription.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace qv::nats {
namespace {

using namespace std::chrono_literals;
using platform::Timeout;

// The connection's side, recorded.
struct RecordingHost : SubscriptionHost {
  std::atomic<int> live{0}, unsubscribed{0}, removed{0}, drained{0};
  // Needs no lock: the test thread makes each delivery that can be dropped, and the callback has
  // run by the time deliver() returns.
  std::vector<uint64_t> slow_calls;  // dropped count at each callback
  void subscriptionCreated() override { ++live; }
  void subscriptionDestroyed() override { --live; }
  void unsubscribe(Subscription&) override { ++unsubscribed; }
  // The tests call deinit() from the test thread, outside a handler, so a deferred release is a
  // failure here.
  void releaseAfterHandler(Subscription&) override { ADD_FAILURE() << "released on its handler task"; }
  void removeSubscriptionInternal(uint64_t) override { ++removed; }
  void subscriptionDrainCompleted(Subscription&) override { ++drained; }
  void slowConsumer(Subscription&, uint64_t dropped) override { slow_calls.push_back(dropped); }
};

// Counts lines of standard error that contain `needle`.
size_t countLines(const std::string& captured, std::string_view needle) {
  size_t n = 0;
  // Counts occurrences, which equals the number of lines as long as a line holds `needle` at most
  // once.
  for (size_t pos = captured.find(needle); pos != std::string::npos; pos = captured.find(needle, pos + 1)) ++n;
  return n;
}

class SubscriptionTest : public ::testing::Test {
 protected:
  MessagePtr message(std::string_view payload) {
    auto m = pool_->acquire();
    EXPECT_TRUE(m);
    EXPECT_TRUE((*m)->setPayload(payload, true));
    return std::move(*m);
  }
  // The id 7 and the subject "orders.new" reappear in the expected warning text, so change them
  // together. The caller owns one reference and gives it up with deinit().
  Subscription* make(std::optional<MsgHandler> handler = std::nullopt) {
    auto s = Subscription::create(host_, 7, "orders.new", std::nullopt, std::move(handler));
    EXPECT_TRUE(s);
    return *s;
  }
  void TearDown() override { EXPECT_EQ(host_.live, 0); }

  RecordingHost host_;
  std::shared_ptr<MessagePool> pool_ = MessagePool::create(100, 1 << 20);
};

TEST_F(SubscriptionTest, SlowConsumerEpisodeByMessageCount) {
  const std::string warning = "Slow consumer, messages dropped for subscription 7 (orders.new)";
  Subscription* sub = make();
  ::testing::internal::CaptureStderr();
  sub->setPendingLimits(2, 0);
  // With a limit of 2, m1 and m2 are queued and m3 and m4 dropped. Only m3 starts an episode, so
  // the host is called once, with 1. A drop still counts as a successful deliver().
  for (const char* p : {"m1", "m2", "m3", "m4"}) ASSERT_TRUE(sub->deliver(message(p)));
  EXPECT_EQ(sub->dropped_msgs, 2u);
  EXPECT_EQ(host_.slow_calls, std::vector<uint64_t>{1});
  EXPECT_EQ(countLines(::testing::internal::GetCapturedStderr(), warning), 1u);
  ::testing::internal::CaptureStderr();

  // The drop is reported once, ahead of the queued messages, which the following reads then return
  // in order.
  EXPECT_EQ(sub->nextMsgTimeout(Timeout::after(0ms)).error(), Error::SlowConsumer);
  EXPECT_EQ((*sub->nextMsgTimeout(Timeout::after(0ms)))->data(), "m1");
  EXPECT_EQ((*sub->nextMsgTimeout(Timeout::after(0ms)))->data(), "m2");
  EXPECT_EQ(sub->nextMsgTimeout(Timeout::after(1ms)).error(), Error::Timeout);
  EXPECT_EQ(sub->pending_msgs, 0u);
  EXPECT_EQ(sub->pending_bytes, 0u);

  // One queued message ends the episode; the next drop warns and calls back again.
  ASSERT_TRUE(sub->deliver(message("m5")));
  ASSERT_TRUE(sub->deliver(message("m6")));
  EXPECT_FALSE(sub->slow_consumer);
  ASSERT_TRUE(sub->deliver(message("m7")));
  // The callback gets the running total, not a count per episode: m3 and m4 made 2, m7 makes 3.
  EXPECT_EQ(host_.slow_calls, (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(countLines(::testing::internal::GetCapturedStderr(), warning), 1u);
  EXPECT_EQ(sub->pending_msgs, 2u);
  // Taken while m5 and m6 are still queued; these are the two that deinit() hands back.
  size_t idle = pool_->idleCount();
  sub->deinit();
  EXPECT_EQ(host_.unsubscribed, 1);
  EXPECT_EQ(pool_->idleCount(), idle + 2);  // queued leftovers went back to the pool
}

TEST_F(SubscriptionTest, ByteLimitAndNoLimits) {
  Subscription* sub = make();
  sub->setPendingLimits(0, 100);
  ASSERT_TRUE(sub->deliver(message(std::string(60, 'a'))));
  // 60 + 40 bytes reach the limit of 100 exactly and are still accepted; the single byte "c" would
  // make 101 and is dropped.
  ASSERT_TRUE(sub->deliver(message(std::string(40, 'b'))));
  EXPECT_EQ(sub->pending_bytes, 100u);
  ASSERT_TRUE(sub->deliver(message("c")));
  EXPECT_EQ(sub->dropped_msgs, 1u);
  EXPECT_EQ(sub->pending_msgs, 2u);

  // Zero turns a limit off, so all 3000 join the 2 already queued and the dropped count stays at
  // 1.
  sub->setPendingLimits(0, 0);
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(sub->deliver(message(std::string(100, 'x'))));
  EXPECT_EQ(sub->dropped_msgs, 1u);
  EXPECT_EQ(sub->pending_msgs, 3002u);
  sub->deinit();
}

// A run delivered at once ends as the same messages delivered one by one:
// the same drops, slow-consumer calls, counters and queued messages.
TEST_F(SubscriptionTest, ARunIsJudgedAsItsMessagesOneByOne) {
  struct Case {
    const char* name;
    uint32_t msgs_limit;
    uint64_t bytes_limit;
    std::vector<std::string> queued_before;
    bool closed;
    std::vector<std::string> queued;  // afterwards
    std::vector<uint64_t> slow_calls;
  };
  const std::vector<std::string> run = {"aaaa", "bbbbbbbbbb", "cc", "dddddddddddddddddddd", "e"};
  // In the byte limit case, 4 bytes are queued, 4 + 10 exceeds 12 and drops, "cc" brings the queue
  // to 6, 6 + 20 drops again, and "e" ends at 7. That gives two episodes, with totals 1 and 2.
  const Case cases[] = {
      {"message limit", 3, 0, {"p"}, false, {"p", "aaaa", "bbbbbbbbbb"}, {1}},
      // Drop, queue (the episode ends), drop again (a second one starts).
      {"byte limit", 0, 12, {}, false, {"aaaa", "cc", "e"}, {1, 2}},
      {"no room at all", 1, 0, {"p"}, false, {"p"}, {1}},
      {"closed queue", 0, 0, {}, true, {}, {}},
  };
  struct Outcome {
    uint64_t dropped, pending_msgs, pending_bytes;
    std::vector<uint64_t> slow_calls;
    std::vector<std::string> queued;
    bool operator==(const Outcome&) const = default;
  };
  auto deliverRun = [&](const Case& c, bool at_once) {
    // The host is shared by all the runs, so calls left from the previous one would spoil the
    // comparison.
    host_.slow_calls.clear();
    Subscription* sub = make();
    sub->setPendingLimits(c.msgs_limit, c.bytes_limit);
    for (const auto& p : c.queued_before) EXPECT_TRUE(sub->deliver(message(p)));
    if (c.closed) sub->messages.close();
    std::vector<MessagePtr> batch;
    for (const auto& p : run) batch.push_back(message(p));
    if (at_once) {
      EXPECT_TRUE(sub->deliver(std::span<MessagePtr>(batch)));
    } else {
      for (auto& m : batch) EXPECT_TRUE(sub->deliver(std::move(m)));
    }
    // The counters are copied before the queue is emptied. Popping from the queue directly also
    // avoids the slow-consumer error that nextMsgTimeout() would return first.
    Outcome o{sub->dropped_msgs, sub->pending_msgs, sub->pending_bytes, host_.slow_calls, {}};
    while (auto m = sub->messages.tryPop()) o.queued.emplace_back((*m)->data());
    sub->deinit();
    return o;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome alone = deliverRun(c, false);
    Outcome at_once = deliverRun(c, true);
    EXPECT_EQ(at_once, alone);
    // Checking one path against the table as well catches a mistake that both paths share.
    EXPECT_EQ(alone.queued, c.queued);
    EXPECT_EQ(alone.slow_calls, c.slow_calls);
  }
}

TEST_F(SubscriptionTest, DeinitWakesABlockedConsumerAndTheLastReleaseDestroys) {
  Subscription* sub = make();
  // With this second reference, deinit() gives up only the creator's, and `sub` stays usable until
  // release() below.
  sub->retain();  // a delivery in flight
  std::optional<Result<MessagePtr>> got;
  std::thread consumer([&] { got.emplace(sub->nextMsgTimeout(Timeout::none())); });
  std::this_thread::sleep_for(5ms);
  sub->deinit();
  consumer.join();
  EXPECT_EQ(got->error(), Error::ConnectionClosed);
  EXPECT_EQ(host_.live, 1);  // still held by the delivery
  // A late delivery into the closed queue is dropped with its counters restored.
  ASSERT_TRUE(sub->deliver(message("late")));
  EXPECT_EQ(sub->pending_msgs, 0u);
  sub->release();
  EXPECT_EQ(host_.live, 0);
}

TEST_F(SubscriptionTest, CloseFromConnectionSetsDrainCompleteAndEndsWaits) {
  Subscription* sub = make();
  ASSERT_TRUE(sub->deliver(message("kept")));
  // Closing keeps what is already queued: "kept" can still be read, and only then does a read
  // without a time-out end with ConnectionClosed. The drain event is set so that its waiters wake,
  // while drain_succeeded stays false to tell this from a finished drain.
  sub->closeFromConnection();
  EXPECT_TRUE(sub->drain_complete.isSet());
  EXPECT_FALSE(sub->drain_succeeded);
  EXPECT_EQ((*sub->nextMsgTimeout(Timeout::none()))->data(), "kept");
  EXPECT_EQ(sub->nextMsgTimeout(Timeout::none()).error(), Error::ConnectionClosed);
  sub->deinit();
}

TEST_F(SubscriptionTest, CancelledConsumerGetsCanceled) {
  Subscription* sub = make();
  std::optional<Result<MessagePtr>> got;
  platform::Task t = platform::Task::spawn([&] { got.emplace(sub->nextMsgTimeout(Timeout::none())); });
  std::this_thread::sleep_for(5ms);
  // The wait has no time-out and no message comes, so only the cancellation can end it. Awaiting
  // the task also makes `got` ready to read.
  t.cancelAndAwait();
  EXPECT_EQ(got->error(), Error::Canceled);
  sub->deinit();
}

TEST_F(SubscriptionTest, WakeOnMessageEndsAnotherConsumersWait) {
  Subscription* tail = make();
  Subscription* served = make();
  served->setWakeOnMessage(tail);
  std::optional<Result<MessagePtr>> got;
  std::thread consumer([&] { got.emplace(tail->nextMsgTimeout(Timeout::after(30s))); });
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(served->deliver(message("request")));
  consumer.join();
  // A wake looks the same as an expired wait, so the consumer cannot tell them apart by the error.
  EXPECT_EQ(got->error(), Error::Timeout);
  tail->deinit();
  EXPECT_EQ(host_.live, 2);  // the served subscription still holds the tail
  served->deinit();
}

TEST_F(SubscriptionTest, HandlerTaskConsumesAndStopsOnDeinit) {
  std::mutex mutex;
  std::vector<std::string> seen;
  int cleanups = 0;
  platform::Event got_two;
  MsgHandler handler{[&](MessagePtr m) -> Result<void> {
                       std::lock_guard<std::mutex> lock(mutex);
                       seen.emplace_back(m->data());
                       if (seen.size() == 2) got_two.set();
                       return unexpected(Error::InvalidProtocol);  // logged, loop goes on
                     },
                     [&] { ++cleanups; }};
  Subscription* sub = make(std::move(handler));
  ASSERT_TRUE(sub->startHandler());
  // With room for one message, "b" would be dropped if "a" were still pending, and got_two would
  // never be set; hence the wait between the two deliveries.
  sub->setPendingLimits(1, 0);
  ASSERT_TRUE(sub->deliver(message("a")));
  // Wait until the first is consumed, then send the second.
  auto deadline = platform::MonoClock::now() + 10s;
  while (sub->pending_msgs > 0 && platform::MonoClock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(sub->deliver(message("b")));
  ASSERT_TRUE(got_two.wait(Timeout::after(10s)));
  EXPECT_FALSE(sub->sc_error_pending);  // handler subscriptions are never told
  sub->deinit();
  // Reading `seen` and `cleanups` without the mutex relies on deinit() having ended the handler
  // task and run its cleanup.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cleanups, 1);
}

}  // namespace
}  // namespace qv::nats

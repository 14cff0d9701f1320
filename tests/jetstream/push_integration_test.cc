// Push consumer subscriptions against a real nats-server.
#include "jetstream/js_fixture.h"
#include "jetstream/push.h"
#include "nats/subscription.h"

namespace qv::jetstream::testing {
namespace {

using PushTest = JetStreamTest;

TEST_F(PushTest, EphemeralConsumerDeliversItsSubject) {
  std::string name = uniqueName("PUSH");
  makeStream(name, {name + ".>"});
  // The stream is new, so these get sequences 1, 2 and 3. The subscription below filters on ".a"
  // and must see 1 and 3 but never 2.
  for (const char* s : {".a", ".b", ".a"}) ASSERT_TRUE(js_->publish(name + s, s));
  auto sub = js_->subscribeSync(name + ".a", SubscribeOptions{});
  ASSERT_TRUE(sub) << errorName(sub.error());
  ASSERT_TRUE((*sub)->deliver_subject_owned);
  EXPECT_EQ((*sub)->consumer_info.config.deliver_subject, (*sub)->deliver_subject_owned);
  EXPECT_EQ((*sub)->consumer_info.config.ack_policy, AckPolicy::explicit_);
  for (uint64_t expected : {1u, 3u}) {
    auto m = (*sub)->nextMsgTimeout(TimeoutValue::duration(2000 * kMs));
    ASSERT_TRUE(m) << errorName(m.error());
    EXPECT_EQ(m->metadata.sequence.stream, expected);
    EXPECT_EQ(m->msg->subject, name + ".a");
    EXPECT_TRUE(m->ack());
  }
  // Both matching messages are acknowledged by now and ".b" is filtered out, so the short wait has
  // to run out.
  EXPECT_EQ((*sub)->nextMsgTimeout(TimeoutValue::duration(200 * kMs)).error(), Error::Timeout);
  // With neither a subject nor a stream there is nothing to look a stream up by.
  EXPECT_EQ(js_->subscribeSync(std::nullopt, SubscribeOptions{}).error(), Error::StreamOrSubjectRequired);
  SubscribeOptions bad;
  bad.stream = name;
  bad.config = ConsumerConfig{};
  // Two dots in a row leave an empty token, which a NATS subject may not have.
  bad.config->deliver_subject = "a..b";
  EXPECT_EQ(js_->subscribeSync(std::nullopt, bad).error(), Error::InvalidSubject);
}

TEST_F(PushTest, DurableConsumerIsReusedOnItsDeliverSubject) {
  std::string name = uniqueName("DURABLE");
  makeStream(name, {name + ".m"});
  SubscribeOptions o;
  o.stream = name;
  o.durable = "d1";
  std::string deliver;
  {
    auto first = js_->subscribeSync(std::nullopt, o);
    ASSERT_TRUE(first) << errorName(first.error());
    deliver = *(*first)->consumer_info.config.deliver_subject;
    ASSERT_TRUE(js_->publish(name + ".m", "1"));
    auto m = (*first)->nextMsgTimeout(TimeoutValue::duration(2000 * kMs));
    ASSERT_TRUE(m);
    // Left unacknowledged, "1" would stay outstanding on the durable and could be delivered again
    // to the second subscriber, which expects "2" first.
    EXPECT_TRUE(m->ack());
    // While it has a subscriber, the consumer is bound.
    EXPECT_TRUE(waitUntil([&] {
      auto info = js_->getConsumerInfo(name, "d1");
      return info && info->push_bound.value_or(false);
    }));
    EXPECT_EQ(js_->subscribeSync(std::nullopt, o).error(), Error::ConsumerAlreadyBound);
  }
  // Leaving the block destroyed the first subscription, but the server clears the bound flag in
  // its own time. Subscribing again before that could fail with ConsumerAlreadyBound, as above.
  ASSERT_TRUE(waitUntil([&] {
    auto info = js_->getConsumerInfo(name, "d1");
    return info && !info->push_bound.value_or(false);
  }));
  // Published while nobody is subscribed: the durable keeps its position on the server, so the
  // message waits for the next subscriber.
  ASSERT_TRUE(js_->publish(name + ".m", "2"));
  auto second = js_->subscribeSync(std::nullopt, o);
  ASSERT_TRUE(second) << errorName(second.error());
  EXPECT_EQ((*second)->consumer_info.config.deliver_subject, deliver);
  EXPECT_EQ((*second)->subscription->subject, deliver);
  auto m = (*second)->nextMsgTimeout(TimeoutValue::duration(2000 * kMs));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->msg->data(), "2");

  // A pull consumer of that name cannot be pushed; a mismatch is refused.
  ASSERT_TRUE(js_->getOrCreateConsumer(name, std::nullopt, std::string("pull1"), std::nullopt, true));
  SubscribeOptions as_push = o;
  as_push.durable = "pull1";
  EXPECT_EQ(js_->subscribeSync(std::nullopt, as_push).error(), Error::PushSubscribeToPullConsumer);
}

TEST_F(PushTest, PendingLimitsFollowTheAckWindow) {
  std::string name = uniqueName("LIMITS");
  makeStream(name, {name + ".m"});
  SubscribeOptions o;
  o.stream = name;
  o.config = ConsumerConfig{};
  o.config->max_ack_pending = 1000000;
  auto wide = js_->subscribeSync(std::nullopt, o);
  ASSERT_TRUE(wide) << errorName(wide.error());
  EXPECT_EQ((*wide)->subscription->pending_msgs_limit.load(), 1000000u);
  EXPECT_EQ((*wide)->subscription->pending_bytes_limit.load(), 1000000ull * 1048576);
  // The limits are raised only for windows above 500000, so this boundary value leaves the
  // subscription's defaults. The default message limit is also 500000, so only the byte limit
  // tells the cases apart: 64 MiB here, against 500000 * 1048576 had it been derived from the
  // window.
  o.config->max_ack_pending = 500000;
  auto narrow = js_->subscribeSync(std::nullopt, o);
  ASSERT_TRUE(narrow);
  EXPECT_EQ((*narrow)->subscription->pending_msgs_limit.load(), 500000u);
  EXPECT_EQ((*narrow)->subscription->pending_bytes_limit.load(), 64ull << 20);
}

}  // namespace
}  // namespace qv::jetstream::testing

// Pull subscriptions, the shared pull inbox, consumer reuse and the status
// answers a real nats-server sends.
#include <map>
#include <set>
#include <vector>

#include "jetstream/js_fixture.h"
#include "jetstream/pull.h"
#include "jetstream/push.h"
#include "nats/subscription.h"

namespace qv::jetstream::testing {
namespace {

// Drives pull consumers against a running nats-server, from creation through fetch to
// acknowledgement. The helper creates a subscription, fetch sends requests and collects the
// deliveries from an inbox, and the tests then read the messages' metadata and acknowledge them. A
// subscription has an inbox of its own or shares one passed in, in which case the fetch goes
// through that inbox. Tests use fresh stream names because the server outlives a single test.
class PullTest : public JetStreamTest {
 protected:
  // A failed subscribe is recorded here and comes back as null, since a fatal assertion cannot be
  // used in a function that returns a value. Callers therefore assert on the result before using
  // it.
  std::unique_ptr<PullSubscription> pull(const std::string& stream, std::optional<std::string> durable,
                                         std::optional<ConsumerConfig> config = std::nullopt,
                                         PullInbox* inbox = nullptr) {
    PullSubscribeOptions o;
    o.stream = stream;
    o.config = std::move(config);
    o.inbox = inbox;
    auto sub = js_->pullSubscribe(std::nullopt, std::move(durable), o);
    EXPECT_TRUE(sub) << (sub ? "" : errorName(sub.error()));
    return sub ? std::move(*sub) : nullptr;
  }
};

TEST_F(PullTest, HundredThousandMessagesNoneLostOrRepeated) {
  constexpr size_t kCount = 100000;
  std::string name = uniqueName("BULK");
  std::string subject = name + ".m";
  makeStream(name, {subject});
  // Plain publishes are stored without waiting for each acknowledgement.
  for (size_t i = 0; i < kCount; ++i) ASSERT_TRUE(nc_->publish(subject, std::to_string(i)));
  // Publishing without acknowledgements says nothing about storage, so the test waits until the
  // stream counts every message. The checks below need the full range of sequences 1 to 100000.
  ASSERT_TRUE(waitUntil([&] { return js_->getStreamInfo(name)->state.messages == kCount; }, 30s));

  auto sub = pull(name, "bulk");
  ASSERT_TRUE(sub);
  sub->slots.pull_depth = 2;
  // Indexed by stream sequence, which starts at 1, so slot 0 stays unused.
  std::vector<uint8_t> seen(kCount + 1, 0);
  size_t total = 0;
  // A fetch may return fewer than 500 messages, so the loop counts messages and not rounds.
  while (total < kCount) {
    auto batch = sub->fetch(500, TimeoutValue::duration(5000 * kMs));
    ASSERT_TRUE(batch) << errorName(batch.error()) << " after " << total;
    for (JetStreamMessage& m : batch->messages) {
      uint64_t seq = m.metadata.sequence.stream;
      ASSERT_GE(seq, 1u);
      ASSERT_LE(seq, kCount);
      ASSERT_EQ(seen[seq], 0) << "repeated " << seq;
      seen[seq] = 1;
      // One connection publishes in order, so number i is stored at sequence i + 1: sequence 42
      // must hold "41". This ties each payload to its position, which the duplicate check alone
      // would not.
      ASSERT_EQ(m.msg->data(), std::to_string(seq - 1));
      ASSERT_TRUE(m.ack());
      ++total;
    }
  }
  EXPECT_EQ(total, kCount);
  // Acknowledgements reach the server asynchronously, so its counters are polled. An
  // acknowledgement floor equal to the count means there is no gap below the last message. A
  // failed lookup counts as not yet done.
  ASSERT_TRUE(waitUntil([&] {
    auto info = js_->getConsumerInfo(name, "bulk");
    return info && info->num_ack_pending == 0 && info->num_pending == 0 && info->ack_floor.stream_seq == kCount;
  }));
}

TEST_F(PullTest, TimeoutsAndDeadlines) {
  std::string name = uniqueName("IDLE");
  makeStream(name, {name + ".m"});
  auto sub = pull(name, "idle");
  ASSERT_TRUE(sub);
  // Nothing stored: the request expires (408) or the wait ends first.
  EXPECT_EQ(sub->fetch(10, TimeoutValue::duration(200 * kMs)).error(), Error::Timeout);
  // A batch of zero is refused as an argument error and does not wait for the timeout.
  EXPECT_EQ(sub->fetch(0, TimeoutValue::duration(200 * kMs)).error(), Error::InvalidBatchSize);
  // A deadline already passed sends nothing.
  uint64_t sent = sub->fetch_id_counter;
  EXPECT_EQ(sub->fetch(10, TimeoutValue::deadline(monotonicNowNs() - 1)).error(), Error::Timeout);
  EXPECT_EQ(sub->fetch_id_counter, sent);
  // Without a deadline one request is sent and the fetch waits for it.
  ASSERT_TRUE(js_->publish(name + ".m", "late"));
  auto batch = sub->fetch(1, TimeoutValue::none());
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->messages.size(), 1u);
  EXPECT_EQ(sub->fetch_id_counter, sent + 1);
  EXPECT_EQ(batch->messages[0].msg->data(), "late");
  EXPECT_EQ(batch->messages[0].metadata.stream, name);
  EXPECT_EQ(batch->messages[0].metadata.consumer, "idle");
  EXPECT_TRUE(batch->messages[0].ack());
  // The first acknowledgement succeeded, so the second is refused. After a failed one the delivery
  // would stay open for another try.
  EXPECT_EQ(batch->messages[0].ack().error(), Error::AlreadyAcked);
}

TEST_F(PullTest, MaxBytesAndOtherConflicts) {
  std::string name = uniqueName("BIG");
  makeStream(name, {name + ".m"});
  // Published first, so the oversized message is at the head of the consumer and stands in the way
  // of the small one.
  ASSERT_TRUE(js_->publish(name + ".m", std::string(1000, 'x')));
  auto sub = pull(name, "big");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(js_->publish(name + ".m", "small"));
  sub->max_bytes = 100;
  // The message above the limit comes through one request without it, and
  // alone; the next fetch is back to the limit.
  auto batch = sub->fetch(10, TimeoutValue::duration(2000 * kMs));
  ASSERT_TRUE(batch) << errorName(batch.error());
  ASSERT_EQ(batch->messages.size(), 1u);
  EXPECT_EQ(batch->messages[0].msg->data().size(), 1000u);
  // Two requests for one fetch: the first carried the 100-byte limit and could not deliver the
  // 1000-byte message, the second went without the limit.
  EXPECT_EQ(sub->fetch_id_counter, 2u);
  batch = sub->fetch(10, TimeoutValue::duration(2000 * kMs));
  ASSERT_TRUE(batch) << errorName(batch.error());
  ASSERT_EQ(batch->messages.size(), 1u);
  EXPECT_EQ(batch->messages[0].msg->data(), "small");

  ConsumerConfig small;
  small.max_batch = 5;
  auto limited = pull(name, "limited", small);
  ASSERT_TRUE(limited);
  // The consumer allows at most 5 per request, so asking for 10 is a conflict. It ends the fetch
  // with this error well before the two seconds are over.
  EXPECT_EQ(limited->fetch(10, TimeoutValue::duration(2000 * kMs)).error(), Error::ConsumerSequenceMismatch);
}

TEST_F(PullTest, SharedInboxPullsEveryStreamInOneWait) {
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    names.push_back(uniqueName("TAIL"));
    makeStream(names.back(), {names.back() + ".m"});
    // The payload is the stream's own name, so a delivery credited to the wrong stream can be
    // recognised later.
    for (int k = 0; k < 5; ++k) ASSERT_TRUE(js_->publish(names.back() + ".m", names.back()));
  }
  auto inbox = js_->pullInbox();
  ASSERT_TRUE(inbox);
  (*inbox)->max_bytes = 2097152;
  std::vector<std::unique_ptr<PullSubscription>> subs;
  std::vector<PullSubscription*> list;
  for (const auto& n : names) {
    // The name is built before the element is added, giving tail0, tail1 and tail2.
    subs.push_back(pull(n, "tail" + std::to_string(subs.size()), std::nullopt, inbox->get()));
    ASSERT_TRUE(subs.back());
    list.push_back(subs.back().get());
  }
  // Deliveries for several subscriptions arrive on a shared inbox, so fetching through one of them
  // alone is refused.
  EXPECT_EQ(subs[0]->fetch(1, TimeoutValue::duration(10 * kMs)).error(), Error::SharedInbox);

  // One wait collects what every stream delivered. The requests go out first
  // (as the fetch's send phase would) and the deliveries are let in before
  // the wait, so the 1 ms tail after the first one cannot cut the round short.
  int64_t now = monotonicNowNs();
  for (size_t i = 0; i < list.size(); ++i) {
    // The reply subject carries the position i, which is how a delivery finds its subscription.
    // The fetch below gets the same list in the same order.
    std::string reply = inboxReply((*inbox)->inbox_prefix, 0, i, 0);
    // The request is entered in the slots before it is published, so it is already known when the
    // first delivery arrives.
    list[i]->slots.requestStart(reply, 100, now + 5000 * kMs, now);
    ASSERT_TRUE(nc_->publishRequest(list[i]->nextSubject(), reply, fetchRequestBody(100, std::nullopt, 5000 * kMs)));
  }
  // Three streams with five messages each.
  ASSERT_TRUE(waitUntil([&] { return (*inbox)->inbox_subscription->pending_msgs.load() == 15; }));
  auto batch = (*inbox)->fetch(list, 100, TimeoutValue::duration(1000 * kMs));
  ASSERT_TRUE(batch) << errorName(batch.error());
  // One flag for each list entry, in list order; no consumer has disappeared.
  EXPECT_EQ(batch->gone, (std::vector<bool>{false, false, false}));
  std::map<std::string, int> per_stream;
  for (auto& m : batch->messages) {
    EXPECT_EQ(m.msg->data(), m.metadata.stream);
    ++per_stream[m.metadata.stream];
    ASSERT_TRUE(m.ack());
  }
  for (const auto& n : names) EXPECT_EQ(per_stream[n], 5) << n;
  // Each delivery counted against its own subscription's request.
  for (PullSubscription* sub : list) EXPECT_EQ(sub->slots.reqs[0].left, 95u);

  // Later deliveries on the open requests come back through later fetches.
  for (const auto& n : names) ASSERT_TRUE(js_->publish(n + ".m", n));
  size_t total = 0;
  // One fetch may return before all three messages have arrived, so the results are summed over
  // rounds. The cap of 20 turns a lost message into a failure instead of an endless loop.
  for (int round = 0; round < 20 && total < 3; ++round) {
    auto more = (*inbox)->fetch(list, 100, TimeoutValue::duration(1000 * kMs));
    ASSERT_TRUE(more) << errorName(more.error());
    total += more->messages.size();
  }
  EXPECT_EQ(total, 3u);

  // A subscription of another inbox in the list is refused.
  auto own = pull(names[0], "own");
  std::vector<PullSubscription*> mixed{list[0], own.get()};
  EXPECT_EQ((*inbox)->fetch(mixed, 10, TimeoutValue::duration(10 * kMs)).error(), Error::NotOnThisInbox);
  // With an empty list there is nobody to ask, which is reported at once as NoResponders.
  EXPECT_EQ((*inbox)->fetch({}, 10, TimeoutValue::duration(10 * kMs)).error(), Error::NoResponders);
  subs.clear();
}

TEST_F(PullTest, MultiFilterConsumerReceivesOnlyItsSubjects) {
  std::string name = uniqueName("MULTI");
  makeStream(name, {name + ".>"});
  for (const char* s : {".a", ".b", ".c", ".a", ".b"}) ASSERT_TRUE(js_->publish(name + s, s));
  ConsumerConfig c;
  c.filter_subjects = std::vector<std::string>{name + ".a", name + ".c"};
  auto sub = pull(name, "multi", c);
  ASSERT_TRUE(sub);
  std::vector<std::string> got;
  while (got.size() < 3) {
    auto batch = sub->fetch(10, TimeoutValue::duration(2000 * kMs));
    ASSERT_TRUE(batch) << errorName(batch.error());
    for (auto& m : batch->messages) got.push_back(m.msg->subject);
  }
  // Deliveries follow stream order across both filters: of .a .b .c .a .b the two .b messages drop
  // out.
  EXPECT_EQ(got, (std::vector<std::string>{name + ".a", name + ".c", name + ".a"}));
  // Two .b messages are still stored, so a timeout here shows that they are filtered and not
  // merely late.
  EXPECT_EQ(sub->fetch(10, TimeoutValue::duration(300 * kMs)).error(), Error::Timeout);
}

TEST_F(PullTest, ConsumerReuseAndCheck) {
  std::string name = uniqueName("REUSE");
  makeStream(name, {name + ".>"});
  ConsumerConfig wanted;
  wanted.ack_wait = 30'000'000'000;
  auto first = pull(name, "w1", wanted);
  ASSERT_TRUE(first);
  std::string created = first->consumer_info.created;
  auto again = pull(name, "w1", wanted);
  ASSERT_TRUE(again);
  // An unchanged creation time proves that the second call bound the existing consumer and did not
  // replace it.
  EXPECT_EQ(again->consumer_info.created, created);

  // Capture must start before the mismatching calls, because the log lines are what name the
  // differing field and both values.
  StderrCapture logs;
  ConsumerConfig other;
  other.ack_wait = 10'000'000'000;
  PullSubscribeOptions o;
  o.stream = name;
  o.config = other;
  EXPECT_EQ(js_->pullSubscribe(std::nullopt, std::string("w1"), o).error(), Error::ConsumerConfigMismatch);
  EXPECT_TRUE(logs.contains("error(nats): existing consumer has ack_wait 30000000000, but 10000000000 was requested"));
  // Different filter through the subject argument.
  o.config.reset();
  auto filtered = js_->getOrCreateConsumer(name, name + ".x", std::string("w2"), std::nullopt, true);
  ASSERT_TRUE(filtered);
  // No configuration is passed, yet the subject argument is still compared with the filter of the
  // existing consumer.
  EXPECT_EQ(js_->getOrCreateConsumer(name, name + ".y", std::string("w2"), std::nullopt, true).error(),
            Error::ConsumerConfigMismatch);
  EXPECT_TRUE(logs.contains("existing consumer has filter_subject " + name + ".x, but " + name + ".y was requested"));

  // A push consumer of that name cannot be pulled.
  ConsumerConfig push;
  push.durable_name = "p1";
  // A deliver subject is what makes this a push consumer.
  push.deliver_subject = uniqueName("deliver.");
  ASSERT_TRUE(js_->addConsumer(name, push));
  EXPECT_EQ(js_->pullSubscribe(std::nullopt, std::string("p1"), o).error(), Error::PullSubscribeToPushConsumer);

  // Lookup errors stop before anything is created.
  EXPECT_EQ(js_->pullSubscribe(std::nullopt, std::string("a.b"), o).error(), Error::InvalidConsumerName);
  o.stream = uniqueName("NOSTREAM");
  EXPECT_EQ(js_->pullSubscribe(std::nullopt, std::string("w1"), o).error(), Error::StreamNotFound);
  EXPECT_EQ(js_->pullSubscribe(std::nullopt, std::nullopt, PullSubscribeOptions{}).error(),
            Error::StreamOrSubjectRequired);
  EXPECT_EQ(js_->getConsumerInfo(name, "nobody").error(), Error::ConsumerNotFound);

  // Without a name: a fresh unnamed consumer, found by subject.
  auto unnamed = js_->pullSubscribe(name + ".z", std::nullopt, PullSubscribeOptions{});
  ASSERT_TRUE(unnamed);
  // No stream was given: it was found because its subjects, ending in ".>", cover the requested
  // ".z".
  EXPECT_EQ((*unnamed)->consumer_info.stream_name, name);
  EXPECT_EQ((*unnamed)->consumer_info.config.filter_subject, name + ".z");
  // Not set by the test, so this is the default in effect.
  EXPECT_EQ((*unnamed)->consumer_info.config.max_waiting, 512);
}

TEST_F(PullTest, AConsumerNamedByItsConfigurationIsCreatedInOneRequest) {
  std::string name = uniqueName("NAMED");
  makeStream(name, {name + ".>"});
  // A second connection sees every consumer API request of the account.
  nats::Connection watcher(nats::testing::fastOptions());
  ASSERT_TRUE(watcher.connect(server_->url()));
  auto api = watcher.subscribeSync("$JS.API.CONSUMER.>");
  ASSERT_TRUE(api);
  // The server handles a connection's commands in order, so an answer to this request means the
  // earlier subscription has been processed. Without it the first create request could be missed.
  ASSERT_TRUE(watcher.request("$JS.API.INFO", "", platform::Timeout::after(5s)));  // the SUB is in place
  auto inbox = js_->pullInbox();
  ASSERT_TRUE(inbox);

  ConsumerConfig config;
  config.name = "tail1";
  config.durable_name = "tail1";
  config.ack_policy = AckPolicy::explicit_;
  config.filter_subjects = std::vector<std::string>{name + ".a", name + ".b"};
  PullSubscribeOptions o;
  o.stream = name;
  o.config = config;
  o.inbox = inbox->get();
  // Neither a durable name nor a subject is passed; the configuration alone identifies the
  // consumer.
  auto first = js_->pullSubscribe(std::nullopt, std::nullopt, o);
  ASSERT_TRUE(first) << errorName(first.error());
  EXPECT_EQ((*first)->consumer_info.name, "tail1");
  // The same configuration binds the consumer that is there.
  auto again = js_->pullSubscribe(std::nullopt, std::nullopt, o);
  ASSERT_TRUE(again) << errorName(again.error());
  EXPECT_EQ((*again)->consumer_info.created, (*first)->consumer_info.created);

  // Collects requests until 300 ms pass without one, so an unexpected extra request would also end
  // up in the list.
  std::vector<std::string> seen;
  while (auto m = (*api)->nextMsgTimeout(platform::Timeout::after(300ms))) seen.push_back((*m)->subject);
  (*api)->deinit();
  const std::string create = "$JS.API.CONSUMER.CREATE." + name + ".tail1";
  // One create request per call and no lookup before it. The second call sends the same request
  // again, and the server answers it with the consumer that is there.
  EXPECT_EQ(seen, (std::vector<std::string>{create, create}));
  again->reset();
  first->reset();
}

TEST_F(PullTest, LargeAckWindowRaisesPendingLimits) {
  std::string name = uniqueName("WINDOW");
  makeStream(name, {name + ".m"});
  ConsumerConfig c;
  c.max_ack_pending = 1000000;
  auto sub = pull(name, "wide", c);
  ASSERT_TRUE(sub);
  // The pending limits grow with the acknowledgement window, since that many messages may be
  // outstanding at once. The byte limit allows 1 MiB for each: 1000000 × 1048576. The ull suffix
  // keeps that product from overflowing an int.
  EXPECT_EQ(sub->inbox_subscription->pending_msgs_limit.load(), 1000000u);
  EXPECT_EQ(sub->inbox_subscription->pending_bytes_limit.load(), 1000000ull * 1048576);
  c.max_ack_pending = 512;
  auto narrow = pull(name, "narrow", c);
  ASSERT_TRUE(narrow);
  // A window of 512 does not lower the limit, which stays at 500000.
  EXPECT_EQ(narrow->inbox_subscription->pending_msgs_limit.load(), 500000u);
}

}  // namespace
}  // namespace qv::jetstream::testing

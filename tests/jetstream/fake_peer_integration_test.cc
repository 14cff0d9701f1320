// Status answers a real server cannot be made to send on demand (a 409 for a
// consumer deleted during a fetch, 503, 404, heartbeats, late answers), from
// the scripted peer of fake_peer.h.
#include <map>
#include <mutex>

#include "jetstream/fake_peer.h"
#include "jetstream/js_fixture.h"
#include "jetstream/pull.h"
#include "jetstream/push.h"
#include "nats/subscription.h"

namespace qv::jetstream::testing {
namespace {

using qv::testing::FakePeer;

// What the peer does with one pull request: (peer, reply subject).
using Answer = std::function<void(FakePeer&, const std::string&)>;

// Connects a real client to a scripted peer and lets each test decide how the peer answers. A
// publication from the client reaches handle() on the peer's thread, which tries the API script
// first, then the built-in consumer info answer, then the script of the consumer named in a pull
// request. Answers go back through the peer to the reply subject. The test thread installs scripts
// while the peer's thread reads them, so both sides take mu_. A script must be in place before the
// call that triggers its request.
class FakePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Headers and payload are dropped here, so scripts can tell requests apart only by subject and
    // reply.
    peer_ =
        std::make_unique<FakePeer>([this](FakePeer& peer, const std::string& subject, const std::string& reply,
                                          const std::string&, const std::string&) { handle(peer, subject, reply); });
    nc_ = std::make_unique<nats::Connection>(nats::testing::fastOptions());
    ASSERT_TRUE(nc_->connect(peer_->url()));
    js_ = std::make_unique<JetStream>(*nc_);
  }
  // Takes things down in the reverse order of SetUp, since js_ was built on *nc_. Resetting peer_
  // joins its thread. This has to happen here: mu_, answers_ and api_ are declared after peer_ and
  // would otherwise be destroyed first, while handle() could still be using them.
  void TearDown() override {
    js_.reset();
    nc_.reset();
    peer_.reset();
  }

  // Answers API requests before the default answers; true when it answered.
  void scriptApi(std::function<bool(FakePeer&, const std::string&, const std::string&)> api) {
    std::lock_guard lock(mu_);
    api_ = std::move(api);
  }

  // Replaces the answer for later pull requests of this consumer; a request already being handled
  // keeps the copy it took.
  void script(const std::string& consumer, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[consumer] = std::move(answer);
  }

  // The stream is "S" because handle() recognises only subjects of that stream. EXPECT_TRUE
  // doesn't stop the test, so a failed subscribe returns null and callers check the pointer before
  // using it.
  std::unique_ptr<PullSubscription> pull(const std::string& consumer, PullInbox* inbox = nullptr) {
    PullSubscribeOptions o;
    o.stream = "S";
    o.inbox = inbox;
    auto sub = js_->pullSubscribe(std::nullopt, consumer, o);
    EXPECT_TRUE(sub) << (sub ? "" : errorName(sub.error()));
    return sub ? std::move(*sub) : nullptr;
  }

  // The metadata travels in the message's reply subject: stream, consumer, delivery count, stream
  // and consumer sequence, timestamp and pending count. For consumer "c" and seq 7 it is
  // $JS.ACK.S.c.1.7.7.1700000000000000000.0, with payload "m7".
  static void deliver(FakePeer& peer, const std::string& reply, const std::string& consumer, uint64_t seq) {
    peer.send(
        reply,
        "$JS.ACK.S." + consumer + ".1." + std::to_string(seq) + "." + std::to_string(seq) + ".1700000000000000000.0",
        "m" + std::to_string(seq));
  }

 private:
  void handle(FakePeer& peer, const std::string& subject, const std::string& reply) {
    // The script is copied under the lock and called after its release. mu_ is not recursive, so a
    // script that installed another one would deadlock if the lock were still held.
    std::function<bool(FakePeer&, const std::string&, const std::string&)> first;
    {
      std::lock_guard lock(mu_);
      first = api_;
    }
    if (first && first(peer, subject, reply)) return;
    const std::string info = "$JS.API.CONSUMER.INFO.S.";
    const std::string next = "$JS.API.CONSUMER.MSG.NEXT.S.";
    // rfind with position 0 matches only at the start, so this is a prefix test and the rest of
    // the subject is the consumer name.
    if (subject.rfind(info, 0) == 0) {
      std::string name = subject.substr(info.size());
      // Any name is reported as an existing consumer. The config has no deliver_subject, which
      // makes it a pull consumer that pullSubscribe can accept.
      peer.send(reply, "",
                R"({"name":")" + name +
                    R"(","stream_name":"S","created":"2024-01-01T00:00:00Z",)"
                    R"("config":{"durable_name":")" +
                    name +
                    R"(","ack_policy":"explicit","max_waiting":512},)"
                    R"("delivered":{"consumer_seq":0,"stream_seq":0},"ack_floor":{"consumer_seq":0,"stream_seq":0},)"
                    R"("num_ack_pending":0,"num_redelivered":0,"num_waiting":0,"num_pending":0})");
    } else if (subject.rfind(next, 0) == 0) {
      Answer answer;
      {
        std::lock_guard lock(mu_);
        // For a consumer without a script, operator[] inserts an empty Answer. The check below
        // then sends nothing, and the request stays unanswered.
        answer = answers_[subject.substr(next.size())];
      }
      if (answer) answer(peer, reply);
    }
  }

  std::unique_ptr<FakePeer> peer_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::function<bool(FakePeer&, const std::string&, const std::string&)> api_;

 protected:
  std::unique_ptr<nats::Connection> nc_;
  std::unique_ptr<JetStream> js_;
};

// Messages already received outweigh the status that ends the fetch: two deliveries and a 404 give
// a batch of two, while a 404 alone gives Timeout. A 409 depends on its text: a deleted consumer
// gives NoResponders, another conflict ConsumerSequenceMismatch.
TEST_F(FakePeerTest, FetchStatusAnswers) {
  struct Case {
    const char* what;
    Answer answer;
    std::optional<Error> error;
    size_t messages;
  };
  Case cases[] = {
      {"consumer deleted", [](FakePeer& p, const std::string& r) { p.sendStatus(r, 409, "Consumer Deleted"); },
       Error::NoResponders, 0},
      {"no responders", [](FakePeer& p, const std::string& r) { p.sendStatus(r, 503, ""); }, Error::NoResponders, 0},
      {"no messages", [](FakePeer& p, const std::string& r) { p.sendStatus(r, 404, "No Messages"); }, Error::Timeout,
       0},
      {"two then 404",
       [](FakePeer& p, const std::string& r) {
         deliver(p, r, "c", 1);
         deliver(p, r, "c", 2);
         p.sendStatus(r, 404, "No Messages");
       },
       std::nullopt, 2},
      {"heartbeat and a late answer, then a delivery",
       [](FakePeer& p, const std::string& r) {
         p.sendStatus(r, 100, "Idle Heartbeat");
         // The added digits change the last token of the reply subject, so this 404 belongs to a
         // different request. If it ended the fetch, message 7 would be missed.
         p.sendStatus(r + "999", 404, "No Messages");
         deliver(p, r, "c", 7);
         p.sendStatus(r, 408, "Request Timeout");
       },
       std::nullopt, 1},
      {"request timeout", [](FakePeer& p, const std::string& r) { p.sendStatus(r, 408, "Request Timeout"); },
       Error::Timeout, 0},
      {"other conflict", [](FakePeer& p, const std::string& r) { p.sendStatus(r, 409, "Exceeded MaxWaiting"); },
       Error::ConsumerSequenceMismatch, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    script("c", c.answer);
    auto sub = pull("c");
    ASSERT_TRUE(sub);
    // Long enough that only the statuses end the fetch.
    sub->idle_after_first = TimeoutValue::duration(5000 * kMs);
    auto start = std::chrono::steady_clock::now();
    auto batch = sub->fetch(10, TimeoutValue::duration(5000 * kMs));
    // Both timeouts are 5 s, so finishing within 4 s proves that a status ended the fetch. The
    // cases that expect Error::Timeout need this, as the error alone can't show it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    if (c.error) {
      ASSERT_FALSE(batch);
      EXPECT_EQ(batch.error(), *c.error);
    } else {
      ASSERT_TRUE(batch) << errorName(batch.error());
      EXPECT_EQ(batch->messages.size(), c.messages);
    }
    // The answered request's slot is free again.
    EXPECT_TRUE(sub->slots.wantsRequest(monotonicNowNs()));
  }
}

TEST_F(FakePeerTest, SharedInboxRoutesStatusesAndMarksGoneConsumers) {
  auto inbox = js_->pullInbox();
  ASSERT_TRUE(inbox);
  // Written in lower case here and capitalised in FetchStatusAnswers, so recognising a deleted
  // consumer must not depend on case.
  script("c1", [](FakePeer& p, const std::string& r) { p.sendStatus(r, 409, "consumer deleted"); });
  script("c2", [](FakePeer& p, const std::string& r) { p.sendStatus(r, 404, "No Messages"); });
  script("c3", [](FakePeer& p, const std::string& r) { deliver(p, r, "c3", 4); });
  auto s1 = pull("c1", inbox->get());
  auto s2 = pull("c2", inbox->get());
  auto s3 = pull("c3", inbox->get());
  ASSERT_TRUE(s1 && s2 && s3);
  std::vector<PullSubscription*> all{s1.get(), s2.get(), s3.get()};
  // Far fewer than 100 messages arrive, so the fetch ends because every subscription has had its
  // answer.
  auto batch = (*inbox)->fetch(all, 100, TimeoutValue::duration(5000 * kMs));
  ASSERT_TRUE(batch) << errorName(batch.error());
  ASSERT_EQ(batch->messages.size(), 1u);
  EXPECT_EQ(batch->messages[0].metadata.consumer, "c3");
  // gone runs parallel to the list passed to fetch: index 0 is c1 with its 409. The 404 of c2 only
  // means that nothing is waiting, so c2 isn't marked.
  EXPECT_EQ(batch->gone, (std::vector<bool>{true, false, false}));

  // 503 for one and 404 for the other: an empty batch, gone in list order.
  script("c1", [](FakePeer& p, const std::string& r) { p.sendStatus(r, 503, ""); });
  // s1 is asked again although the last batch marked it gone; the mark belongs to that batch and
  // doesn't stop later requests.
  std::vector<PullSubscription*> two{s1.get(), s2.get()};
  auto empty = (*inbox)->fetch(two, 100, TimeoutValue::duration(5000 * kMs));
  ASSERT_TRUE(empty) << errorName(empty.error());
  EXPECT_TRUE(empty->messages.empty());
  EXPECT_EQ(empty->gone, (std::vector<bool>{true, false}));

  // Every consumer gone and nothing delivered.
  script("c2", [](FakePeer& p, const std::string& r) { p.sendStatus(r, 503, ""); });
  // With all listed consumers gone and no message the call fails, whereas one 404 among them was
  // enough for an empty batch above.
  auto none = (*inbox)->fetch(two, 100, TimeoutValue::duration(5000 * kMs));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), Error::NoResponders);
  // The subscriptions were given a raw pointer to the inbox, so they are released while it still
  // exists.
  s1.reset();
  s2.reset();
  s3.reset();
}

TEST_F(FakePeerTest, SharedInboxRequestsCarryTheirRoute) {
  auto inbox = js_->pullInbox();
  ASSERT_TRUE(inbox);
  std::mutex mu;
  std::vector<std::string> replies;
  // Runs on the peer's thread, so the shared list needs its own lock. Only the last token of the
  // reply subject is kept, as that is the part that differs between requests.
  auto record = [&](FakePeer& p, const std::string& r) {
    {
      std::lock_guard lock(mu);
      replies.push_back(r.substr(r.rfind('.') + 1));
    }
    p.sendStatus(r, 404, "No Messages");
  };
  script("a", record);
  script("b", record);
  auto a = pull("a", inbox->get());
  auto b = pull("b", inbox->get());
  // Depth 2 on two subscriptions makes four requests, each of which needs a distinct token so that
  // its answer finds its way back.
  a->slots.pull_depth = 2;
  b->slots.pull_depth = 2;
  std::vector<PullSubscription*> both{a.get(), b.get()};
  auto batch = (*inbox)->fetch(both, 10, TimeoutValue::duration(5000 * kMs));
  ASSERT_TRUE(batch);
  // The fetch ends at the first answer of each; the other two may still be on the way.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mu);
    return replies.size() == 4;
  }));
  {
    std::lock_guard lock(mu);
    // Sorting makes the comparison independent of the order in which the requests arrived.
    std::sort(replies.begin(), replies.end());
    EXPECT_EQ(replies, (std::vector<std::string>{"1x0y0", "1x0y1", "1x1y0", "1x1y1"}));
  }
  // A deadline already passed sends nothing and gives no negative expiry.
  uint64_t started = a->slots.req_order + b->slots.req_order;
  auto late = (*inbox)->fetch(both, 10, TimeoutValue::deadline(monotonicNowNs() - 1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), Error::Timeout);
  EXPECT_EQ(a->slots.req_order + b->slots.req_order, started);
}

// The first lookup finds nothing, the create is refused with 10148 because the consumer exists by
// then, and a second lookup follows. If that one succeeds, the subscription uses the found
// consumer; if not, the caller gets the error of the create. Both paths make exactly two lookups.
TEST_F(FakePeerTest, PushCreateRaceLooksTheConsumerUpAgain) {
  for (bool appears : {true, false}) {
    SCOPED_TRACE(appears ? "consumer appears" : "consumer stays missing");
    // Atomic because the peer's thread counts the lookups while the test thread reads the total.
    std::atomic<int> infos{0};
    scriptApi([&](FakePeer& peer, const std::string& subject, const std::string& reply) {
      if (subject == "$JS.API.CONSUMER.INFO.S.d1") {
        if (++infos == 1 || !appears) {
          peer.send(reply, "", R"({"error":{"code":404,"err_code":10014,"description":"consumer not found"}})");
        } else {
          peer.send(reply, "",
                    R"({"name":"d1","stream_name":"S","created":"2024-01-01T00:00:00Z",)"
                    R"("config":{"durable_name":"d1","deliver_subject":"deliver.d1","ack_policy":"explicit"},)"
                    R"("delivered":{"consumer_seq":0,"stream_seq":0},"ack_floor":{"consumer_seq":0,"stream_seq":0},)"
                    R"("num_ack_pending":0,"num_redelivered":0,"num_waiting":0,"num_pending":0})");
        }
        return true;
      }
      // Matches by prefix, since a create subject may carry a filter after the consumer name.
      if (subject.rfind("$JS.API.CONSUMER.CREATE.S.d1", 0) == 0) {
        peer.send(reply, "", R"({"error":{"code":400,"err_code":10148,"description":"consumer already exists"}})");
        return true;
      }
      // Returning false passes the request on to the default answers in handle().
      return false;
    });
    SubscribeOptions o;
    o.stream = "S";
    o.durable = "d1";
    auto sub = js_->subscribeSync(std::nullopt, o);
    EXPECT_EQ(infos.load(), 2);
    if (appears) {
      ASSERT_TRUE(sub) << errorName(sub.error());
      // The subject comes from the second lookup's answer, which shows that the client joined the
      // existing consumer.
      EXPECT_EQ((*sub)->subscription->subject, "deliver.d1");
    } else {
      ASSERT_FALSE(sub);
      EXPECT_EQ(sub.error(), Error::ConsumerAlreadyExists);
    }
  }
}

}  // namespace
}  // namespace qv::jetstream::testing

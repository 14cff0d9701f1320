// Serving named queries: the subscriptions a serve call makes and keeps, the
// collection of requests with their numbers and pending records, two clients
// sharing one queue group, the wake of a poll waiting on the tail inbox, and
// the qv_client_serve frame.
#include <chrono>
#include <set>

#include "client/requests/requests_fixture.h"
#include "jetstream/jetstream.h"
#include "nats/connection.h"

namespace qv::client {
namespace {

using namespace testing;
using qv::testing::TempDir;

std::vector<std::string> subjects(const SyncClient& c) {
  std::vector<std::string> out;
  for (const SubscriptionPtr& sub : c.serve_subs) out.push_back(sub->subject + " " + sub->queue.value_or("-"));
  return out;
}

// Waits until the server routes what `c` subscribed: a later request of
// `c` comes back first.
void settle(SyncClient& c) {
  auto r = c.request("nobody.listens", "", 5000);
  ASSERT_TRUE(!r && r.error().is("NoResponders"));
}

// Waits until `n` requests are queued on the serve subscriptions in all.
void awaitQueued(SyncClient& c, uint32_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto queued = [&] {
    uint32_t sum = 0;
    for (const SubscriptionPtr& sub : c.serve_subs) sum += sub->pending_msgs.load();
    return sum;
  };
  while (queued() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(queued(), n);
}

// Collects until `n` requests arrived in all, or five seconds pass.
std::vector<Request> collect(SyncClient& c, size_t n) {
  std::vector<Request> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    EXPECT_TRUE(c.drainServe(out));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return out;
}

class Serving : public ::testing::Test {
 protected:
  TempDir dir_{"qvserving"};
  Handle server_side_{dir_, "server"};
  Handle asker_{dir_, "asker"};
  // Sends a request from the asking client without waiting for its answer.
  void send(const std::string& subject, const std::string& data, bool with_reply = true) {
    nats::Connection& nc = asker_->t->conn();
    auto r = with_reply ? nc.publishRequest(subject, "_INBOX.asker.answers", data) : nc.publish(subject, data);
    ASSERT_TRUE(r);
  }
};

TEST_F(Serving, SubscribesTenantMajorAndOnlyEverAdds) {
  SyncClient& c = *server_side_;
  auto n = c.serve({"t1", "t2"}, {"a", "b"}, "grp");
  ASSERT_TRUE(n) << n.error().name();
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(subjects(c),
            (std::vector<std::string>{"query.t1.a grp", "query.t1.b grp", "query.t2.a grp", "query.t2.b grp"}));
  n = c.serve({"t1"}, {"a"}, "other");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(c.serve_queue, "other");

  // A failing call records nothing and leaves no subscription behind.
  const size_t live = c.t->conn().liveSubscriptions();
  for (auto bad : {std::vector<std::string_view>{"t3", "a.b"}, std::vector<std::string_view>{"*"},
                   std::vector<std::string_view>{""}}) {
    n = c.serve(bad, {"a"}, "grp");
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), Error(Code::InvalidName));
  }
  n = c.serve({"t3"}, {"a"}, "bad queue");
  ASSERT_FALSE(n);
  EXPECT_STREQ(n.error().name(), "InvalidQueueName");
  // The second subject fails after the first was subscribed.
  n = c.serve({"t3"}, {"a", "b c"}, "grp");
  ASSERT_FALSE(n);
  EXPECT_STREQ(n.error().name(), "InvalidSubject");
  EXPECT_EQ(c.serve_subs.size(), 5u);
  EXPECT_EQ(c.serve_queue, "other");
  EXPECT_EQ(c.t->conn().liveSubscriptions(), live);
}

TEST_F(Serving, RequestsAreNumberedAcrossSubjectsAndCollectedOnce) {
  SyncClient& c = *server_side_;
  ASSERT_TRUE(c.serve({"t1", "t2"}, {"a", "b"}, "qv"));
  settle(c);
  send("query.t2.b", R"({"q":1})");
  send("query.t1.a", "");
  send("query.t1.a", "no reply", false);  // dropped: consumes no number
  awaitQueued(c, 3);
  std::vector<Request> first;
  ASSERT_TRUE(c.drainServe(first));
  ASSERT_EQ(first.size(), 2u);
  // Collected in subscription order, numbered as collected.
  EXPECT_EQ(first[0].id, 1u);
  EXPECT_EQ(first[0].tenant + "." + first[0].name + " " + first[0].payload, "t1.a ");
  EXPECT_EQ(first[1].id, 2u);
  EXPECT_EQ(first[1].tenant + "." + first[1].name + " " + first[1].payload, R"(t2.b {"q":1})");
  ASSERT_EQ(c.pending.size(), 2u);
  EXPECT_EQ(c.pending[1].id, 2u);
  EXPECT_EQ(c.pending[1].tenant, "t2");
  EXPECT_EQ(c.pending[1].reply_subject, "_INBOX.asker.answers");

  // A second collection hands over only what arrived since.
  std::vector<Request> none;
  ASSERT_TRUE(c.drainServe(none));
  EXPECT_TRUE(none.empty());
  send("query.t2.a", "x");
  std::vector<Request> next = collect(c, 1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].id, 3u);
  EXPECT_EQ(c.pending.size(), 3u);
}

TEST_F(Serving, OneQueueGroupSharesTheRequests) {
  Handle second{dir_, "server2"};
  ASSERT_TRUE(server_side_->serve({"t1"}, {"a"}, "qv"));
  ASSERT_TRUE(second->serve({"t1"}, {"a"}, "qv"));
  settle(*server_side_);
  settle(*second);
  constexpr int kRequests = 40;
  for (int i = 0; i < kRequests; ++i) send("query.t1.a", std::to_string(i));
  std::vector<Request> a;
  std::vector<Request> b;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (a.size() + b.size() < kRequests && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(server_side_->drainServe(a));
    ASSERT_TRUE(second->drainServe(b));
  }
  std::set<std::string> payloads;
  for (const auto* list : {&a, &b}) {
    for (const Request& r : *list) payloads.insert(r.payload);
  }
  EXPECT_EQ(a.size() + b.size(), static_cast<size_t>(kRequests));
  EXPECT_EQ(payloads.size(), static_cast<size_t>(kRequests));
  EXPECT_FALSE(a.empty());
  EXPECT_FALSE(b.empty());
}

TEST_F(Serving, ARequestEndsAWaitOnTheTailInbox) {
  SyncClient& c = *server_side_;
  // Serving first, inbox later (as when the tails start after serving), and
  // the other way round.
  ASSERT_TRUE(c.serve({"t1"}, {"a"}, "qv"));
  auto inbox = c.t->js().pullInbox();
  ASSERT_TRUE(inbox);
  c.tail_inbox.reset(std::move(*inbox));
  c.wireWakes();
  ASSERT_TRUE(c.serve({"t2"}, {"a"}, "qv"));
  settle(c);
  for (const char* subject : {"query.t1.a", "query.t2.a"}) {
    send(subject, "{}");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The wake left by the request ends this wait at once, as a time-out.
    const auto start = std::chrono::steady_clock::now();
    auto waited = c.tail_inbox->inbox_subscription->nextMsgTimeout(platform::Timeout::after(std::chrono::seconds(20)));
    EXPECT_FALSE(waited);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << subject;
  }
  std::vector<Request> got = collect(c, 2);
  EXPECT_EQ(got.size(), 2u);
}

TEST_F(Serving, ServeFrame) {
  const uint64_t h = server_side_.id();
  const struct {
    const char* opts;
    const char* reply;
  } cases[] = {
      {nullptr, R"({"error":"NoOptions"})"},
      {"{", R"({"error":"BadJson"})"},
      {"[]", R"({"error":"NotAnObject"})"},
      {R"({"tenants":[],"queries":["q"]})", R"({"error":"NothingToServe"})"},
      {R"({"tenants":["t"]})", R"({"error":"NothingToServe"})"},
      {R"({"tenants":["t"],"queries":["q"]})", R"({"serving":1})"},
      {R"({"tenants":["t"],"queries":["q"],"queue":""})", R"({"serving":2})"},
      {R"({"tenants":["t.u"],"queries":["q"]})", R"({"error":"InvalidName"})"},
  };
  for (const auto& k : cases) EXPECT_EQ(take(qv_client_serve(h, k.opts)), k.reply) << (k.opts ? k.opts : "NULL");
  EXPECT_EQ(subjects(*server_side_), (std::vector<std::string>{"query.t.q qv", "query.t.q qv"}));
  EXPECT_EQ(take(qv_client_serve(staleHandle(h), "{}")), R"({"error":"UnknownHandle"})");
}

}  // namespace
}  // namespace qv::client

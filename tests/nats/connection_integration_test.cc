// The connection against a real nats-server: connect and close, publish and
// subscribe from many threads, headers, requests, and connect-close cycles.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "nats/connection.h"
#include "nats/connection_fixture.h"
#include "nats/connection_internal.h"
#include "nats/subscription.h"

namespace qv::nats {
namespace {

using namespace std::chrono_literals;
using qv::testing::NatsServer;
using testing::fastOptions;
using testing::LogCapture;
using testing::waitUntil;

class ConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = NatsServer::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static NatsServer* server_;
  LogCapture quiet_logs_;  // keeps the debug lines out of the test output
};
NatsServer* ConnectionTest::server_ = nullptr;

TEST_F(ConnectionTest, ConnectsAndCloses) {
  LogCapture logs;
  Connection c(fastOptions());
  ASSERT_TRUE(c.connect(server_->url()));
  EXPECT_EQ(c.getStatus(), ConnectionStatus::connected);
  EXPECT_TRUE(c.serverInfoForTest().headers);
  EXPECT_EQ(c.connect(server_->url()).error(), Error::AlreadyConnected);
  EXPECT_EQ(c.getStatus(), ConnectionStatus::closed);
  EXPECT_TRUE(logs.contains("error: Already connected"));
  c.close();
  EXPECT_EQ(c.publish("a", "x").error(), Error::ConnectionClosed);
}

TEST_F(ConnectionTest, ConnectRefusals) {
  {
    Connection c(fastOptions());
    EXPECT_EQ(c.connect(" , ").error(), Error::InvalidUrl);
    EXPECT_EQ(c.getStatus(), ConnectionStatus::closed);
  }
  {
    Connection c(fastOptions());
    EXPECT_EQ(c.connect("http://127.0.0.1:1").error(), Error::InvalidUrl);
  }
  for (std::string prefix : {std::string("_INBOX."), std::string(65, 'a'), std::string("a b"), std::string()}) {
    ConnectionOptions o = fastOptions();
    o.inbox_prefix = prefix;
    Connection c(o);
    EXPECT_EQ(c.connect(server_->url()).error(), Error::InvalidInboxPrefix) << prefix;
  }
  {
    ConnectionOptions o = fastOptions();
    o.inbox_prefix = std::string(64, 'a');
    Connection c(o);
    EXPECT_TRUE(c.connect(server_->url()));
  }
  {
    // One server that is down: one attempt, then ConnectionFailed, closed.
    Connection c(fastOptions());
    int port = qv::testing::freeLoopbackPort();
    EXPECT_EQ(c.connect("nats://127.0.0.1:" + std::to_string(port)).error(), Error::ConnectionFailed);
    EXPECT_EQ(c.getStatus(), ConnectionStatus::closed);
  }
  {
    // The first server is down, the second up: no reconnect wait in between.
    LogCapture logs;
    Connection c(fastOptions());
    int port = qv::testing::freeLoopbackPort();
    ASSERT_TRUE(c.connect("nats://127.0.0.1:" + std::to_string(port) + ", ," + server_->url()));
    EXPECT_FALSE(logs.contains("Waiting"));
    EXPECT_TRUE(logs.contains("info: Connection failed: error.ConnectionRefused"));
  }
}

// Many threads publish, one subscriber: each message arrives once, byte-exact,
// in per-thread order.
TEST_F(ConnectionTest, ManyPublishersOneSubscriber) {
  Connection c(fastOptions());
  ASSERT_TRUE(c.connect(server_->url()));
  auto sub = c.subscribeSync("load.>");
  ASSERT_TRUE(sub);
  (*sub)->setPendingLimits(0, 0);
  // A round trip makes sure the server has our SUB before anything is published.
  ASSERT_EQ(c.request("nobody.home", "", platform::Timeout::after(5s)).error(), Error::NoResponders);

  constexpr int kThreads = 6;
  constexpr int kPerThread = 3000;
  auto payload = [](int t, int i) {
    std::string p = std::to_string(t) + ":" + std::to_string(i) + ":";
    for (int k = 0; k < (i % 97); ++k) p.push_back(static_cast<char>((k * 31 + i) % 256));
    p += "\r\nPUB x 1\r\n";  // payload bytes that look like protocol must pass untouched
    return p;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(c.publish("load." + std::to_string(t), payload(t, i)));
    });
  }
  std::vector<int> next(kThreads, 0);
  int received = 0;
  while (received < kThreads * kPerThread) {
    auto m = (*sub)->nextMsgTimeout(platform::Timeout::after(10s));
    ASSERT_TRUE(m) << errorName(m.error()) << " after " << received;
    int t = std::stoi((*m)->subject.substr(5));
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(std::string((*m)->data()), payload(t, next[t])) << "thread " << t;
    ++next[t];
    ++received;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ((*sub)->nextMsgTimeout(platform::Timeout::after(100ms)).error(), Error::Timeout);
  (*sub)->deinit();
}

// A handler may end its own subscription. Its task cannot await itself, so
// the release is finished later: by the next subscribe, by the end of the
// connection, or by the reader when a delivery held the last reference. No
// message reaches the handler after it ended.
TEST_F(ConnectionTest, HandlerEndsItsOwnSubscription) {
  for (bool subscribe_again : {true, false}) {
    SCOPED_TRACE(subscribe_again ? "finished by a later subscribe" : "finished by the connection's end");
    Connection c(fastOptions());
    ASSERT_TRUE(c.connect(server_->url()));
    std::atomic<Subscription*> self{nullptr};
    std::atomic<int> calls{0};
    std::atomic<bool> ended{false};
    auto sub = c.subscribe("self.end", [&](MessagePtr) -> Result<void> {
      ++calls;
      self.load()->deinit();
      ended = true;
      return {};
    });
    ASSERT_TRUE(sub);
    self = *sub;
    ASSERT_TRUE(c.publish("self.end", "1"));
    ASSERT_TRUE(c.publish("self.end", "2"));
    ASSERT_TRUE(waitUntil([&] { return ended.load(); }));
    // Still there, unless the reader held the last reference (delivering
    // the second message) and finished the release itself.
    EXPECT_LE(c.liveSubscriptions(), 1u);
    if (subscribe_again) {
      // The request subscribes its reply inbox, which finishes the release;
      // the UNSUB went out, so nobody answers.
      EXPECT_EQ(c.request("self.end", "", platform::Timeout::after(5s)).error(), Error::NoResponders);
      EXPECT_EQ(c.liveSubscriptions(), 1u);
      EXPECT_EQ(calls.load(), 1);
    }
  }
}

TEST_F(ConnectionTest, HeadersRoundTripAndSubjectChecks) {
  Connection c(fastOptions());
  ASSERT_TRUE(c.connect(server_->url()));
  auto sub = c.subscribeSync("hdr.test");
  ASSERT_TRUE(sub);
  auto msg = c.newMsg();
  ASSERT_TRUE(msg);
  ASSERT_TRUE((*msg)->setSubject("hdr.test"));
  ASSERT_TRUE((*msg)->setPayload("body", true));
  ASSERT_TRUE((*msg)->headerSet("Nats-Msg-Id", "m1"));
  ASSERT_TRUE((*msg)->headerSet("X-Empty", ""));
  ASSERT_TRUE(c.publishMsgInternal(**msg, std::string_view("reply.to")));
  auto got = (*sub)->nextMsgTimeout(platform::Timeout::after(5s));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->data(), "body");
  EXPECT_EQ(*(*got)->headerGet("Nats-Msg-Id"), "m1");
  EXPECT_EQ(*(*got)->headerGet("X-Empty"), "");
  EXPECT_EQ(*(*got)->reply, "reply.to");

  // Every publishing path checks both subjects: an unchecked CR LF or blank
  // would inject protocol commands.
  auto bad = c.newMsg();
  ASSERT_TRUE((*bad)->setSubject("a\r\nUNSUB 1"));
  EXPECT_EQ(c.publishMsgInternal(**bad).error(), Error::InvalidSubject);
  ASSERT_TRUE((*bad)->setSubject("ok.subject"));
  EXPECT_EQ(c.publishMsgInternal(**bad, std::string_view("r 1\r\nPUB x 0")).error(), Error::InvalidSubject);
  EXPECT_EQ(c.publish("a..b", "x").error(), Error::InvalidSubject);
  EXPECT_EQ(c.publishRequest("a", "b c", "x").error(), Error::InvalidSubject);
  EXPECT_EQ(c.publish(std::string(256, 'a'), "x").error(), Error::InvalidSubject);
  EXPECT_EQ(c.subscribeSync("a b").error(), Error::InvalidSubject);
  EXPECT_EQ(c.queueSubscribeSync("a.b", "a.b").error(), Error::InvalidQueueName);
  // The server's max_payload bounds header block plus payload.
  EXPECT_EQ(c.publish("big", std::string(1048577, 'x')).error(), Error::MaxPayload);
  EXPECT_TRUE(c.publish("big", std::string(1048576, 'x')));
  // Nothing of the refused frames reached the server.
  EXPECT_EQ((*sub)->nextMsgTimeout(platform::Timeout::after(100ms)).error(), Error::Timeout);
  (*sub)->deinit();
}

TEST_F(ConnectionTest, RequestsTimeoutsAndNoResponders) {
  Connection c(fastOptions());
  ASSERT_TRUE(c.connect(server_->url()));
  auto service = c.queueSubscribeSync("svc.echo", "workers");
  ASSERT_TRUE(service);
  std::atomic<bool> stop{false};
  std::thread responder([&] {
    while (!stop) {
      auto m = (*service)->nextMsgTimeout(platform::Timeout::after(50ms));
      if (!m) continue;
      if ((*m)->data() == "silent") continue;
      ASSERT_TRUE(c.publish(*(*m)->reply, "echo:" + std::string((*m)->data())));
    }
  });
  auto answer = c.request("svc.echo", "hi", platform::Timeout::after(5s));
  ASSERT_TRUE(answer) << errorName(answer.error());
  EXPECT_EQ((*answer)->data(), "echo:hi");
  EXPECT_EQ(c.request("svc.nobody", "hi", platform::Timeout::after(5s)).error(), Error::NoResponders);
  EXPECT_EQ(c.request("svc.echo", "silent", platform::Timeout::after(200ms)).error(), Error::Timeout);
  EXPECT_EQ(c.request("bad subject", "x", platform::Timeout::after(1s)).error(), Error::InvalidSubject);

  // Many concurrent requesters share the one wildcard inbox.
  std::vector<std::thread> requesters;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    requesters.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        std::string body = std::to_string(t) + "-" + std::to_string(i);
        auto r = c.request("svc.echo", body, platform::Timeout::after(10s));
        if (r && (*r)->data() == "echo:" + body) ++ok;
      }
    });
  }
  for (auto& th : requesters) th.join();
  EXPECT_EQ(ok.load(), 800);
  stop = true;
  responder.join();

  // Closing wakes waiting requests with ConnectionClosed.
  std::vector<std::thread> waiters;
  std::atomic<int> closed{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (c.request("svc.echo", "silent", platform::Timeout::none()).error() == Error::ConnectionClosed) ++closed;
    });
  }
  std::this_thread::sleep_for(100ms);  // let them reach their wait; closing earlier fails them the same way
  c.close();
  for (auto& th : waiters) th.join();
  EXPECT_EQ(closed.load(), 3);
  (*service)->deinit();
}

// No thread, socket or allocation left behind after many connect-close cycles
// (the allocations are checked by the sanitizer build).
TEST_F(ConnectionTest, ConnectCloseCyclesLeaveNothingBehind) {
  {
    // Warm-up: process-wide state (resolver, NUID generator) is made once.
    Connection c(fastOptions());
    ASSERT_TRUE(c.connect(server_->url()));
  }
  size_t files = testing::openFileCount();
  size_t threads = testing::threadCount();
  for (int i = 0; i < 1000; ++i) {
    Connection c(fastOptions());
    ASSERT_TRUE(c.connect(server_->url())) << i;
    if (i % 10 == 0) {
      auto sub = c.subscribeSync("cycle");
      ASSERT_TRUE(sub);
      ASSERT_TRUE(c.publish("cycle", "x"));
      ASSERT_TRUE((*sub)->nextMsgTimeout(platform::Timeout::after(5s)));
      (*sub)->deinit();
    }
  }
  EXPECT_EQ(testing::openFileCount(), files);
  EXPECT_EQ(testing::threadCount(), threads);
}

}  // namespace
}  // namespace qv::nats

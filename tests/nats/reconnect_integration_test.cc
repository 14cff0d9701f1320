// Reconnection against real servers: a restart on the same port while
// publishing and subscribed, fail-over in a two-server cluster found through
// connect_urls, and stale detection against a stopped server.
#include <gtest/gtest.h>

#include <thread>

#include "nats/connection.h"
#include "nats/connection_fixture.h"
#include "nats/subscription.h"

namespace qv::nats {
namespace {

using namespace std::chrono_literals;
using qv::testing::NatsServer;
using qv::testing::NatsServerOptions;
using testing::fastOptions;
using testing::LogCapture;
using testing::waitUntil;

TEST(Reconnect, RestartOnSamePortWhilePublishingAndSubscribed) {
  LogCapture logs;
  auto server = NatsServer::start();
  ConnectionOptions o = fastOptions();
  std::atomic<int> reconnected{0}, disconnected{0};
  o.callbacks.reconnected_cb = [&](Connection&) { ++reconnected; };
  o.callbacks.disconnected_cb = [&](Connection&) { ++disconnected; };
  Connection c(o);
  ASSERT_TRUE(c.connect(server->url()));
  auto sub = c.subscribeSync("seq");
  ASSERT_TRUE(sub);
  (*sub)->setPendingLimits(0, 0);

  // The publisher records, for each sequence number, the status seen before
  // publishing it.
  std::atomic<bool> stop{false};
  std::atomic<int> published{0};
  std::atomic<int> first_after_drop{-1};
  std::thread publisher([&] {
    for (int i = 0; !stop; ++i) {
      ConnectionStatus before = c.getStatus();
      if (before == ConnectionStatus::reconnecting && first_after_drop < 0) first_after_drop = i;
      auto r = c.publish("seq", std::to_string(i));
      ASSERT_TRUE(r) << errorName(r.error());
      published = i + 1;
      std::this_thread::sleep_for(200us);
    }
  });
  ASSERT_TRUE(waitUntil([&] { return published > 200; }));
  server->kill();
  ASSERT_TRUE(waitUntil([&] { return logs.contains("before reconnection attempt 2"); }));
  EXPECT_EQ(c.getStatus(), ConnectionStatus::reconnecting);
  server->restart();
  ASSERT_TRUE(waitUntil([&] { return reconnected.load() == 1; }));
  int after = published.load();
  ASSERT_TRUE(waitUntil([&] { return published > after + 200; }));
  stop = true;
  publisher.join();
  int total = published.load();
  ASSERT_GE(first_after_drop.load(), 0);

  // Every message from the first one published while reconnecting on arrives,
  // once and in order; earlier ones may have died with the old socket.
  int last = -1;
  std::vector<bool> seen(total, false);
  while (true) {
    auto m = (*sub)->nextMsgTimeout(platform::Timeout::after(2s));
    if (!m) {
      ASSERT_EQ(m.error(), Error::Timeout);
      break;
    }
    int n = std::stoi(std::string((*m)->data()));
    ASSERT_GT(n, last) << "out of order";
    last = n;
    seen[n] = true;
    if (n == total - 1) break;
  }
  for (int i = first_after_drop; i < total; ++i) EXPECT_TRUE(seen[i]) << "lost message " << i;
  EXPECT_EQ(disconnected.load(), 1);
  EXPECT_TRUE(logs.contains("debug: Re-subscribed to seq with sid 1"));
  (*sub)->deinit();
}

TEST(Reconnect, ClusterAnnouncesPeersAndFailsOver) {
  LogCapture logs;
  int route_a = qv::testing::freeLoopbackPort();
  int route_b = qv::testing::freeLoopbackPort();
  auto cluster = [](int own, int other) {
    return "cluster { name: qv\n listen: 127.0.0.1:" + std::to_string(own) +
           "\n routes: [nats://127.0.0.1:" + std::to_string(other) + "] }\n";
  };
  NatsServerOptions oa, ob;
  oa.jetstream = ob.jetstream = false;
  oa.config = cluster(route_a, route_b);
  ob.config = cluster(route_b, route_a);
  auto a = NatsServer::start(oa);
  auto b = NatsServer::start(ob);
  Connection c(fastOptions());
  ASSERT_TRUE(c.connect(a->url()));
  std::string b_key = "127.0.0.1:" + std::to_string(b->port());
  ASSERT_TRUE(waitUntil(
      [&] {
        auto keys = c.serverKeysForTest();
        return std::find(keys.begin(), keys.end(), b_key) != keys.end();
      },
      20s))
      << "the second server was never announced";
  EXPECT_EQ(logs.count("info: Discovered new server: 127.0.0.1:" + std::to_string(b->port())), 1u);

  auto sub = c.subscribeSync("fo.test");
  ASSERT_TRUE(sub);
  a->kill();
  ASSERT_TRUE(waitUntil([&] { return logs.contains("Connected successfully to nats://" + b_key); }, 20s));
  ASSERT_TRUE(waitUntil([&] { return c.getStatus() == ConnectionStatus::connected; }));
  ASSERT_TRUE(c.publish("fo.test", "after fail-over"));
  auto m = (*sub)->nextMsgTimeout(platform::Timeout::after(5s));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->data(), "after fail-over");
  (*sub)->deinit();
}

TEST(Reconnect, StaleConnectionDetectedAgainstStoppedServer) {
  LogCapture logs;
  auto server = NatsServer::start();
  ConnectionOptions o = fastOptions();
  o.ping_interval = 100ms;
  o.max_pings_out = 2;
  o.timeout = platform::Timeout::after(500ms);
  Connection c(o);
  ASSERT_TRUE(c.connect(server->url()));
  // A server that answers never goes stale.
  ASSERT_TRUE(waitUntil([&] { return c.incomingPongsForTest() >= 3; }));
  EXPECT_FALSE(logs.contains("Stale connection"));
  server->pause();
  ASSERT_TRUE(waitUntil([&] { return logs.contains("warning: Stale connection: 3 unanswered PINGs"); }));
  ASSERT_TRUE(waitUntil([&] { return c.getStatus() == ConnectionStatus::reconnecting; }));
  EXPECT_TRUE(logs.contains("info: Connection failed: error.StaleConnection"));
  server->resume();
  ASSERT_TRUE(waitUntil([&] { return c.getStatus() == ConnectionStatus::connected; }, 20s));
  c.close();
}

// A frozen server keeps the socket open: only a request's time-out shows it,
// and the server's next bytes show it back. A request cap bounds even a
// request without a time-out of its own.
TEST(Reconnect, ARequestTimedOutOnAFrozenServerMarksItSilentUntilItSendsAgain) {
  auto server = NatsServer::start();
  Connection c(fastOptions());
  ASSERT_TRUE(c.connect(server->url()));
  auto silent = c.subscribeSync("svc.silent");
  ASSERT_TRUE(silent);
  EXPECT_TRUE(c.answering());
  EXPECT_EQ(c.maxPayload(), 1048576);

  server->pause();
  {
    RequestCap cap(200ms);
    ASSERT_TRUE(RequestCap::apply(platform::Timeout::none()).deadline());
    EXPECT_EQ(c.request("svc.silent", "x", platform::Timeout::none()).error(), Error::Timeout);
  }
  EXPECT_FALSE(RequestCap::apply(platform::Timeout::none()).deadline());
  EXPECT_EQ(c.getStatus(), ConnectionStatus::connected);
  EXPECT_FALSE(c.answering());

  server->resume();
  // The request reaches the subscriber now: the server sent something.
  auto late = (*silent)->nextMsgTimeout(platform::Timeout::after(5s));
  ASSERT_TRUE(late);
  EXPECT_TRUE(c.answering());
  (*silent)->deinit();
  c.close();
  EXPECT_FALSE(c.answering());
}

// While reconnecting: publications fill the reconnect buffer up to its hard
// limit, subscribing is refused, an UNSUB waits in the buffer; after the
// handshake the buffer goes out in order, after the re-sent SUBs.
TEST(Reconnect, ReconnectBufferLimitAndOrder) {
  LogCapture logs;
  auto server = NatsServer::start();
  ConnectionOptions o = fastOptions();
  o.reconnect.reconnect_buf_size = 64 * 1024;
  Connection c(o);
  ASSERT_TRUE(c.connect(server->url()));
  auto keep = c.subscribeSync("buf.keep");
  auto drop = c.subscribeSync("buf.drop");
  ASSERT_TRUE(keep && drop);
  server->kill();
  ASSERT_TRUE(waitUntil([&] { return c.getStatus() == ConnectionStatus::reconnecting; }));
  EXPECT_EQ(c.subscribeSync("buf.late").error(), Error::ConnectionClosed);
  (*drop)->deinit();  // its UNSUB waits in the reconnect buffer
  int accepted = 0;
  std::string body(1000, 'b');
  while (true) {
    auto r = c.publish("buf.keep", std::to_string(accepted) + body);
    if (!r) {
      EXPECT_EQ(r.error(), Error::OutOfMemory);
      break;
    }
    ++accepted;
  }
  EXPECT_GT(accepted, 50);
  EXPECT_LT(accepted, 66);
  server->restart();
  for (int i = 0; i < accepted; ++i) {
    auto m = (*keep)->nextMsgTimeout(platform::Timeout::after(10s));
    ASSERT_TRUE(m) << i;
    EXPECT_EQ((*m)->data(), std::to_string(i) + body);
  }
  EXPECT_EQ((*keep)->nextMsgTimeout(platform::Timeout::after(100ms)).error(), Error::Timeout);
  EXPECT_FALSE(logs.contains("Failed to send UNSUB"));
  (*keep)->deinit();
}

// A close during a reconnect wait ends the wait and the manager loop at once:
// no further attempt is made.
TEST(Reconnect, CloseCutsTheReconnectWaitShort) {
  LogCapture logs;
  auto server = NatsServer::start();
  ConnectionOptions o = fastOptions();
  o.reconnect.reconnect_wait = std::chrono::minutes(10);
  std::atomic<int> closed{0};
  o.callbacks.closed_cb = [&](Connection&) { ++closed; };
  Connection c(o);
  ASSERT_TRUE(c.connect(server->url()));
  server->kill();
  ASSERT_TRUE(waitUntil([&] { return logs.contains("before reconnection attempt 2"); }));
  size_t attempts = logs.count("Connecting to server");
  c.close();
  c.close();
  ASSERT_TRUE(waitUntil([&] { return logs.contains("debug: Manager loop exited"); }));
  EXPECT_EQ(logs.count("Connecting to server"), attempts);
  EXPECT_EQ(closed.load(), 1);
  EXPECT_EQ(c.getStatus(), ConnectionStatus::closed);
}

}  // namespace
}  // namespace qv::nats

// A message larger than the server's current max_payload: JetStream keeps
// what was stored under an earlier, larger limit and delivers it as it is.
#include <gtest/gtest.h>

#include <string>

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

// The answer of a JetStream API request, which must not be an error.
std::string apiCall(Connection& c, const std::string& subject, const std::string& body) {
  auto answer = c.request(subject, body, platform::Timeout::after(10s));
  EXPECT_TRUE(answer) << subject << ": " << errorName(answer.error());
  if (!answer) return "";
  std::string text((*answer)->data());
  EXPECT_EQ(text.find("\"error\""), std::string::npos) << text;
  return text;
}

TEST(LargeMessage, StoredUnderALargerLimitIsDelivered) {
  LogCapture logs;
  NatsServerOptions options;
  options.config = "max_payload: 8MB\n";
  auto server = NatsServer::start(options);
  const std::string payload(3 << 20, 'p');
  {
    Connection c(fastOptions());
    ASSERT_TRUE(c.connect(server->url()));
    apiCall(c, "$JS.API.STREAM.CREATE.BIG", R"({"name":"BIG","subjects":["big.>"],"storage":"file"})");
    apiCall(c, "big.one", payload);
  }
  server->stop();
  server->setConfig("max_payload: 1MB\n");
  server->restart();

  ConnectionOptions o = fastOptions();
  std::atomic<int> disconnects{0};
  o.callbacks.disconnected_cb = [&](Connection&) { ++disconnects; };
  Connection c(o);
  ASSERT_TRUE(c.connect(server->url()));
  ASSERT_EQ(c.serverInfoForTest().max_payload, 1048576);
  auto sub = c.subscribeSync("deliver.big");
  ASSERT_TRUE(sub);
  apiCall(c, "$JS.API.CONSUMER.CREATE.BIG",
          R"({"stream_name":"BIG","config":{"deliver_subject":"deliver.big","ack_policy":"none"}})");
  auto m = (*sub)->nextMsgTimeout(platform::Timeout::after(10s));
  (*sub)->deinit();
  ASSERT_TRUE(m) << errorName(m.error());
  EXPECT_TRUE((*m)->data() == payload);
  EXPECT_EQ(disconnects.load(), 0);
}

}  // namespace
}  // namespace qv::nats

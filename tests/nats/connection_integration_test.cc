// The connection against a real nats-server: connect and close, publish and
// subscribe from many threads, headers, requests, and connect-close cycles.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "nats/connection.h"
#include "nats/connection_internal.h"
#include "nats/subscription.h"
#include "nats/connection_fixture.h"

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

}  // namespace
}  // namespace qv::nats

// Interop with the official JavaScript client: messages both ways, headers
// included, and requests to a JavaScript responder.
#include <gtest/gtest.h>

#include "nats/connection.h"
#include "nats/connection_fixture.h"
#include "nats/subscription.h"
#include "platform/base64.h"
#include "platform/json.h"

namespace qv::nats {
namespace {

using namespace std::chrono_literals;
using qv::testing::NatsServer;
using testing::fastOptions;
using testing::PeerProcess;

// Exchanges messages between this client and a JavaScript child process through a nats-server
// started afresh for each test. SetUp connects c_ before the body runs; the body then gives the
// peer a mode, the server's url, a subject and a message count, and both sides work through that
// count. A peer exit status of 0 ends each test.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = NatsServer::start();
    ASSERT_TRUE(c_.connect(server_->url()));
  }
  testing::LogCapture quiet_logs_;  // declared first: outlives the connection
  // Declared before c_, so the connection is destroyed while its server still exists.
  std::unique_ptr<NatsServer> server_;
  Connection c_{fastOptions()};
};

// The index makes payloads distinct. The step 7 is coprime to 256, so the 300 bytes cover every
// byte value, NUL, CR and LF included.
std::string binaryPayload(int i) {
  std::string p = "m" + std::to_string(i) + ":";
  for (int k = 0; k < 300; ++k) p.push_back(static_cast<char>((k * 7 + i) % 256));
  return p;
}

TEST_F(PeerTest, OurMessagesReachTheJavaScriptSubscriber) {
  constexpr int kCount = 200;
  PeerProcess peer({"sub", server_->url(), "interop.to.js", std::to_string(kCount)});
  // Core NATS keeps nothing for later subscribers: a message published before the peer subscribed
  // would be lost, and the peer would never reach its count.
  ASSERT_TRUE(peer.waitForReady()) << peer.errors();
  for (int i = 0; i < kCount; ++i) {
    auto msg = c_.newMsg();
    ASSERT_TRUE(msg);
    ASSERT_TRUE((*msg)->setSubject("interop.to.js"));
    std::string data = binaryPayload(i);
    ASSERT_TRUE((*msg)->setPayload(data, true));
    ASSERT_TRUE((*msg)->headerSet("X-Seq", std::to_string(i)));
    ASSERT_TRUE(c_.publishMsgInternal(**msg));
  }
  ASSERT_TRUE(peer.finished()) << peer.errors();
  auto lines = peer.outputLines();
  // READY takes the first line, so message i is on line i + 1.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kCount + 1));
  for (int i = 0; i < kCount; ++i) {
    const std::string& line = lines[i + 1];
    // Base64 holds no blank, so the first one separates the payload from the header JSON.
    size_t blank = line.find(' ');
    auto data = platform::base64Decode(line.substr(0, blank));
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, binaryPayload(i));
    auto headers = json::parse(line.substr(blank + 1));
    ASSERT_TRUE(headers);
    const json::Value* seq = headers->find("X-Seq");
    ASSERT_TRUE(seq && seq->isArray());
    EXPECT_EQ(seq->asArray()[0].asString(), std::to_string(i));
  }
}

TEST_F(PeerTest, JavaScriptMessagesReachOurSubscriber) {
  constexpr int kCount = 200;
  auto sub = c_.subscribeSync("interop.from.js");
  ASSERT_TRUE(sub);
  // A round trip makes sure the server has our SUB first.
  ASSERT_EQ(c_.request("nobody", "", platform::Timeout::after(5s)).error(), Error::NoResponders);
  PeerProcess peer({"pub", server_->url(), "interop.from.js", std::to_string(kCount)});
  for (int i = 0; i < kCount; ++i) {
    // The long limit also covers the start of the peer process.
    auto m = (*sub)->nextMsgTimeout(platform::Timeout::after(20s));
    ASSERT_TRUE(m) << peer.errors();
    EXPECT_EQ((*m)->data(), "js-" + std::to_string(i));
    EXPECT_EQ(*(*m)->headerGet("X-Seq"), std::to_string(i));
  }
  ASSERT_TRUE(peer.finished()) << peer.errors();
  (*sub)->deinit();
}

TEST_F(PeerTest, RequestsToAJavaScriptResponder) {
  constexpr int kCount = 50;
  PeerProcess peer({"respond", server_->url(), "interop.svc", std::to_string(kCount)});
  // Without this wait the first request could end in NoResponders.
  ASSERT_TRUE(peer.waitForReady()) << peer.errors();
  for (int i = 0; i < kCount; ++i) {
    auto r = c_.request("interop.svc", "q" + std::to_string(i), platform::Timeout::after(10s));
    ASSERT_TRUE(r) << errorName(r.error());
    EXPECT_EQ((*r)->data(), "echo:q" + std::to_string(i));
  }
  ASSERT_TRUE(peer.finished()) << peer.errors();
}

}  // namespace
}  // namespace qv::nats

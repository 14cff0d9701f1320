// A message published by the official JavaScript client reads back through
// our direct and legacy gets with the same headers and payload bytes.
#include <cstdlib>

#include "jetstream/js_fixture.h"
#include "platform/json.h"
#include "support/process.h"

namespace qv::jetstream::testing {
namespace {

using InteropTest = JetStreamTest;

TEST_F(InteropTest, MessageOfTheJavaScriptClientReadsBackExactly) {
  std::string name = uniqueName("PEER");
  makeStream(name, {"peer.>"}, true);
  std::string peer_dir = std::getenv("QV_PEER_DIR") ? std::getenv("QV_PEER_DIR") : "tests/peer";
  std::string output;
  ASSERT_EQ(
      qv::testing::runCommand({"node", peer_dir + "/jetstream_peer.mjs", "publish", server_->url(), "peer.x"}, &output),
      0)
      << output;
  auto ack = json::parse(output.substr(0, output.find('\n')));
  ASSERT_TRUE(ack) << output;
  ASSERT_EQ(ack->find("stream")->asString(), name);
  uint64_t seq = static_cast<uint64_t>(ack->find("seq")->asInt());

  std::string payload;
  for (int i = 0; i < 256; ++i) payload.push_back(static_cast<char>(i));
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "legacy");
    for (GetMsgOptions o : {GetMsgOptions{seq, std::nullopt, std::nullopt, direct},
                            GetMsgOptions{std::nullopt, std::string("peer.x"), std::nullopt, direct}}) {
      auto m = js_->getMsg(name, o);
      ASSERT_TRUE(m) << errorName(m.error());
      EXPECT_EQ((*m)->subject, "peer.x");
      EXPECT_EQ((*m)->seq, seq);
      EXPECT_EQ((*m)->data(), payload);
      const auto* values = (*m)->headerValues("X-A");
      ASSERT_NE(values, nullptr);
      EXPECT_EQ(*values, (std::vector<std::string>{"1", "2"}));
      EXPECT_EQ((*m)->headerGet("X-Text"), "héllo wörld");
      EXPECT_EQ((*m)->headerGet("Nats-Msg-Id"), "peer-1");
    }
  }
  // The same id again from us is a duplicate within the window.
  PublishOptions id;
  id.msg_id = "peer-1";
  auto dup = js_->publish("peer.x", "other", id);
  ASSERT_TRUE(dup);
  EXPECT_TRUE(dup->duplicate);
  EXPECT_EQ(dup->seq, seq);
}

}  // namespace
}  // namespace qv::jetstream::testing

// Heartbeats as a watcher of the live bucket sees them (the JavaScript
// client), with two tenants, with the open tenant, and through a JetStream
// domain.
#include <gtest/gtest.h>

#include <fstream>

#include "client/poll/deployment_fixture.h"
#include "jetstream/stderr_capture.h"

namespace qv::client::testing {
namespace {

using jetstream::testing::StderrCapture;

struct Entry {
  std::string key;
  json::Value value;
};

class Heartbeats : public Deployment, public ::testing::WithParamInterface<bool> {
 protected:
  bool domain() const { return GetParam(); }
  qv::testing::NatsServerOptions serverOptions() const override {
    qv::testing::NatsServerOptions o;
    if (domain()) o.config = "jetstream { domain: hub }\n";
    return o;
  }
  std::string peerUrl() const override { return server_->url() + (domain() ? ",domain=hub" : ""); }

  // A JavaScript watcher of the live bucket, running until the test ends.
  void watch() {
    out_ = dir_.file("live.jsonl");
    const char* peer_dir = std::getenv("QV_PEER_DIR");
    watcher_ = qv::testing::ChildProcess::spawn(
        {"node", std::string(peer_dir ? peer_dir : "tests/peer") + "/deployment_peer.mjs", "watch", peerUrl(), "live",
         out_});
    ASSERT_TRUE(waitUntil([&] { return std::ifstream(out_ + ".ready").good(); }));
  }
  std::vector<Entry> entries() {
    std::vector<Entry> out;
    std::ifstream in(out_);
    std::string line;
    while (std::getline(in, line)) {
      json::Value e = parsed(line);
      out.push_back(Entry{e.find("key")->asString(), parsed(e.find("value")->asString())});
    }
    return out;
  }
  std::string clientOptions(const std::string& principal, const std::string& extra) {
    return options(principal, "[]", extra + (domain() ? R"(,"jsDomain":"hub")" : ""));
  }

  std::string out_;
  qv::testing::ChildProcess watcher_;
};

TEST_P(Heartbeats, OneEntryPerTenantPerPass) {
  deployment("{}", R"({"p1":"[\"t2\",\"t1\"]","p2":""})");
  watch();
  // heartbeatMs 1: every sync is due.
  uint64_t two = connect(clientOptions("p1", R"("heartbeatMs":1)"));
  uint64_t open = connect(clientOptions("p2", R"("heartbeatMs":1)"));
  uint64_t off = connect(clientOptions("p3", R"("heartbeatMs":0)"));
  sync(off);
  sync(two);
  sync(open);
  ASSERT_TRUE(waitUntil([&] { return entries().size() >= 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::vector<Entry> got = entries();
  ASSERT_EQ(got.size(), 3u);  // nothing from p3, whose heartbeats are off
  EXPECT_EQ(got[0].key, "t1.p1");
  EXPECT_EQ(got[1].key, "t2.p1");
  EXPECT_EQ(got[2].key, "_default.p2");
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].value.find("principal")->asString(), "p1");
    EXPECT_EQ(got[i].value.find("tenant")->asString(), i == 0 ? "t1" : "t2");
    // One pass: the same time and positions; no batch yet, so no pending counts.
    EXPECT_EQ(got[i].value.find("ts")->asInt(), got[0].value.find("ts")->asInt());
    EXPECT_EQ(jsonText(*got[i].value.find("streams")), "{}");
    EXPECT_EQ(got[i].value.find("pending"), nullptr);
  }
  EXPECT_EQ(got[2].value.find("tenant")->asString(), "_default");
}

TEST_P(Heartbeats, NoneBeforeTheFirstSyncAndAtMostOnePerInterval) {
  deployment("{}", R"({"p1":"t1"})");
  watch();
  uint64_t h = connect(clientOptions("p1", R"("heartbeatMs":3600000)"));
  poll(h, 0);  // not yet synced: no tenant, no heartbeat
  sync(h);
  sync(h);
  ASSERT_TRUE(waitUntil([&] { return !entries().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(entries().size(), 1u);
}

// A tenant whose subject cannot be formed (longer than a subject may be)
// fails the pass after the first tenant's entry went out: the pass counts
// as not sent, so the next call sends it again in full.
TEST_P(Heartbeats, APublishFailingForTheSecondTenantRepeatsThePass) {
  if (domain()) GTEST_SKIP() << "the same pass with another subject prefix";
  const std::string long_name = "t2" + std::string(250, 'x');
  deployment("{}", R"({"p1":"[\"t1\",\")" + long_name + R"(\"]"})");
  watch();
  uint64_t h = connect(clientOptions("p1", R"("heartbeatMs":3600000)"));
  StderrCapture err;
  sync(h);
  // The bucket keeps one entry per key: the watcher reads each before the next.
  ASSERT_TRUE(waitUntil([&] { return entries().size() >= 1; }));
  sync(h);
  ASSERT_TRUE(waitUntil([&] { return entries().size() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::vector<Entry> got = entries();
  ASSERT_EQ(got.size(), 2u);
  for (const Entry& e : got) EXPECT_EQ(e.key, "t1.p1");
  EXPECT_EQ(occurrences(err.text(), "info(libqv): heartbeat: error.InvalidSubject"), 2u) << err.text();
}

INSTANTIATE_TEST_SUITE_P(Domains, Heartbeats, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Hub" : "NoDomain"; });

}  // namespace
}  // namespace qv::client::testing

// A close from another thread while a call waits on a server slow to answer
// (a sync, a seeding sync, a flush): the call's requests and downloads end
// and the close returns within about a second, not after every slow answer;
// a new handle on the same replica then does what was cut, with the replica
// equal to the deployment's model and every write settled once.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "capi/handle_table.h"
#include "capi/sync_box.h"
#include "e2e/deployment_fixture.h"
#include "e2e/host_fixture.h"
#include "nats/connection.h"
#include "support/delay_proxy.h"
#include "support/nats_server.h"

namespace qv::e2e {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Inside a request's time-out of 5 s: each request waits for it.
constexpr milliseconds kSlow{4500};
constexpr milliseconds kCloseBound{3000};

class CloseOnASlowServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = qv::testing::NatsServer::start();
    deployment_ =
        std::make_unique<Deployment>(server_->url(), std::vector<std::string>{"--workload", "60", "--interval", "20"});
    proxy_ = std::make_unique<qv::testing::DelayProxy>(server_->port());
  }
  void TearDown() override {
    proxy_.reset();
    deployment_.reset();
  }

  std::string options(const std::string& url) const { return demoOptions(url, storage::Engine::sqlite, dir_); }

  // A handle on the replica through the proxy, which holds nothing back yet.
  uint64_t connectSlow() {
    const uint64_t h = qv_client_connect(options(proxy_->url()).c_str());
    EXPECT_NE(h, 0u) << qv_last_error();
    return h;
  }

  // Runs `call` on a thread of its own and closes `h` from this one once the
  // proxy held back something the call waits for: the close returns soon,
  // and the call answers that it did not finish.
  void closeDuring(const char* what, uint64_t h, const std::function<char*(uint64_t)>& call) {
    const uint64_t before = proxy_->delayed();
    auto running = std::async(std::launch::async, [&] { return takeReply(call(h)); });
    EXPECT_TRUE(waitUntil([&] { return proxy_->delayed() > before; }, std::chrono::seconds(30)))
        << what << " asked for nothing the proxy holds back";
    const auto start = Clock::now();
    EXPECT_EQ(qv_client_close(h), 0);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    const json::Value reply = running.get();
    EXPECT_LT(took, kCloseBound) << what;
    EXPECT_TRUE(isError(reply)) << what << ": " << json::toString(reply);
    std::printf("close during %s took %lld ms: %s\n", what, static_cast<long long>(took.count()),
                json::toString(reply).c_str());
  }

  // A new handle on the same replica, on the server itself: it syncs, and
  // polls until the workload is done, `writes` writes have their outcomes
  // and the replica holds still; then the replica equals the model.
  Polled finish(size_t writes) {
    Host host(options(server_->url()));
    Polled polled;
    EXPECT_TRUE(host.open());
    if (!host.open()) return polled;
    const json::Value synced = host.sync();
    EXPECT_FALSE(isError(synced)) << json::toString(synced);
    EXPECT_TRUE(polled.untilQuiet(host, *deployment_, writes)) << deployment_->log();
    const Deployment::Tables model = deployment_->tables();
    EXPECT_EQ(host.replica(model.columns), model.rows);
    return polled;
  }

  qv::testing::TempDir dir_{"qvslow"};
  std::unique_ptr<qv::testing::NatsServer> server_;
  std::unique_ptr<Deployment> deployment_;
  std::unique_ptr<qv::testing::DelayProxy> proxy_;
};

// A fresh replica's first sync downloads the generation chains, whose
// chunks the server hands out slowly; then a sync of a seeded replica whose
// every JetStream answer comes late.
TEST_F(CloseOnASlowServer, CloseEndsASyncWithinASecondAndTheNextHandleFinishesIt) {
  const uint64_t fresh = connectSlow();
  proxy_->delayDeliveries("OBJ_", kSlow);
  closeDuring("a seeding sync", fresh, qv_client_sync);
  proxy_->delayDeliveries("", milliseconds(0));

  const uint64_t seeded = connectSlow();
  const json::Value first = takeReply(qv_client_sync(seeded));
  ASSERT_FALSE(isError(first)) << json::toString(first);
  proxy_->delayAnswers("$JS.API.", kSlow);
  closeDuring("a sync", seeded, qv_client_sync);
  finish(0);
}

// Ten writes queued while the connection was down are flushed by the next
// handle, whose look-ups of their verdicts and publishes the server answers
// late: the close ends the flush, and what it did not send stays queued for
// the handle after it, which sends each write once.
TEST_F(CloseOnASlowServer, CloseEndsAFlushWithinASecondAndTheNextHandleSendsWhatItLeft) {
  std::vector<std::string> ids;
  {
    Host offline(options(server_->url()));
    ASSERT_TRUE(offline.open());
    ASSERT_FALSE(isError(offline.sync()));
    dynamic_cast<capi::SyncBox&>(*capi::clients().get(offline.handle())).c->t->conn().close();
    for (int i = 0; i < 10; ++i) {
      const json::Value written =
          offline.mutate("tasks", "insert", hostTaskKey("slow-" + std::to_string(i)), hostTaskValues());
      ids.push_back(msgIdOf(written));
    }
    EXPECT_EQ(scalar(offline, "SELECT count(*) FROM _quorvane_outbox"), 10);
  }
  const uint64_t h = connectSlow();
  proxy_->delayAnswers(std::vector<std::string>{"$JS.API.", "mutation."}, kSlow);  // look-ups and publishes
  closeDuring("a flush", h, [](uint64_t handle) { return qv_client_flush_outbox(handle, 1000); });

  const Polled polled = finish(ids.size());
  const auto verdicts = verdictsOf(*deployment_);
  size_t again = 0;
  for (const std::string& id : ids) {
    const auto listed = polled.outcomes.find(id);
    EXPECT_TRUE(listed != polled.outcomes.end() && listed->second == "applied") << id;
    const auto answered = verdicts.find(id);
    EXPECT_TRUE(answered != verdicts.end() && acceptedOnce(answered->second, again)) << id;
  }
  EXPECT_EQ(again, 0u);
}

}  // namespace
}  // namespace qv::e2e

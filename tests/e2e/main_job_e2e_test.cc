// The whole system: the library driven only through qv_* against the demo
// deployment on a real nats-server. The replica must end equal to the
// deployment's model row for row, with every write settled once: after the
// main job, and while the server is killed and restarted under a steady
// workload.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "e2e/deployment_fixture.h"
#include "e2e/host_fixture.h"
#include "support/nats_server.h"

namespace qv::e2e {
namespace {

using namespace testing;
using qv::testing::TempDir;

// What the polls of one test reported.
struct Polled {
  int64_t applied = 0;
  int errors = 0;
  std::map<std::string, std::string> outcomes;  // msgId -> outcome

  // Polls once and records the reply; the changes it applied, or -1 for an error reply.
  int64_t poll(Host& host, uint64_t wait_ms) {
    json::Value reply = host.poll(wait_ms);
    if (isError(reply)) {
      ++errors;
      return -1;
    }
    const int64_t n = intOf(reply, "applied");
    applied += n;
    for (const json::Value& o : reply.find("outcomes")->asArray()) {
      EXPECT_TRUE(outcomes.emplace(o.find("msgId")->asString(), o.find("outcome")->asString()).second)
          << "an outcome listed twice: " << json::toString(o);
    }
    return n;
  }
  void pollFor(Host& host, std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) poll(host, 100);
  }
  // Polls until the deployment's workload is done, `writes` writes have an
  // outcome, and three polls in a row applied nothing; false after a minute.
  bool untilQuiet(Host& host, Deployment& d, size_t writes) {
    int quiet = 0;
    return waitUntil(
        [&] {
          quiet = poll(host, 200) == 0 ? quiet + 1 : 0;
          return quiet >= 3 && outcomes.size() >= writes && std::filesystem::exists(d.dir().file("workload-done"));
        },
        std::chrono::seconds(60));
  }
};

size_t rowCount(const std::map<std::string, std::vector<std::string>>& tables) {
  size_t n = 0;
  for (const auto& [table, rows] : tables) n += rows.size();
  return n;
}

std::string msgIdOf(const json::Value& reply) {
  const json::Value* id = reply.isObject() ? reply.find("msgId") : nullptr;
  EXPECT_TRUE(id != nullptr && id->isString()) << json::toString(reply);
  return id != nullptr && id->isString() ? id->asString() : "";
}

// A server, the deployment making `workload` changes once the client has
// synced, and a synced client on the engine of the test.
class OnEngine : public ::testing::TestWithParam<storage::Engine> {
 protected:
  void start(const char* workload, const char* interval) {
    server_ = qv::testing::NatsServer::start();
    deployment_ = std::make_unique<Deployment>(
        server_->url(), std::vector<std::string>{"--workload", workload, "--interval", interval});
    host_ = std::make_unique<Host>(demoOptions(server_->url(), GetParam(), dir_));
    ASSERT_TRUE(host_->open());
    synced_ = host_->sync();
    ASSERT_FALSE(isError(synced_)) << json::toString(synced_);
  }
  void TearDown() override {
    host_.reset();
    deployment_.reset();
  }

  TempDir dir_{"qve2e"};
  std::unique_ptr<qv::testing::NatsServer> server_;
  std::unique_ptr<Deployment> deployment_;
  std::unique_ptr<Host> host_;
  json::Value synced_;
  Polled p_;
};

TEST_P(OnEngine, SyncPollsAndWritesLeaveTheReplicaEqualToTheModel) {
  ASSERT_NO_FATAL_FAILURE(start("20", "20"));
  Host& host = *host_;
  Deployment& d = *deployment_;
  Polled& p = p_;
  EXPECT_EQ(json::toString(*synced_.find("tenants")), R"(["acme","globex"])");
  EXPECT_EQ(json::toString(*synced_.find("tenant")), R"("acme")");

  ASSERT_TRUE(p.untilQuiet(host, d, 0)) << d.log();
  EXPECT_GT(p.applied, 0);
  EXPECT_EQ(host.replica(demoColumns()), d.model());

  // One write the server takes and one whose parent row does not exist.
  const std::string taken =
      msgIdOf(host.mutate("books", "insert", R"({"id":1000})", R"({"author_id":1,"title":"By the host"})"));
  const std::string refused =
      msgIdOf(host.mutate("books", "insert", R"({"id":1001})", R"({"author_id":999,"title":"Orphan"})"));
  ASSERT_TRUE(p.untilQuiet(host, d, 2)) << d.log();
  EXPECT_EQ(p.outcomes[taken], "applied");
  EXPECT_EQ(p.outcomes[refused], "rejected");
  auto model = d.model();
  EXPECT_EQ(host.replica(demoColumns()), model);
  EXPECT_EQ(std::count_if(model["books"].begin(), model["books"].end(),
                          [](const std::string& r) { return r.rfind("[1000,1,\"By the host\",", 0) == 0; }),
            1);
  EXPECT_EQ(p.errors, 0);
}

TEST_P(OnEngine, ServerKilledAndRestartedUnderAWorkloadLosesNothing) {
  // The whole suite on SQLite, two cycles on the engines loaded at run time.
  const int cycles = GetParam() == storage::Engine::sqlite ? 3 : 2;
  ASSERT_NO_FATAL_FAILURE(start("400", "10"));
  Host& host = *host_;
  Deployment& d = *deployment_;
  Polled& p = p_;
  std::set<std::string> writes;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    p.pollFor(host, std::chrono::milliseconds(700));
    const std::string key = R"({"id":"acme-host-)" + std::to_string(cycle) + R"("})";
    writes.insert(
        msgIdOf(host.mutate("tasks", "insert", key, R"({"tenant":"acme","title":"Written between faults","done":0})")));
    p.pollFor(host, std::chrono::milliseconds(100));
    server_->kill();
    p.pollFor(host, std::chrono::milliseconds(400));
    server_->restart();
  }
  ASSERT_TRUE(d.waitFor("workload-done", std::chrono::seconds(60))) << d.log();
  // Writes whose publish met the dead server are still queued: send them.
  json::Value flushed = host.flush(0);
  EXPECT_FALSE(isError(flushed)) << json::toString(flushed);
  ASSERT_TRUE(p.untilQuiet(host, d, writes.size())) << "outcomes " << p.outcomes.size() << "\n" << d.log();

  auto model = d.model();
  EXPECT_EQ(host.replica(demoColumns()), model);
  for (const std::string& id : writes) EXPECT_EQ(p.outcomes[id], "applied") << id;
  std::printf(
      "faults on %s: %d server kills; %zu rows compared; %lld changes applied; %zu of %zu writes settled; %d polls "
      "failed\n",
      storage::testing::engineName(GetParam()), cycles, rowCount(model), static_cast<long long>(p.applied),
      p.outcomes.size(), writes.size(), p.errors);
}

INSTANTIATE_TEST_SUITE_P(Engines, OnEngine,
                         ::testing::Values(storage::Engine::sqlite, storage::Engine::duckdb, storage::Engine::postgres),
                         [](const auto& info) { return std::string(storage::testing::engineName(info.param)); });

}  // namespace
}  // namespace qv::e2e

// The whole system: the library driven only through qv_* against the demo
// deployment on a real nats-server. The replica must end equal to the
// deployment's model row for row, with every write settled once: after the
// main job, and while the server is killed and restarted under a steady
// workload.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <thread>

#include "e2e/deployment_fixture.h"
#include "e2e/host_fixture.h"
#include "support/nats_server.h"

namespace qv::e2e {
namespace {

using namespace testing;
using qv::testing::TempDir;

// A server, the deployment making `workload` changes once the client has
// synced, and a synced client on the engine of the test.
class OnEngine : public ::testing::TestWithParam<storage::Engine> {
 protected:
  void start(int workload, int interval_ms) {
    server_ = qv::testing::NatsServer::start();
    deployment_ = std::make_unique<Deployment>(
        server_->url(),
        std::vector<std::string>{"--workload", std::to_string(workload), "--interval", std::to_string(interval_ms)});
    census_.watch(server_->storeDir());
    census_.watch(deployment_->dir().path());
    host_ = std::make_unique<Host>(demoOptions(server_->url(), GetParam(), dir_));
    ASSERT_TRUE(host_->open());
    synced_ = host_->sync();
    ASSERT_FALSE(isError(synced_)) << json::toString(synced_);
  }
  // Closes the host, then stops the deployment and the server; the record's
  // words for what they left behind.
  std::string finish() {
    host_.reset();
    expectOnlyTheDatabase(dir_, GetParam());
    deployment_.reset();
    server_.reset();
    return census_.expectNothingLeft();
  }
  void TearDown() override {
    host_.reset();
    deployment_.reset();
  }

  // Made first: the counts of the start, before the test's work.
  Census census_;
  TempDir dir_{"qve2e"};
  std::unique_ptr<qv::testing::NatsServer> server_;
  std::unique_ptr<Deployment> deployment_;
  std::unique_ptr<Host> host_;
  json::Value synced_;
  Polled p_;
};

TEST_P(OnEngine, SyncPollsAndWritesLeaveTheReplicaEqualToTheModel) {
  ASSERT_NO_FATAL_FAILURE(start(20, 20));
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
  finish();
}

TEST_P(OnEngine, ServerKilledAndRestartedUnderAWorkloadLosesNothing) {
  // The whole suite on SQLite, two cycles on the engines loaded at run time.
  const int cycles = GetParam() == storage::Engine::sqlite ? 10 : 2;
  ASSERT_NO_FATAL_FAILURE(start(60 * cycles, 10));
  Host& host = *host_;
  Deployment& d = *deployment_;
  Polled& p = p_;
  // Task id -> message id: one write while the server is up, one while it is down.
  std::map<std::string, std::string> writes;
  auto write = [&](const std::string& id) {
    writes[id] = msgIdOf(host.mutate("tasks", "insert", hostTaskKey(id), hostTaskValues()));
  };
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    p.pollFor(host, std::chrono::milliseconds(300));
    write("acme-up-" + std::to_string(cycle));
    p.pollFor(host, std::chrono::milliseconds(50));
    server_->kill();
    p.pollFor(host, std::chrono::milliseconds(150));
    const std::string down = "acme-down-" + std::to_string(cycle);
    if (cycle == cycles) {
      // The write does not wait for the server: it stays queued for the
      // flush below to send.
      write(down);
      server_->restart();
    } else {
      // The server comes back while the write runs or just after it: it
      // goes out with a later write or the flush below.
      std::thread writer([&] { write(down); });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      server_->restart();
      writer.join();
    }
  }
  ASSERT_TRUE(d.waitFor("workload-done", std::chrono::seconds(60))) << d.log();
  // Writes made while the server was down are still queued: send them once
  // the client is connected again (until then a flush answers NotConnected).
  json::Value flushed;
  EXPECT_TRUE(waitUntil([&] { return !isError(flushed = host.flush(0)); }, std::chrono::seconds(30)))
      << json::toString(flushed);
  ASSERT_TRUE(p.untilQuiet(host, d, writes.size())) << "outcomes " << p.outcomes.size() << "\n" << d.log();

  auto model = d.model();
  EXPECT_EQ(host.replica(demoColumns()), model);
  // Each write taken once by the deployment and settled once here.
  const auto answered = verdictsOf(d);
  size_t redelivered = 0;
  for (const auto& [id, msg_id] : writes) {
    EXPECT_EQ(p.outcomes[msg_id], "applied") << id;
    EXPECT_TRUE(answered.count(msg_id) != 0 && acceptedOnce(answered.at(msg_id), redelivered))
        << id << " " << msg_id << ": " << linesWith(d.log(), msg_id) << linesWith(d.log(), "\"" + id + "\"");
    EXPECT_TRUE(taskLanded(model, d, id)) << id;
  }
  const std::string left = finish();
  std::printf(
      "faults on %s: %d server kills; %zu rows compared; %lld changes applied; %zu writes (%d while the server was "
      "down, the last left queued by its call), %zu settled once, %zu handed to the deployment again after a server "
      "kill; "
      "%d polls failed; %s\n",
      storage::testing::engineName(GetParam()), cycles, rowCount(model), static_cast<long long>(p.applied),
      writes.size(), cycles, p.outcomes.size(), redelivered, p.errors, left.c_str());
}

INSTANTIATE_TEST_SUITE_P(Engines, OnEngine,
                         ::testing::Values(storage::Engine::sqlite, storage::Engine::duckdb, storage::Engine::postgres),
                         [](const auto& info) { return std::string(storage::testing::engineName(info.param)); });

}  // namespace
}  // namespace qv::e2e

// One client per replica, through qv_* against the demo deployment on a real
// nats-server: a second client on a SQLite or DuckDB file or a PostgreSQL
// schema in use, in this process or another, is refused with ReplicaInUse;
// a replica beside it (another file, another schema of the same database)
// is a client of its own, and every write's outcome is listed by the handle
// that made it; a close, a wipe or a killed process lets the next client in.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <thread>

#include "e2e/deployment_fixture.h"
#include "e2e/host_fixture.h"
#include "support/nats_server.h"

namespace qv::e2e {
namespace {

using namespace testing;
using storage::Engine;

// The replica's options, other than the server, for a second replica on the same engine.
std::string replicaMember(Engine engine, const std::string& folder) {
  switch (engine) {
    case Engine::sqlite:
      return R"("dbPath":)" + json::toString(json::Value(folder + "/replica.db"));
    case Engine::duckdb:
      return R"("engine":"duckdb","dbPath":)" + json::toString(json::Value(folder + "/replica.duckdb"));
    case Engine::postgres:
      return R"("dbUrl":)" + json::toString(json::Value(storage::testing::freshPostgresUrl()));
  }
  return "";
}

// The client of one test below, run as a process of its own: it connects,
// touches <QV_HOLDER_READY> and waits to be killed.
TEST(ReplicaHolder, ConnectsThenWaitsToBeKilled) {
  const char* options = std::getenv("QV_HOLDER_OPTIONS");
  if (options == nullptr) GTEST_SKIP() << "runs as the child of OneClient";
  Host host(options);
  ASSERT_TRUE(host.open());
  qv::testing::writeFile(std::getenv("QV_HOLDER_READY"), "");
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

class OneClient : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    server_ = qv::testing::NatsServer::start();
    deployment_ =
        std::make_unique<Deployment>(server_->url(), std::vector<std::string>{"--workload", "1", "--start", "now"});
  }
  void TearDown() override {
    deployment_.reset();
    server_.reset();
  }

  std::string options(const std::string& member) const {
    return R"({"natsUrl":")" + server_->url() + R"(",)" + member +
           R"(,"principal":"demo","tables":["authors","books","tasks"]})";
  }
  // A connect that must be refused because the replica has a client.
  static void expectRefused(const std::string& opts) {
    const uint64_t h = qv_client_connect(opts.c_str());
    EXPECT_EQ(h, 0u);
    if (h != 0) qv_client_close(h);
    const char* error = qv_last_error();
    EXPECT_TRUE(error != nullptr && std::string_view(error).starts_with("qv_client_connect failed: ReplicaInUse: "))
        << (error != nullptr ? error : "no error");
  }
  // Syncs, writes `writes` tasks and polls until each has its outcome and
  // the replica equals the model; the message ids.
  std::set<std::string> writeAndSettle(Host& host, Polled& p, const std::string& tag, int writes) {
    const json::Value synced = host.sync();
    EXPECT_FALSE(isError(synced)) << json::toString(synced);
    std::set<std::string> ids;
    for (int i = 1; i <= writes; ++i) {
      ids.insert(
          msgIdOf(host.mutate("tasks", "insert", hostTaskKey("acme-" + tag + std::to_string(i)), hostTaskValues())));
    }
    EXPECT_TRUE(p.untilQuiet(host, *deployment_, p.outcomes.size() + ids.size())) << deployment_->log();
    EXPECT_EQ(host.replica(demoColumns()), deployment_->model());
    return ids;
  }
  static std::set<std::string> listed(const Polled& p) {
    std::set<std::string> ids;
    for (const auto& [id, outcome] : p.outcomes) ids.insert(id);
    return ids;
  }

  qv::testing::TempDir dir_{"qvone"};
  std::unique_ptr<qv::testing::NatsServer> server_;
  std::unique_ptr<Deployment> deployment_;
};

TEST_P(OneClient, ASecondHandleIsRefusedAndAReplicaBesideItKeepsItsOwnOutcomes) {
  const Engine engine = GetParam();
  const std::string here = options(replicaMember(engine, dir_.path()));
  qv::testing::TempDir beside_dir{"qvbeside"};
  {
    Host first(here);
    ASSERT_TRUE(first.open());
    expectRefused(here);
    Host beside(options(replicaMember(engine, beside_dir.path())));
    ASSERT_TRUE(beside.open());
    Polled p1, p2;
    const std::set<std::string> mine = writeAndSettle(first, p1, "first", 3);
    const std::set<std::string> theirs = writeAndSettle(beside, p2, "beside", 3);
    EXPECT_EQ(listed(p1), mine);
    EXPECT_EQ(listed(p2), theirs);
    EXPECT_TRUE(p1.untilQuiet(first, *deployment_, mine.size())) << deployment_->log();
    EXPECT_EQ(first.replica(demoColumns()), deployment_->model());
    expectRefused(here);
  }
  // Closed, then wiped: each lets the next client in, and the wipe leaves nothing.
  const uint64_t again = qv_client_connect(here.c_str());
  ASSERT_NE(again, 0u) << qv_last_error();
  EXPECT_EQ(qv_client_wipe(again), 0);
  if (engine != Engine::postgres) {
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  }
  Host last(here);
  EXPECT_TRUE(last.open());
}

TEST_P(OneClient, AClientInAnotherProcessHoldsItUntilKilled) {
  const Engine engine = GetParam();
  const std::string here = options(replicaMember(engine, dir_.path()));
  qv::testing::TempDir child_dir{"qvholder"};
  qv::testing::SpawnOptions spawn;
  spawn.stdout_path = child_dir.file("out");
  spawn.stderr_path = child_dir.file("out");
  spawn.env = {"QV_HOLDER_OPTIONS=" + here, "QV_HOLDER_READY=" + child_dir.file("ready")};
  auto child = qv::testing::ChildProcess::spawn(
      {"/proc/self/exe", "--gtest_filter=ReplicaHolder.ConnectsThenWaitsToBeKilled"}, spawn);
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(child_dir.file("ready")); }, std::chrono::seconds(30)))
      << qv::testing::readFile(child_dir.file("out"));
  expectRefused(here);

  child.signal(SIGKILL);
  ASSERT_TRUE(child.wait());
  // A PostgreSQL server ends the session once it reads the closed socket.
  ASSERT_TRUE(waitUntil(
      [&] {
        const uint64_t h = qv_client_connect(here.c_str());
        if (h != 0) qv_client_close(h);
        return h != 0;
      },
      std::chrono::seconds(20)))
      << qv_last_error();
  Host host(here);
  Polled p;
  writeAndSettle(host, p, "after", 1);
  host.close();
  expectOnlyTheDatabase(dir_, engine);
}

INSTANTIATE_TEST_SUITE_P(Engines, OneClient, ::testing::Values(Engine::sqlite, Engine::duckdb, Engine::postgres),
                         [](const auto& i) { return std::string(storage::testing::engineName(i.param)); });

}  // namespace
}  // namespace qv::e2e

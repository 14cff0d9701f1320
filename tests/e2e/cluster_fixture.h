// A three-server JetStream cluster under the demo deployment, every stream,
// bucket and object store kept in three copies, with a host driven through
// qv_*: the rounds of cluster faults share it.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "capi/handle_table.h"
#include "capi/sync_box.h"
#include "e2e/deployment_fixture.h"
#include "e2e/host_fixture.h"
#include "jetstream/transport.h"
#include "nats/connection.h"
#include "support/nats_cluster.h"

namespace qv::e2e::testing {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

inline double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What is left of `span` counted from `from` (at least a millisecond).
inline milliseconds left(Clock::time_point from, Clock::duration span) {
  return std::max(std::chrono::duration_cast<milliseconds>(from + span - Clock::now()), milliseconds(1));
}

// A server frozen with SIGSTOP while it lives, and resumed on every path,
// failed assertions too.
class Freeze {
 public:
  explicit Freeze(qv::testing::NatsServer& server) : server_(server) { server_.pause(); }
  ~Freeze() { server_.resume(); }
  Freeze(const Freeze&) = delete;
  Freeze& operator=(const Freeze&) = delete;

 private:
  qv::testing::NatsServer& server_;
};

class ClusterFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = qv::testing::NatsCluster::start(3);
    // The deployment talks to another server than the host: frozen with the
    // host's, it would stop the workload and the verdicts as well.
    deployment_ = std::make_unique<Deployment>(cluster_->urls({1, 2, 0}), deploymentArgs());
    host_server_ = hostServer();
    host_ = std::make_unique<Host>(
        demoOptions(cluster_->urls({host_server_, 1, 2 - host_server_}), storage::Engine::sqlite, dir_));
    ASSERT_TRUE(host_->open());
    const json::Value synced = host_->sync();
    ASSERT_FALSE(isError(synced)) << json::toString(synced);
  }
  void TearDown() override {
    host_.reset();
    deployment_.reset();
    cluster_.reset();
  }

  // The server the host talks to first: 0 or 2, the deployment's being 1.
  virtual size_t hostServer() { return 0; }
  // The deployment's options: a steady workload by default.
  virtual std::vector<std::string> deploymentArgs() {
    return {"--workload", "1000000", "--interval", "20", "--replicas", "3"};
  }

  // A transport of the test's own on server `index`, for asking the
  // cluster without waiting for the workload.
  std::unique_ptr<jetstream::Transport> transportOn(size_t index) {
    jetstream::ConnectOptions asking;
    asking.url = cluster_->urls({index});
    asking.inbox_prefix = "_INBOX";
    auto t = jetstream::Transport::connect(asking);
    EXPECT_TRUE(t);
    return t ? std::move(*t) : nullptr;
  }
  // The client port of the server the host is connected to now.
  int hostServerPort() {
    auto& box = dynamic_cast<capi::SyncBox&>(*capi::clients().get(host_->handle()));
    return box.c->t->conn().serverInfoForTest().port;
  }
  int64_t position(const std::string& stream) {
    return scalar(*host_, "SELECT last_seq FROM _qvx_stream_seq WHERE stream = '" + stream + "'");
  }
  // Each change stream's position against its last sequence, "" once every
  // one has reached it.
  std::string behind() {
    std::string out;
    for (const char* stream : {"CDC_PUBLIC", "CDC_acme", "CDC_globex"}) {
      const int64_t last = intOf(deployment_->command(std::string("stream ") + stream), "last_seq");
      const int64_t at = position(stream);
      if (at < last) out += std::string(stream) + " at " + std::to_string(at) + " of " + std::to_string(last) + "; ";
    }
    return out;
  }
  void writeTask() {
    const std::string id = "acme-cluster-" + std::to_string(writes_.size() + 1);
    const std::string msg_id = msgIdOf(host_->mutate("tasks", "insert", hostTaskKey(id), hostTaskValues()));
    if (!msg_id.empty()) writes_.emplace(msg_id, id);
  }
  // Polls for `span`, writing a task each `every`.
  void workFor(Clock::duration span, Clock::duration every) {
    const auto end = Clock::now() + span;
    auto next = Clock::now();
    while (Clock::now() < end) {
      if (Clock::now() >= next) {
        writeTask();
        next += every;
      }
      polled_.poll(*host_, 100);
    }
  }

  // Expects every write of the host listed "applied" once and accepted once
  // by the deployment; answers how many verdicts the processor repeated.
  size_t expectAppliedOnce() {
    const auto verdicts = verdictsOf(*deployment_);
    size_t again = 0;
    for (const auto& [msg_id, task] : writes_) {
      EXPECT_EQ(polled_.outcomes[msg_id], "applied") << task;
      const auto answers = verdicts.find(msg_id);
      EXPECT_TRUE(answers != verdicts.end() && acceptedOnce(answers->second, again)) << task << " " << msg_id;
    }
    EXPECT_EQ(polled_.outcomes.size(), writes_.size());
    return again;
  }

  qv::testing::TempDir dir_{"qvcluster"};
  size_t host_server_ = 0;
  std::unique_ptr<qv::testing::NatsCluster> cluster_;
  std::unique_ptr<Deployment> deployment_;
  std::unique_ptr<Host> host_;
  Polled polled_;
  std::map<std::string, std::string> writes_;  // msgId -> task id
};

}  // namespace qv::e2e::testing

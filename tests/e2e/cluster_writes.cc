// Writes on a three-server cluster whose every stream is kept in three
// copies, through qv_*: the host's server, which leads MUTATIONS, frozen
// with SIGSTOP while the host writes. Once the host is on a live server and
// MUTATIONS has a live leader again, each write answers in the time of one
// publish, whatever the look-ups of the writes queued during the freeze
// meet; once the server is back, every write is applied once and listed
// once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "e2e/cluster_fixture.h"

namespace qv::e2e {
namespace {

using namespace testing;

class ClusterWrites : public ClusterFaults {
 protected:
  // Not the meta leader: a frozen meta leader makes no consumer and moves
  // no leader until the others elect one.
  size_t hostServer() override { return cluster_->metaLeader() == std::optional<size_t>(0) ? 2 : 0; }
  std::vector<std::string> deploymentArgs() override { return {"--replicas", "3"}; }

  // Polls and flushes until every write has its outcome and none is queued.
  bool settled() {
    int round = 0;
    return waitUntil(
        [&] {
          if (polled_.pending != 0 && round++ % 5 == 0) host_->flush(0);
          polled_.poll(*host_, 200);
          return polled_.pending == 0 && polled_.outcomes.size() >= writes_.size();
        },
        seconds(60));
  }
};

TEST_F(ClusterWrites, AfterAMoveOffAFrozenServerEachWriteAnswersInThePublishsTime) {
  Host& host = *host_;
  Deployment& d = *deployment_;
  const size_t frozen = host_server_;
  const std::string frozen_name = qv::testing::NatsCluster::name(frozen);
  ASSERT_FALSE(isError(d.command("lead-elsewhere " + frozen_name))) << d.log();
  const json::Value on = d.command("lead-on " + frozen_name + " MUTATIONS");
  ASSERT_FALSE(isError(on)) << json::toString(on) << "\n" << d.log();
  ASSERT_NE(cluster_->metaLeader(), std::optional<size_t>(frozen));
  const int frozen_port = cluster_->server(frozen).port();
  ASSERT_EQ(hostServerPort(), frozen_port);
  writeTask();
  ASSERT_TRUE(settled()) << d.log();

  // Writes just before the freeze: the server takes them, and holds back
  // their verdicts from the host.
  for (int i = 0; i < 5; ++i) writeTask();
  std::optional<Freeze> freezing(std::in_place, cluster_->server(frozen));
  const auto freeze = Clock::now();
  // Writes into the freeze: the first one's publish is left unanswered, so
  // whether the server took it stays unknown; the others are never sent.
  auto next = Clock::now();
  while (hostServerPort() == frozen_port && Clock::now() < freeze + seconds(30)) {
    if (Clock::now() >= next) {
      writeTask();
      next += milliseconds(500);
    }
    polled_.poll(host, 100);
  }
  ASSERT_NE(hostServerPort(), frozen_port) << "the host stayed on the frozen server";
  const double moved = secondsSince(freeze);
  const size_t while_frozen = writes_.size() - 6;
  // The others elect a leader of MUTATIONS; until then each write waits for
  // its publish's time-out, and whether the server took it stays unknown.
  const auto other = transportOn(1);
  ASSERT_TRUE(other);
  auto led = [&] {
    const auto info = other->js().getStreamInfo("MUTATIONS");
    return info && info->cluster_leader && !info->cluster_leader->empty() && *info->cluster_leader != frozen_name;
  };
  while (!led() && Clock::now() < freeze + seconds(60)) {
    writeTask();
    polled_.poll(host, 100);
  }
  ASSERT_TRUE(led()) << "MUTATIONS elected no leader";
  const double elected = secondsSince(freeze);
  const size_t while_electing = writes_.size() - 6 - while_frozen;

  // From here each write goes out at once, the writes queued before it too.
  double slowest = 0;
  for (int i = 0; i < 10; ++i) {
    const auto before = Clock::now();
    writeTask();
    slowest = std::max(slowest, secondsSince(before));
    polled_.pollFor(host, milliseconds(200));
  }
  EXPECT_LT(slowest, 1.0) << "a write took " << slowest << " s on a live server";

  freezing.reset();
  ASSERT_TRUE(cluster_->healthy());
  ASSERT_TRUE(settled()) << polled_.outcomes.size() << " outcomes of " << writes_.size() << " writes, "
                         << polled_.pending << " pending\n"
                         << d.log();
  expectAppliedOnce();
  std::printf(
      "cluster writes: n%zu, leading MUTATIONS, frozen; on another server after %.1f s, MUTATIONS led elsewhere "
      "after %.1f s; %zu writes into the freeze, %zu while MUTATIONS had no leader; the slowest of 10 writes after "
      "that took %.3f s; %zu writes applied once\n",
      frozen, moved, elected, while_frozen, while_electing, slowest, writes_.size());
}

}  // namespace
}  // namespace qv::e2e

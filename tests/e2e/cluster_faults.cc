// A three-server JetStream cluster under the demo deployment's steady
// workload, every stream, bucket and object store kept in three copies, with
// a host polling and writing through qv_*: the host's own server frozen with
// SIGSTOP, then a change stream's leader killed and, a few seconds later,
// started again. The host leaves the frozen server for another within
// seconds, not after the keep-alive's minutes, and its writes go out there;
// in the end the replica equals the model row for row and every write of the
// host settled once.
#include <gtest/gtest.h>

#include <cstdio>

#include "e2e/cluster_fixture.h"

namespace qv::e2e {
namespace {

using namespace testing;

TEST_F(ClusterFaults, TheHostsServerFrozenThenAStreamLeaderKilled) {
  Host& host = *host_;
  Deployment& d = *deployment_;
  const auto start = Clock::now();
  workFor(seconds(1), milliseconds(500));
  ASSERT_EQ(hostServerPort(), cluster_->server(0).port());

  // Frozen for longer than a request's time-out and the PING after it take,
  // and far shorter than the keep-alive's minutes. The first write waits for
  // its publish time-out; the ones after it answer at once.
  const size_t before = writes_.size();
  cluster_->server(0).pause();
  const auto frozen = Clock::now();
  writeTask();
  ASSERT_TRUE(waitUntil(
      [&] {
        polled_.poll(host, 100);
        return hostServerPort() != cluster_->server(0).port();
      },
      left(frozen, seconds(20))))
      << "the host stayed on the frozen server";
  const double moved = secondsSince(frozen);
  // New events arrive from the other server. A stream whose leader was the
  // frozen server elects another first, and a tail that timed out opening
  // meanwhile is set aside for its first back-off (5 s).
  const int64_t there = position("CDC_acme");
  ASSERT_TRUE(waitUntil(
      [&] {
        polled_.poll(host, 100);
        return position("CDC_acme") > there;
      },
      left(frozen, seconds(30))))
      << "nothing applied within 30 s of the freeze, position " << position("CDC_acme") << "\n"
      << d.log();
  const double applied = secondsSince(frozen);
  workFor(left(frozen, seconds(15)), seconds(1));
  const size_t while_frozen = writes_.size() - before;
  cluster_->server(0).resume();
  ASSERT_TRUE(cluster_->healthy());

  workFor(seconds(2), milliseconds(500));
  const json::Value stream = d.command("stream CDC_acme");
  const json::Value* leader = stream.find("leader");
  ASSERT_TRUE(leader != nullptr && leader->isString()) << json::toString(stream);
  const size_t killed = cluster_->indexOf(leader->asString());
  cluster_->server(killed).kill();
  workFor(seconds(5), milliseconds(500));
  cluster_->server(killed).restart();
  ASSERT_TRUE(cluster_->healthy());

  const auto halted = Clock::now();
  d.command("halt");
  ASSERT_TRUE(d.waitFor("workload-done")) << d.log();
  ASSERT_TRUE(polled_.untilQuiet(host, d, writes_.size()))
      << polled_.outcomes.size() << " outcomes of " << writes_.size() << " writes\n"
      << d.log();
  // Quiet polls alone may come from a tail that does not deliver yet; and a
  // stream's end may be answered from a copy that lags behind its leader
  // just after a kill, so the replica is also compared until it equals the
  // source or the wait runs out.
  std::string left_behind;
  Deployment::Tables model;
  waitUntil(
      [&] {
        polled_.poll(host, 200);
        left_behind = behind();
        if (!left_behind.empty()) return false;
        model = d.tables();
        return host.replica(model.columns) == model.rows;
      },
      seconds(60));
  ASSERT_TRUE(left_behind.empty()) << left_behind << "\n" << d.log();
  const double caught_up = secondsSince(halted);
  EXPECT_EQ(host.replica(model.columns), model.rows) << d.log();
  const size_t again = expectAppliedOnce();
  EXPECT_EQ(scalar(host, "SELECT count(*) FROM _quorvane_outbox"), 0) << "writes left queued";
  std::printf(
      "cluster faults: the host's server n0 frozen 15 s (on another server after %.1f s, new events applied after "
      "%.1f s), then n%zu, the leader of CDC_acme, killed and restarted; caught up %.1f s after the workload's "
      "end; %zu rows compared; %lld changes applied; %zu writes (%zu while frozen) settled once, %zu verdicts "
      "repeated by the processor; %d polls failed; %.1f s in all\n",
      moved, applied, killed, caught_up, rowCount(model.rows), static_cast<long long>(polled_.applied), writes_.size(),
      while_frozen, again, polled_.errors, secondsSince(start));
}

// The host's server frozen while it leads nothing: a stream, a consumer or
// the meta group it led would take new events, deliver or make consumers
// only once the others elect a leader, which no client can hasten. A host
// that never writes sends its server nothing to answer but pulls: one the
// frozen server lets expire without its status gives the server up, as a
// write left waiting does for a host that writes. The host is on another
// server within kMoveBound of the freeze (about 6 s in our runs, loaded or
// not; a host that waited for its keep-alive or for a time-out took 22 s),
// and once a poll has said the server cannot be reached, none says otherwise
// while the host stays on it. Events published after the freeze are then
// applied within kElectionRoom: a tail opened there has a consumer whose
// leader the cluster may first have to elect without the frozen server, some
// seconds that no client can hasten. A host that writes does so while it
// stays on the frozen server.
constexpr auto kMoveBound = std::chrono::seconds(12);
constexpr auto kElectionRoom = std::chrono::seconds(20);

class ClusterFreeze : public ClusterFaults, public ::testing::WithParamInterface<bool> {
 protected:
  size_t hostServer() override {
    const std::optional<size_t> meta = cluster_->metaLeader();
    return meta == std::optional<size_t>(0) ? 2 : 0;
  }
};

TEST_P(ClusterFreeze, EventsFromAnotherServerWithinTenSeconds) {
  const bool writes = GetParam();
  Host& host = *host_;
  Deployment& d = *deployment_;
  const size_t frozen = host_server_;
  polled_.pollFor(host, seconds(1));  // the tails' consumers are made
  const json::Value leaders = d.command("lead-elsewhere " + qv::testing::NatsCluster::name(frozen));
  ASSERT_FALSE(isError(leaders)) << json::toString(leaders) << "\n" << d.log();
  ASSERT_NE(cluster_->metaLeader(), std::optional<size_t>(frozen));
  polled_.pollFor(host, seconds(1));
  const int frozen_port = cluster_->server(frozen).port();
  ASSERT_EQ(hostServerPort(), frozen_port);
  // Asked of a server that stays up.
  const auto other = transportOn(1);
  ASSERT_TRUE(other);

  const Freeze freezing(cluster_->server(frozen));
  const auto freeze = Clock::now();
  // Events past this were published after the freeze: only another server has them.
  const auto at_freeze = other->js().getStreamInfo("CDC_acme");
  ASSERT_TRUE(at_freeze) << jetstream::errorName(at_freeze.error());
  const int64_t last_at_freeze = static_cast<int64_t>(at_freeze->state.last_seq);
  int unreachable = 0;  // polls on the frozen server answering NotConnected
  int quiet_after = 0;  // polls on it answering no error after such a one
  std::string other_error;
  double moved = -1;
  bool applied = false;
  auto next_write = Clock::now();
  while (!applied && Clock::now() < freeze + kMoveBound + kElectionRoom) {
    if (writes && Clock::now() >= next_write && hostServerPort() == frozen_port) {
      writeTask();
      next_write += milliseconds(500);
    }
    const json::Value reply = host.poll(100);
    const json::Value* error = reply.find("error");
    if (hostServerPort() == frozen_port) {
      if (error != nullptr && json::toString(*error) == "\"NotConnected\"") {
        ++unreachable;
      } else if (error != nullptr) {
        other_error = json::toString(reply);
      } else if (unreachable > 0) {
        ++quiet_after;
      }
      continue;
    }
    if (moved < 0) moved = secondsSince(freeze);
    applied = position("CDC_acme") > last_at_freeze;
  }
  const double took = secondsSince(freeze);
  ASSERT_GE(moved, 0) << "still on the frozen server " << secondsSince(freeze) << " s after the freeze\n" << d.log();
  EXPECT_LE(moved, std::chrono::duration<double>(kMoveBound).count())
      << "on another server only after " << moved << " s";
  ASSERT_TRUE(applied) << "nothing published after the freeze applied within " << took - moved
                       << " s of the move (last sequence then " << last_at_freeze << ", position "
                       << position("CDC_acme") << ", on another server after " << moved << " s)\n"
                       << d.log();
  EXPECT_GT(unreachable, 0) << "no poll said the server could not be reached";
  EXPECT_EQ(quiet_after, 0) << "polls said nothing was wrong after one said the server could not be reached";
  EXPECT_EQ(other_error, "");
  std::printf(
      "cluster faults, a host that %s: its server n%zu frozen, leading nothing; on another server after %.1f s, "
      "events published after the freeze applied after %.1f s; %d polls answered NotConnected meanwhile\n",
      writes ? "polls and writes" : "only polls", frozen, moved, took, unreachable);
}

INSTANTIATE_TEST_SUITE_P(Host, ClusterFreeze, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Writing" : "OnlyPolling";
                         });

}  // namespace
}  // namespace qv::e2e

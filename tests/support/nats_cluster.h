// A JetStream cluster of real nats-servers (2.10, from the deps cache) on
// loopback, each started as NatsServer starts one: its own store in a
// temporary folder, client and monitoring ports picked by the server and read
// from its ports file. The route ports must be known to every server before
// any starts, so they are taken free from the system just before; should one
// be taken by someone else meanwhile, the whole cluster starts again on others.
//
// The routes may pass through proxies of the test's own, one in front of each
// server's route port, which the servers advertise to each other: then what
// one stream replicates to a server can be held back while everything else
// flows, a replica left behind while it stays up and answers.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/frame_proxy.h"
#include "support/nats_server.h"

namespace qv::testing {

class NatsCluster {
 public:
  enum class Routes : uint8_t { direct, through_proxies };

  // Starts `size` servers named n0, n1, ... in one cluster and waits until
  // each reports JetStream healthy under an elected meta leader that counts
  // every other server a current peer. Throws on failure.
  static std::unique_ptr<NatsCluster> start(size_t size = 3, Routes routes = Routes::direct);
  // Stops every server, a paused one too.
  ~NatsCluster();
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;

  size_t size() const { return servers_.size(); }
  NatsServer& server(size_t i) { return *servers_.at(i); }
  static std::string name(size_t i) { return "n" + std::to_string(i); }
  // The index of the server named `name`; throws for another name.
  size_t indexOf(const std::string& name) const;
  // The server leading the JetStream meta group now (the one whose /jsz
  // lists its replicas); none while none does.
  std::optional<size_t> metaLeader() const;
  // The client URLs of the servers listed, in that order, comma-separated.
  std::string urls(const std::vector<size_t>& order) const;

  // Waits until every server but those listed answers healthy; false after
  // `limit`.
  bool healthy(const std::vector<size_t>& except = {},
               std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  // With the routes through proxies: from now on the route messages between
  // server `index` and the others whose subject holds `text` (a stream's
  // raft group, say) wait, so that the server receives nothing of that group
  // and is heard by none of its peers.
  void holdRoutes(size_t index, std::string text);
  // Ends the hold: what waited goes on, in order. How many messages waited.
  uint64_t releaseRoutes();

 private:
  NatsCluster() = default;
  // A route frame from one end of a connection to the other: the servers at
  // its ends are noted from their INFO lines.
  FrameProxy::Clock::time_point routeDue(std::set<std::string>& ends, const FrameProxy::Frame& frame);

  // Guards the hold; taken under a proxy's lock, never the other way round.
  std::mutex hold_mutex_;
  std::string held_server_;  // empty: nothing held
  std::string held_text_;
  uint64_t held_ = 0;
  std::vector<std::unique_ptr<FrameProxy>> route_proxies_;
  std::vector<std::unique_ptr<NatsServer>> servers_;
};

}  // namespace qv::testing

// A JetStream cluster of real nats-servers (2.10, from the deps cache) on
// loopback, each started as NatsServer starts one: its own store in a
// temporary folder, client and monitoring ports picked by the server and read
// from its ports file. The route ports must be known to every server before
// any starts, so they are taken free from the system just before; should one
// be taken by someone else meanwhile, the whole cluster starts again on others.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/nats_server.h"

namespace qv::testing {

class NatsCluster {
 public:
  // Starts `size` servers named n0, n1, ... in one cluster and waits until
  // each reports JetStream healthy under an elected meta leader. Throws on
  // failure.
  static std::unique_ptr<NatsCluster> start(size_t size = 3);
  // Stops every server, a paused one too.
  ~NatsCluster();
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;

  size_t size() const { return servers_.size(); }
  NatsServer& server(size_t i) { return *servers_.at(i); }
  static std::string name(size_t i) { return "n" + std::to_string(i); }
  // The index of the server named `name`; throws for another name.
  size_t indexOf(const std::string& name) const;
  // The client URLs of the servers listed, in that order, comma-separated.
  std::string urls(const std::vector<size_t>& order) const;

  // Waits until every server but those listed answers healthy; false after
  // `limit`.
  bool healthy(const std::vector<size_t>& except = {},
               std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  NatsCluster() = default;
  std::vector<std::unique_ptr<NatsServer>> servers_;
};

}  // namespace qv::testing

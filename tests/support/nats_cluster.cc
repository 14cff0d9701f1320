#include "support/nats_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/wait.h"

namespace qv::testing {
namespace {

// The whole answer of a plain HTTP/1.0 GET on 127.0.0.1; empty on failure.
std::string httpGet(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// Healthy JetStream (the health endpoint answers 200) under a meta leader.
bool serverHealthy(const NatsServer& server) {
  const int monitoring = server.listenPort("monitoring");
  if (monitoring <= 0) return false;
  const std::string health = httpGet(monitoring, "/healthz");
  if (health.substr(0, health.find("\r\n")).find(" 200 ") == std::string::npos) return false;
  const std::string jsz = httpGet(monitoring, "/jsz");
  return jsz.find("\"leader\": \"n") != std::string::npos;
}

std::string configOf(size_t index, const std::vector<int>& routes) {
  std::string list;
  for (int port : routes) {
    if (!list.empty()) list += ", ";
    list += "\"nats://127.0.0.1:" + std::to_string(port) + "\"";
  }
  return "server_name: " + NatsCluster::name(index) +
         "\nhttp: \"127.0.0.1:-1\"\ncluster {\n  name: qv\n  listen: \"127.0.0.1:" + std::to_string(routes[index]) +
         "\"\n  routes: [" + list + "]\n}\n";
}

}  // namespace

std::unique_ptr<NatsCluster> NatsCluster::start(size_t size) {
  std::string failure;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::unique_ptr<NatsCluster> cluster(new NatsCluster());
    std::set<int> taken;
    std::vector<int> routes;
    while (routes.size() < size) {
      const int port = freeLoopbackPort();
      if (taken.insert(port).second) routes.push_back(port);
    }
    try {
      for (size_t i = 0; i < size; ++i) {
        NatsServerOptions options;
        options.config = configOf(i, routes);
        cluster->servers_.push_back(NatsServer::start(options));
      }
    } catch (const std::exception& e) {
      // A route port taken meanwhile: every server must know the new ones.
      failure = e.what();
      continue;
    }
    if (!cluster->healthy()) throw std::runtime_error("the nats cluster did not become healthy");
    return cluster;
  }
  throw std::runtime_error("the nats cluster did not start: " + failure);
}

NatsCluster::~NatsCluster() {
  for (auto& server : servers_) server->stop();
}

size_t NatsCluster::indexOf(const std::string& name) const {
  for (size_t i = 0; i < servers_.size(); ++i) {
    if (NatsCluster::name(i) == name) return i;
  }
  throw std::runtime_error("no server named " + name);
}

std::string NatsCluster::urls(const std::vector<size_t>& order) const {
  std::string out;
  for (size_t i : order) {
    if (!out.empty()) out += ",";
    out += servers_.at(i)->url();
  }
  return out;
}

bool NatsCluster::healthy(const std::vector<size_t>& except, std::chrono::milliseconds limit) const {
  return waitUntil(
      [&] {
        for (size_t i = 0; i < servers_.size(); ++i) {
          if (std::find(except.begin(), except.end(), i) != except.end()) continue;
          if (!serverHealthy(*servers_[i])) return false;
        }
        return true;
      },
      limit);
}

}  // namespace qv::testing

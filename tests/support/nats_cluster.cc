#include "support/nats_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string_view>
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

// Counts the times `needle` stands in `text`.
size_t occurrences(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The meta leader among `servers` lists every other server as a current
// peer, none offline: before that no stream with a copy on each can be
// placed, however long one retries. Under load the leader may still count a
// peer offline for a moment after; whoever places copies retries that.
bool everyPeerCurrent(const std::vector<std::unique_ptr<NatsServer>>& servers) {
  for (const auto& server : servers) {
    const int monitoring = server->listenPort("monitoring");
    if (monitoring <= 0) continue;
    const std::string jsz = httpGet(monitoring, "/jsz");
    const size_t replicas = jsz.find("\"replicas\"");
    if (replicas == std::string::npos) continue;  // not the leader
    const std::string listed = jsz.substr(replicas, jsz.find(']', replicas) - replicas);
    return occurrences(listed, "\"current\": true") == servers.size() - 1 &&
           listed.find("\"offline\": true") == std::string::npos;
  }
  return false;
}

// Server `index` listens for routes at listen[index] and dials every one of
// `dial`; with proxies in front, it advertises its own proxy's port, so that
// the others dial that one too and no route goes round the proxies.
std::string configOf(size_t index, const std::vector<int>& listen, const std::vector<int>& dial, bool proxied) {
  std::string list;
  for (int port : dial) {
    if (!list.empty()) list += ", ";
    list += "\"nats://127.0.0.1:" + std::to_string(port) + "\"";
  }
  std::string proxy_lines;
  if (proxied) {
    // The proxies read the frames: uncompressed.
    proxy_lines = "  advertise: \"127.0.0.1:" + std::to_string(dial[index]) + "\"\n  compression: off\n";
  }
  return "server_name: " + NatsCluster::name(index) +
         "\nhttp: \"127.0.0.1:-1\"\ncluster {\n  name: qv\n  listen: \"127.0.0.1:" + std::to_string(listen[index]) +
         "\"\n" + proxy_lines + "  routes: [" + list + "]\n}\n";
}

// The value of "server_name" in an INFO line's tokens; empty when none.
std::string serverNameOf(const FrameProxy::Frame& frame) {
  std::string line;
  for (size_t i = 1; i < frame.tokens.size(); ++i) line.append(frame.tokens[i]);
  static constexpr std::string_view kKey = "\"server_name\":\"";
  const size_t at = line.find(kKey);
  if (at == std::string::npos) return "";
  const size_t from = at + kKey.size();
  const size_t to = line.find('"', from);
  return to == std::string::npos ? "" : line.substr(from, to - from);
}

}  // namespace

std::unique_ptr<NatsCluster> NatsCluster::start(size_t size, Routes routes) {
  std::string failure;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::unique_ptr<NatsCluster> cluster(new NatsCluster());
    std::set<int> taken;
    std::vector<int> listen;
    while (listen.size() < size) {
      const int port = freeLoopbackPort();
      if (taken.insert(port).second) listen.push_back(port);
    }
    std::vector<int> dial = listen;
    const bool proxied = routes == Routes::through_proxies;
    if (proxied) {
      dial.clear();
      NatsCluster* c = cluster.get();
      for (int port : listen) {
        cluster->route_proxies_.push_back(
            std::make_unique<FrameProxy>(port, [c](std::set<std::string>& ends, bool, const FrameProxy::Frame& frame) {
              return c->routeDue(ends, frame);
            }));
        dial.push_back(cluster->route_proxies_.back()->port());
      }
    }
    try {
      for (size_t i = 0; i < size; ++i) {
        NatsServerOptions options;
        options.config = configOf(i, listen, dial, proxied);
        cluster->servers_.push_back(NatsServer::start(options));
      }
    } catch (const std::exception& e) {
      // A route port taken meanwhile: every server must know the new ones.
      failure = e.what();
      continue;
    }
    if (!cluster->healthy() ||
        !waitUntil([&] { return everyPeerCurrent(cluster->servers_); }, std::chrono::seconds(60))) {
      // Seen under load: a cluster whose leader never counts one peer
      // current. A new one, on new ports and stores, forms.
      failure = "it did not become healthy";
      continue;
    }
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

std::optional<size_t> NatsCluster::metaLeader() const {
  for (size_t i = 0; i < servers_.size(); ++i) {
    const int monitoring = servers_[i]->listenPort("monitoring");
    if (monitoring > 0 && httpGet(monitoring, "/jsz").find("\"replicas\"") != std::string::npos) return i;
  }
  return std::nullopt;
}

std::string NatsCluster::urls(const std::vector<size_t>& order) const {
  std::string out;
  for (size_t i : order) {
    if (!out.empty()) out += ",";
    out += servers_.at(i)->url();
  }
  return out;
}

void NatsCluster::holdRoutes(size_t index, std::string text) {
  if (route_proxies_.empty()) throw std::logic_error("holdRoutes: the routes do not pass through proxies");
  std::lock_guard<std::mutex> lock(hold_mutex_);
  held_server_ = name(index);
  held_text_ = std::move(text);
  held_ = 0;
}

uint64_t NatsCluster::releaseRoutes() {
  uint64_t held = 0;
  {
    std::lock_guard<std::mutex> lock(hold_mutex_);
    held_server_.clear();
    held = held_;
  }
  for (auto& proxy : route_proxies_) proxy->release();
  return held;
}

FrameProxy::Clock::time_point NatsCluster::routeDue(std::set<std::string>& ends, const FrameProxy::Frame& frame) {
  const FrameProxy::Clock::time_point now = FrameProxy::Clock::now();
  if (frame.is("INFO")) {
    // Each end of a route introduces itself by name.
    if (std::string server = serverNameOf(frame); !server.empty()) ends.insert(std::move(server));
    return now;
  }
  if (!frame.is("RMSG") && !frame.is("HMSG")) return now;
  std::lock_guard<std::mutex> lock(hold_mutex_);
  if (held_server_.empty() || !ends.contains(held_server_)) return now;
  // RMSG <account> <subject> ..., or RMSG <subject> ... on a route of one account.
  for (size_t i = 1; i < std::min<size_t>(3, frame.tokens.size()); ++i) {
    if (frame.tokens[i].find(held_text_) != std::string_view::npos) {
      ++held_;
      return FrameProxy::kUntilReleased;
    }
  }
  return now;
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

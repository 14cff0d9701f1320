// A TCP proxy on a loopback port in front of a real server, for outages the
// server does not see: it can be cut (every open connection closed, new ones
// closed as soon as they arrive) and restored, and it can hold back what the
// server sends until released, so a request reaches the server and its
// answer does not reach the client in time.
//
// One thread of its own, stopped and joined by the destructor; the calls may
// come from any thread.
#pragma once
#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace qv::jetstream::testing {

class CutProxy {
 public:
  explicit CutProxy(int target_port) : target_port_(target_port) {
    listener_ = qv::testing::listenOnLoopback(port_);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~CutProxy() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    for (Pair& p : pairs_) closePair(p);
    ::close(listener_);
    ::close(wake_);
  }
  CutProxy(const CutProxy&) = delete;
  CutProxy& operator=(const CutProxy&) = delete;

  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

  // Closes every connection; later ones are closed on arrival until restore().
  void cut() {
    set([this] { cut_ = true; });
  }
  void restore() {
    set([this] { cut_ = false; });
  }
  // Once the server has sent bytes containing `trigger` (at once when it is
  // empty), lets `pass` more bytes of the server through and holds the rest
  // back; they go on when the client sends `release_on` (when not empty) or
  // at release().
  void holdServer(std::string trigger, size_t pass, std::string release_on = "") {
    set([&] {
      phase_ = trigger.empty() ? Phase::Counting : Phase::Armed;
      trigger_ = std::move(trigger);
      pass_left_ = pass;
      release_on_ = std::move(release_on);
      for (Pair& p : pairs_) p.server_tail.clear();
    });
  }
  void release() {
    set([this] { releaseHeld(); });
  }

 private:
  struct Pair {
    int client = -1;
    int server = -1;
    std::string held;  // server bytes not yet passed on
    // The ends of each side's previous read, for a marker cut in two.
    std::string client_tail;
    std::string server_tail;
  };

  template <class F>
  void set(F change) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      change();
    }
    wake();
  }
  void wake() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  static bool sendAll(int fd, const char* data, size_t size) {
    return qv::testing::sendAll(fd, std::string_view(data, size));
  }
  static void closePair(Pair& p) {
    if (p.client >= 0) ::close(p.client);
    if (p.server >= 0) ::close(p.server);
    p.client = p.server = -1;
  }

  void accept() {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    if (cut_) {
      ::close(client);
      return;
    }
    const int server = qv::testing::dialLoopback(target_port_);
    if (server < 0) {
      ::close(client);
      return;
    }
    Pair pair;
    pair.client = client;
    pair.server = server;
    pairs_.push_back(std::move(pair));
  }

  // Where `marker` ends in `data`, looking across the end of the previous
  // read kept in `tail`; npos when it is not there.
  static size_t markerEnd(std::string& tail, std::string_view data, const std::string& marker) {
    std::string seen = tail + std::string(data);
    const size_t kept = tail.size();
    tail = seen.substr(seen.size() - std::min(seen.size(), size_t{64}));
    const size_t at = marker.empty() ? std::string::npos : seen.find(marker);
    if (at == std::string::npos) return at;
    return std::max(at + marker.size(), kept) - kept;
  }
  void releaseHeld() {
    phase_ = Phase::Passing;
    for (Pair& p : pairs_) {
      if (!p.held.empty() && p.client >= 0) (void)sendAll(p.client, p.held.data(), p.held.size());
      p.held.clear();
    }
  }

  // Moves one read's worth between the two ends; false when the pair ended.
  bool pump(Pair& p, bool from_client) {
    char buffer[65536];
    ssize_t n = ::recv(from_client ? p.client : p.server, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    std::string_view data(buffer, static_cast<size_t>(n));
    if (from_client) {
      const bool holding = phase_ == Phase::Counting || phase_ == Phase::Holding;
      const size_t end = markerEnd(p.client_tail, data, holding ? release_on_ : std::string());
      if (holding && end != std::string::npos) releaseHeld();
      return sendAll(p.server, data.data(), data.size());
    }
    if (phase_ == Phase::Armed) {
      const size_t end = markerEnd(p.server_tail, data, trigger_);
      const size_t through = end == std::string::npos ? data.size() : end;
      if (!sendAll(p.client, data.data(), through)) return false;
      data.remove_prefix(through);
      if (end != std::string::npos) phase_ = Phase::Counting;
    }
    if (phase_ == Phase::Counting) {
      const size_t through = std::min(pass_left_, data.size());
      pass_left_ -= through;
      if (!sendAll(p.client, data.data(), through)) return false;
      data.remove_prefix(through);
      if (pass_left_ == 0) phase_ = Phase::Holding;
    }
    if (phase_ == Phase::Holding) {
      p.held.append(data);
      return true;
    }
    return sendAll(p.client, data.data(), data.size());
  }

  void run() {
    for (;;) {
      std::vector<pollfd> fds = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        if (cut_) {
          for (Pair& p : pairs_) closePair(p);
          pairs_.clear();
        }
        for (const Pair& p : pairs_) {
          fds.push_back({p.client, POLLIN, 0});
          fds.push_back({p.server, POLLIN, 0});
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (fds[1].revents != 0) {
        uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
      }
      if (fds[0].revents != 0) accept();
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Pair& p = pairs_[(i - 2) / 2];
        if (p.client < 0) continue;
        if (!pump(p, i % 2 == 0)) closePair(p);
      }
      std::erase_if(pairs_, [](const Pair& p) { return p.client < 0; });
    }
  }

  const int target_port_;
  int port_ = 0;
  int listener_ = -1;
  int wake_ = -1;
  std::thread thread_;

  // Guards everything below and the pairs; the thread holds it except while
  // it waits in poll().
  std::mutex mutex_;
  bool stopping_ = false;
  bool cut_ = false;
  // Passing: everything goes through. Armed: waiting for the server's
  // trigger. Counting: the last server bytes before holding. Holding.
  enum class Phase { Passing, Armed, Counting, Holding } phase_ = Phase::Passing;
  std::string trigger_;
  size_t pass_left_ = 0;
  std::string release_on_;
  std::vector<Pair> pairs_;
};

}  // namespace qv::jetstream::testing

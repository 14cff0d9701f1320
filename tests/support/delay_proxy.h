// A TCP proxy on a loopback port in front of a real nats-server that holds
// back the server's answers to chosen requests: a server that is healthy but
// slow to answer some of its API. It reads the NATS protocol just enough to
// see each request the client publishes on a chosen subject prefix (its reply
// inbox noted) and the message the server sends to that inbox, which goes on
// to the client only after the delay; everything else passes at once.
//
// One thread of its own, stopped and joined by the destructor; the calls may
// come from any thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

class DelayProxy {
 public:
  // Listens on a loopback port of its own; each client gets its own
  // connection to `target_port`. Throws when it cannot listen.
  explicit DelayProxy(int target_port);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

  // Answers to requests on subjects starting with `prefix` reach the client
  // `delay` after the server sent them: those of the next `count` such
  // requests, or of all.
  void delayAnswers(std::string prefix, std::chrono::milliseconds delay, uint64_t count = UINT64_MAX);
  // How many answers were held back so far.
  uint64_t delayed();

 private:
  using Clock = std::chrono::steady_clock;
  struct Held {
    Clock::time_point due;
    std::string bytes;
  };
  struct Pair {
    int client = -1;
    int server = -1;
    std::string from_client;  // bytes not yet forming a whole protocol frame
    std::string from_server;
    std::set<std::string> inboxes;  // reply subjects whose answer is held
    std::deque<Held> held;          // in the order they fall due
  };

  void run();
  void accept();
  // Moves one read's worth between the two ends; false when the pair ended.
  bool pump(Pair& p, bool from_client);
  // Sends the held answers whose time has come; false when the pair ended.
  bool sendDue(Pair& p, Clock::time_point now);
  static void closePair(Pair& p);

  int port_ = 0;
  const int target_port_;
  int listener_ = -1;
  int wake_ = -1;
  std::thread thread_;

  // Guards everything below; the thread holds it except while it waits.
  std::mutex mutex_;
  bool stopping_ = false;
  std::string prefix_;
  std::chrono::milliseconds delay_{0};
  uint64_t count_ = 0;  // requests still to have their answers held
  uint64_t delayed_ = 0;
  std::vector<Pair> pairs_;
};

}  // namespace qv::testing

// A TCP proxy on a loopback port in front of a real nats-server that passes
// the NATS protocol on frame by frame: each whole frame goes on at once or,
// as its owner's rule says, at a later time or only when released. It reads
// the protocol just enough to cut frames (the control line and, for a
// message, its payload), the same on a client port and on a route port.
//
// One thread of its own, stopped and joined by the destructor; the calls may
// come from any thread.
#pragma once
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::testing {

class FrameProxy {
 public:
  using Clock = std::chrono::steady_clock;
  // The time of a frame that waits for release().
  static constexpr Clock::time_point kUntilReleased = Clock::time_point::max();

  // One protocol frame: its operation's tokens.
  struct Frame {
    std::vector<std::string_view> tokens;
    bool is(const char* op) const;  // its operation, in any case
  };
  // When a frame read from one end of `link` may go on to the other: a time
  // not later than now for at once. `link` holds what the rule noted about
  // that connection before. Called on the proxy's thread, under lock().
  using Rule = std::function<Clock::time_point(std::set<std::string>& link, bool from_client, const Frame& frame)>;

  // Listens on a loopback port of its own; each client gets its own
  // connection to `target_port`. Throws when it cannot listen.
  FrameProxy(int target_port, Rule rule);
  ~FrameProxy();
  FrameProxy(const FrameProxy&) = delete;
  FrameProxy& operator=(const FrameProxy&) = delete;

  int port() const { return port_; }
  // The lock the rule runs under, for the state the rule shares with others.
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }
  // Frames waiting for release go on now, each in its order.
  void release();

 private:
  struct Held {
    Clock::time_point due;
    std::string bytes;
  };
  struct Pair {
    int client = -1;
    int server = -1;
    std::string from_client;  // bytes not yet forming a whole frame
    std::string from_server;
    std::set<std::string> link;  // the rule's notes
    std::deque<Held> to_client;  // frames held back, in the order they came
    std::deque<Held> to_server;
  };

  void run();
  void accept();
  // Moves one read's worth between the two ends; false when the pair ended.
  bool pump(Pair& p, bool from_client);
  // Sends the held frames whose time has come; false when the pair ended.
  static bool sendDue(std::deque<Held>& held, int fd, Clock::time_point now);
  static void closePair(Pair& p);
  void wake();

  int port_ = 0;
  const int target_port_;
  const Rule rule_;
  int listener_ = -1;
  int wake_ = -1;

  // Guards everything below; the thread holds it except while it waits.
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<Pair> pairs_;
  std::thread thread_;
};

}  // namespace qv::testing

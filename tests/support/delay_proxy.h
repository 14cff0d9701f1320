// A TCP proxy on a loopback port in front of a real nats-server that holds
// back the server's answers to chosen requests: a server that is healthy but
// slow to answer some of its API. It reads the NATS protocol just enough to
// see each request the client publishes on a chosen subject prefix (its reply
// inbox noted) and the message the server sends to that inbox, which goes on
// to the client only after the delay; and, when asked, the messages
// JetStream delivers from a chosen stream. Everything else passes at once.
//
// One thread of its own, stopped and joined by the destructor; the calls may
// come from any thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/frame_proxy.h"

namespace qv::testing {

class DelayProxy {
 public:
  // Listens on a loopback port of its own; each client gets its own
  // connection to `target_port`. Throws when it cannot listen.
  explicit DelayProxy(int target_port);

  std::string url() const { return "nats://127.0.0.1:" + std::to_string(proxy_.port()); }

  // Answers to requests on subjects starting with `prefix` reach the client
  // `delay` after the server sent them: those of the next `count` such
  // requests, or of all.
  void delayAnswers(std::string prefix, std::chrono::milliseconds delay, uint64_t count = UINT64_MAX);
  // The same for requests on subjects starting with any of `prefixes`.
  void delayAnswers(std::vector<std::string> prefixes, std::chrono::milliseconds delay, uint64_t count = UINT64_MAX);
  // The same for requests on subjects holding `text` anywhere.
  void delayAnswersMentioning(std::string text, std::chrono::milliseconds delay, uint64_t count = UINT64_MAX);
  // Messages JetStream delivers from the streams whose names start with
  // `streams` (their reply subject names the stream) reach the client `delay`
  // after the server sent them, in their order: a server slow to hand out
  // what a consumer pushes or a pull asks for. An empty prefix holds none.
  void delayDeliveries(std::string streams, std::chrono::milliseconds delay);
  // How many answers and deliveries were held back so far.
  uint64_t delayed();

 private:
  void hold(std::vector<std::string> texts, bool anywhere, std::chrono::milliseconds delay, uint64_t count);
  // A connection's notes are the reply inboxes whose answer it holds.
  FrameProxy::Clock::time_point dueOf(std::set<std::string>& inboxes, bool from_client, const FrameProxy::Frame& frame);

  // Guarded by the proxy's lock.
  std::vector<std::string> prefixes_;
  bool anywhere_ = false;  // a prefix may stand anywhere in the subject
  std::chrono::milliseconds delay_{0};
  uint64_t count_ = 0;      // requests still to have their answers held
  std::string ack_prefix_;  // "$JS.ACK.<streams>" of the deliveries held
  std::chrono::milliseconds delivery_delay_{0};
  uint64_t delayed_ = 0;
  FrameProxy proxy_;  // last: its thread reads the members above
};

}  // namespace qv::testing

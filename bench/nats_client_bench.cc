// Messages per second through our NATS connection beside the official C
// client against the same nats-server, measured in the same run, with the
// ratio of the two: publishing (until the server has read every message) and
// sequential request-reply round trips.
//
//   nats_client_bench [messages]   default 500000 publications, a hundredth as requests
#include <nats/nats.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "nats/connection.h"
#include "nats/subscription.h"
#include "support/nats_server.h"

using namespace std::chrono_literals;
using qv::nats::Connection;
using qv::nats::ConnectionOptions;

namespace {

constexpr int kRepeats = 3;

double seconds(const std::function<bool()>& run) {
  auto start = std::chrono::steady_clock::now();
  if (!run()) {
    std::fprintf(stderr, "nats_client_bench: a run failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double best(const std::function<bool()>& run) {
  double b = 1e30;
  for (int i = 0; i < kRepeats; ++i) b = std::min(b, seconds(run));
  return b;
}

// A request nobody serves comes back once the server has read everything
// published before it on the same connection.
bool ourFlush(Connection& c) {
  return c.request("bench.flush", "", qv::platform::Timeout::after(60s)).error() == qv::nats::Error::NoResponders;
}

void report(const char* what, int n, double ours, double theirs) {
  std::printf("%-10s ours %10.0f msg/s   C client %10.0f msg/s   ratio %.2f\n", what, n / ours, n / theirs,
              theirs / ours);
}

}  // namespace

int main(int argc, char** argv) {
  int messages = argc > 1 ? std::atoi(argv[1]) : 500000;
  int requests = std::max(1, messages / 100);
  qv::testing::NatsServerOptions server_options;
  server_options.jetstream = false;
  auto server = qv::testing::NatsServer::start(server_options);
  std::string payload(128, 'x');

  // Ours.
  Connection ours((ConnectionOptions()));
  if (!ours.connect(server->url())) return 1;
  double ours_pub = best([&] {
    for (int i = 0; i < messages; ++i)
      if (!ours.publish("bench.pub", payload)) return false;
    return ourFlush(ours);
  });
  auto service = ours.subscribeSync("bench.svc");
  if (!service) return 1;
  std::atomic<bool> stop{false};
  std::thread responder([&] {
    while (!stop) {
      auto m = (*service)->nextMsgTimeout(qv::platform::Timeout::after(50ms));
      if (m) (void)ours.publish(*(*m)->reply, (*m)->data());
    }
  });
  double ours_req = best([&] {
    for (int i = 0; i < requests; ++i)
      if (!ours.request("bench.svc", payload, qv::platform::Timeout::after(10s))) return false;
    return true;
  });

  // The official C client.
  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, server->url().c_str()) != NATS_OK) return 1;
  double c_pub = best([&] {
    for (int i = 0; i < messages; ++i)
      if (natsConnection_Publish(nc, "bench.pub", payload.data(), static_cast<int>(payload.size())) != NATS_OK)
        return false;
    return natsConnection_FlushTimeout(nc, 60000) == NATS_OK;
  });
  double c_req = best([&] {
    for (int i = 0; i < requests; ++i) {
      natsMsg* reply = nullptr;
      if (natsConnection_Request(&reply, nc, "bench.svc", payload.data(), static_cast<int>(payload.size()), 10000) !=
          NATS_OK)
        return false;
      natsMsg_Destroy(reply);
    }
    return true;
  });
  natsConnection_Destroy(nc);
  nats_Close();

  stop = true;
  responder.join();
  (*service)->deinit();
  report("publish", messages, ours_pub, c_pub);
  report("request", requests, ours_req, c_req);
  std::printf("(ratio: the C client's time over ours; above 1 means ours is faster)\n");
  return 0;
}

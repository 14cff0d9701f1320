// Publish throughput of one connection over TLS beside the same over plain
// TCP, in the same run: a nats-server with a tls block and one without, both
// started here. Each case publishes a fixed number of bytes from one thread
// and ends with a request that no one serves, whose NoResponders answer comes
// back only after the server has read every message before it. Rounds
// alternate between plain and TLS; medians are printed with the ratio.
//
//   tls_publish_bench            (QV_NATS_SERVER names the server binary)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "median.h"
#include "nats/connection.h"
#include "nats/tls_fixture.h"
#include "support/nats_server.h"

namespace {

using namespace std::chrono_literals;
using qv::nats::Connection;
using qv::nats::ConnectionOptions;

constexpr int kRounds = 5;
constexpr size_t kBytesPerCase = 128u << 20;

// Seconds to publish kBytesPerCase in messages of `size` bytes, or a negative
// value when something failed.
double publishSeconds(const std::string& url, const ConnectionOptions& options, size_t size) {
  Connection conn(options);
  if (!conn.connect(url)) return -1;
  std::string payload(size, 'x');
  size_t count = kBytesPerCase / size;
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < count; ++i)
    if (!conn.publish("bench.tls", payload)) return -1;
  auto flushed = conn.request("bench.flush", "", qv::platform::Timeout::after(60s));
  if (flushed || flushed.error() != qv::nats::Error::NoResponders) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  qv::testing::NatsServerOptions plain_options;
  plain_options.jetstream = false;
  auto plain_server = qv::testing::NatsServer::start(plain_options);
  auto tls_server = qv::testing::NatsServer::start(qv::nats::testing::tlsServerOptions());
  ConnectionOptions plain;
  ConnectionOptions tls;
  tls.tls = qv::nats::TlsOptions{};
  tls.tls->ca_file = qv::nats::testing::TlsFiles::get().ca();

  std::printf("publish throughput over TLS 1.3 beside plain TCP, %zu MiB per case, median of %d rounds\n",
              kBytesPerCase >> 20, kRounds);
  std::printf("%10s %14s %14s %8s\n", "msg size", "plain MB/s", "TLS MB/s", "TLS/plain");
  for (size_t size : {128u, 1024u, 16384u}) {
    std::vector<double> plain_s, tls_s;
    for (int r = 0; r < kRounds; ++r) {
      plain_s.push_back(publishSeconds(plain_server->url(), plain, size));
      tls_s.push_back(publishSeconds(tls_server->url(), tls, size));
    }
    if (*std::min_element(plain_s.begin(), plain_s.end()) < 0 || *std::min_element(tls_s.begin(), tls_s.end()) < 0) {
      std::fprintf(stderr, "a publish case failed\n");
      return 1;
    }
    double mb = static_cast<double>(kBytesPerCase) / 1e6;
    double p = mb / bench::median(plain_s), t = mb / bench::median(tls_s);
    std::printf("%10zu %14.1f %14.1f %8.2f\n", size, p, t, t / p);
  }
  return 0;
}

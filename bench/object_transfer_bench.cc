// Throughput of a 100 MiB object put and get through the transport (whole
// get, and the chunk pull), beside the official JavaScript object store
// client doing the same against the same server in the same run.
//
//   object_transfer_bench [MiB] [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "jetstream/chunk_pull.h"
#include "jetstream/transport.h"
#include "platform/json.h"
#include "support/nats_server.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each step is a linear congruential generator that wraps modulo 2^32, and the output takes the
// top byte because the low bits of such a generator repeat after a short period. The same size and
// seed give the same bytes, so what comes back can be compared with what was put.
std::string patternBytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t state = seed;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1664525u + 1013904223u;
    out[i] = static_cast<char>(state >> 24);
  }
  return out;
}

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Seconds, lowest seen so far; the huge start values make the first round replace them through
// std::min. The peer's `pull` keeps its start value and is never printed.
struct Best {
  double put = 1e9, get = 1e9, pull = 1e9;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace qv::jetstream;
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // Shifting by 20 multiplies by 1,048,576, so the default 100 becomes 104,857,600 bytes.
  const size_t size = mib << 20;
  auto server = qv::testing::NatsServer::start();
  ConnectOptions options;
  options.url = server->url();
  options.inbox_prefix = "_INBOX";
  auto t = Transport::connect(options);
  if (!t) {
    std::fprintf(stderr, "connect: %s\n", errorName(t.error()));
    return 1;
  }
  const std::string bytes = patternBytes(size, 5);

  Best ours;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    if (auto r = (*t)->objectPutBytes("bench_ours", "bench", bytes, 0); !r) {
      std::fprintf(stderr, "put: %s\n", errorName(r.error()));
      return 1;
    }
    ours.put = std::min(ours.put, seconds(start));
    start = Clock::now();
    auto got = (*t)->objectGetBytes("bench_ours", "bench");
    // The comparison comes before the clock is read, so its time is part of the get figure; the
    // pull below is timed the same way.
    if (!got || *got != bytes) {
      std::fprintf(stderr, "get: %s\n", got ? "bytes differ" : errorName(got.error()));
      return 1;
    }
    ours.get = std::min(ours.get, seconds(start));
    start = Clock::now();
    // Reads the object that this round's put stored, so the put has to come first.
    auto pull = ObjectPull::open(**t, "bench_ours", "bench");
    if (!pull) return 1;
    auto all = (*pull)->readAll();
    if (!all || *all != bytes) {
      std::fprintf(stderr, "pull: %s\n", all ? "bytes differ" : errorName(all.error()));
      return 1;
    }
    ours.pull = std::min(ours.pull, seconds(start));
  }

  Best peer;
  const char* dir = std::getenv("QV_PEER_DIR");
  const std::string script = std::string(dir ? dir : QV_PEER_DIR_DEFAULT) + "/object_peer.mjs";
  for (int round = 0; round < rounds; ++round) {
    std::string out;
    // The process as a whole is not timed: the peer reports its own durations, which keeps Node's
    // start-up out of the figures.
    int rc =
        qv::testing::runCommand({"node", script, "bench", server->url(), "bench_peer", std::to_string(size)}, &out);
    // Searching from the end skips anything printed before the result. The result must be a flat
    // object, since a nested one would move the match to its inner brace.
    size_t line = out.rfind('{');
    auto v = rc == 0 && line != std::string::npos ? qv::json::parse(out.substr(line)) : decltype(qv::json::parse("")){};
    if (!v || !v->find("put_ms")) {
      std::fprintf(stderr, "peer: %s\n", out.c_str());
      return 1;
    }
    // Accepts an integer or a float and answers seconds despite its name: 2500 becomes 2.5.
    auto ms = [&](const char* key) {
      const qv::json::Value* x = v->find(key);
      return (x->isInt() ? static_cast<double>(x->asInt()) : x->asFloat()) / 1000.0;
    };
    peer.put = std::min(peer.put, ms("put_ms"));
    peer.get = std::min(peer.get, ms("get_ms"));
  }

  const double m = static_cast<double>(mib);
  std::printf("object of %zu MiB, best of %d rounds (MiB/s)\n", mib, rounds);
  // Rates divide MiB by seconds and the ratio divides the peer's time by ours: 100 MiB in 0.5 s
  // against 1 s prints 200, 100 and 2.00.
  std::printf("  put          ours %8.1f   @nats-io/obj %8.1f   ratio %.2f\n", m / ours.put, m / peer.put,
              peer.put / ours.put);
  std::printf("  get (whole)  ours %8.1f   @nats-io/obj %8.1f   ratio %.2f\n", m / ours.get, m / peer.get,
              peer.get / ours.get);
  // The peer reports one get time, so the chunk pull is set against that same whole get.
  std::printf("  get (pull)   ours %8.1f   @nats-io/obj %8.1f   ratio %.2f\n", m / ours.pull, m / peer.get,
              peer.get / ours.pull);
  return 0;
}

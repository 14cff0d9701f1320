// Writes and polls while the server is away, driven through the exported
// qv_* functions as a host drives them: a synced client on SQLite follows one
// table of a deployment set up by tests/peer/deployment_peer.mjs on a
// nats-server started here; then the server is frozen (SIGSTOP) for the first
// half of the writes and killed for the second, with a qv_client_poll (wait
// 100 ms) after every 25 writes. Prints the time of each qv_client_mutate
// (p50, p99, the slowest) per phase and overall, the slowest poll, and the
// time to send the whole queue once the server is back.
//
//   offline_writes_bench [writes]   (default 500)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/json.h"
#include "todos_layout.h"
#include "qvcore.h"
#include "support/nats_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kPollWaitMs = 100;
constexpr int kWritesPerPoll = 25;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "offline_writes_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string take(char* text) {
  if (text == nullptr) fail("no reply");
  std::string out(text);
  qv_free(text);
  return out;
}

bool isError(const std::string& reply) {
  auto v = qv::json::parse(reply);
  return !v || !v->isObject() || v->find("error") != nullptr;
}

// The one-table deployment, set up by the JavaScript peer.
void setUp(const std::string& url, const qv::testing::TempDir& dir) {
  const std::string path = dir.file("layout.json");
  std::ofstream(path) << bench::kTodosLayout;
  const char* peer_dir = std::getenv("QV_PEER_DIR");
  const std::string script = std::string(peer_dir ? peer_dir : QV_PEER_DIR_DEFAULT) + "/deployment_peer.mjs";
  std::string out;
  if (qv::testing::runCommand({"node", script, "setup", url, path}, &out) != 0) fail("deployment: " + out);
}

struct Phase {
  const char* name;
  std::vector<double> writes_ms;
  double slowest_poll_ms = 0;
};

void print(const Phase& p) {
  std::printf("%-8s writes %4zu   p50 %8.3f ms   p99 %8.3f ms   slowest %8.1f ms   slowest poll %7.1f ms\n", p.name,
              p.writes_ms.size(), percentile(p.writes_ms, 0.5), percentile(p.writes_ms, 0.99),
              *std::max_element(p.writes_ms.begin(), p.writes_ms.end()), p.slowest_poll_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int writes = argc > 1 ? std::atoi(argv[1]) : 500;
  std::printf("load average at the start: %s\n", loadAverage().c_str());
  auto server = qv::testing::NatsServer::start();
  qv::testing::TempDir dir("qvofflinebench");
  setUp(server->url(), dir);
  const std::string options = R"({"natsUrl":")" + server->url() + R"(","principal":"bench","dbPath":")" +
                              dir.file("replica.db") + R"(","tables":["todos"]})";
  const uint64_t h = qv_client_connect(options.c_str());
  if (h == 0) fail(std::string("connect: ") + qv_last_error());
  if (isError(take(qv_client_sync(h)))) fail("sync");
  for (int i = 0; i < 3; ++i) take(qv_client_poll(h, 10));

  Phase frozen{"frozen", {}}, killed{"killed", {}};
  server->pause();
  for (int i = 0; i < writes; ++i) {
    Phase& phase = i < writes / 2 ? frozen : killed;
    if (i == writes / 2) server->kill();
    const std::string key = "{\"id\":" + std::to_string(i) + "}";
    const auto t0 = Clock::now();
    const std::string reply = take(qv_client_mutate(h, "todos", "insert", key.c_str(), R"({"title":"offline"})"));
    phase.writes_ms.push_back(ms(Clock::now() - t0));
    if (isError(reply)) fail("mutate: " + reply);
    if ((i + 1) % kWritesPerPoll == 0) {
      const auto p0 = Clock::now();
      take(qv_client_poll(h, kPollWaitMs));
      phase.slowest_poll_ms = std::max(phase.slowest_poll_ms, ms(Clock::now() - p0));
    }
  }

  server->restart();
  const auto back = Clock::now();
  std::string flushed;
  while (isError(flushed = take(qv_client_flush_outbox(h, 0)))) {
    if (Clock::now() - back > std::chrono::seconds(60)) fail("the queue was not sent after the restart");
  }
  const double resend_ms = ms(Clock::now() - back);
  const long long sent = qv::json::parse(flushed)->find("sent")->asInt();

  Phase all{"all", frozen.writes_ms};
  all.writes_ms.insert(all.writes_ms.end(), killed.writes_ms.begin(), killed.writes_ms.end());
  all.slowest_poll_ms = std::max(frozen.slowest_poll_ms, killed.slowest_poll_ms);
  print(frozen);
  print(killed);
  print(all);
  std::printf("%lld of %d queued writes sent by the first flush that reached the server, %.0f ms after the "
              "restart (reconnect included)\n",
              sent, writes, resend_ms);
  std::printf("load average at the end: %s\n", loadAverage().c_str());
  qv_client_close(h);
  return 0;
}

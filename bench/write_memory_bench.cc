// The memory and time of one host write against the size of its input: the
// host's values text parsed as qv_client_mutate parses it, then
// SyncClient::mutateAt (mutation envelope, before-image, local change and
// outbox row, and the flush that converts the queued payload to MessagePack
// and publishes it), on one nats-server started here with memory streams.
//
// Each case runs in its own forked process. Its heap peak is counted by the
// operator new/delete of this program (every C++ allocation of the library;
// SQLite's own page cache is malloc and not counted), measured from just
// before the parse to the end of the write, less what was live at its start;
// the process's peak resident size comes from wait4.
//
// "ratio" is the heap peak over the size of the values text; "parse peak" is
// what the parse of that text alone takes, the floor of any write of it.
//
//   write_memory_bench [--count N] [--rounds R]   (defaults 100000 elements, 3 rounds)
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "client/sync_client.h"
#include "forked.h"
#include "jetstream/stream.h"
#include "median.h"
#include "platform/json.h"
#include "qvcore.h"
#include "support/nats_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "todos_layout.h"

// ---- counting allocator ----

namespace {

std::atomic<size_t> live_bytes{0};
std::atomic<size_t> peak_bytes{0};

void* counted(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const size_t now = live_bytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  size_t peak = peak_bytes.load(std::memory_order_relaxed);
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  live_bytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }

namespace {

using Clock = std::chrono::steady_clock;
using namespace qv;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "write_memory_bench: %s\n", what);
  std::_Exit(1);
}

struct Case {
  const char* name;
  std::string values;  // the host's values text
  std::string row;     // the row's members after its key in the server's event of it
};

std::string emptyArrays(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += i == 0 ? "[]" : ",[]";
  return s + "]";
}

std::string arraysInColumn(size_t n) { return R"({"title":)" + emptyArrays(n) + "}"; }

std::string oneString(size_t bytes) { return R"({"title":")" + std::string(bytes, 'x') + "\"}"; }

struct Figures {
  double seconds = 0;
  size_t parse_peak = 0;  // the values text parsed alone, and freed
  size_t heap_peak = 0;   // the parse and the write; bytes above what was live before
  int64_t published = 0;  // messages the write added to MUTATIONS
};

// In the child: connect, make the table and streams, then time one write.
Figures runCase(const std::string& url, const std::string& db, const std::string& values_text) {
  client::Options o;
  o.url = url;
  o.principal = "alice";
  o.client_id = "bench";
  o.tables = {"todos"};
  o.db_path = db;
  auto made = client::SyncClient::init(o);
  if (!made) die("connect");
  client::SyncClient& c = **made;
  if (!c.st->execSimple("CREATE TABLE todos (id INTEGER PRIMARY KEY, title TEXT, v TEXT)")) die("table");
  client::TableState todos;
  todos.pk = {"id"};
  todos.cols = {"id", "title", "v"};
  todos.version_col = "v";
  c.states.put("todos", todos);
  for (auto [name, subject] : {std::pair{"MUTATIONS", "mutation.>"}, {"VERDICTS", "mutation_ack.>"}}) {
    jetstream::StreamConfig config;
    config.name = name;
    config.subjects = {subject};
    config.allow_direct = true;
    config.storage = jetstream::StorageType::memory;
    (void)c.t->js().addStream(config);
  }
  if (!c.ensureOutbox()) die("outbox");
  const json::Value key = *json::parse(R"({"id":1})");
  auto published = [&]() -> int64_t {
    auto info = c.t->js().getStreamInfo("MUTATIONS");
    return info ? static_cast<int64_t>(info->state.messages) : -1;
  };
  const int64_t before = published();

  Figures f;
  const size_t base = live_bytes.load();
  peak_bytes.store(base);
  (void)json::parse(values_text);
  f.parse_peak = peak_bytes.load() - base;
  peak_bytes.store(live_bytes.load());
  const auto t0 = Clock::now();
  {
    auto values = json::parse(values_text);
    if (!values) die("values");
    auto id = c.mutateAt("todos", "insert", key, &*values, std::nullopt);
    if (!id) die(id.error().name());
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.heap_peak = peak_bytes.load() - base;
  f.published = published() - before;
  return f;
}

struct CaseRun {
  Figures f;
  long maxrss_kb = 0;
};

// Runs `work` in a forked process; its figures and the process's peak
// resident size (wait4).
template <class F, class Work>
F inChild(Work&& work, long* maxrss_kb = nullptr) {
  auto f = bench::inChild<F>(std::forward<Work>(work), maxrss_kb);
  if (!f) die("case failed");
  return *f;
}

CaseRun forked(const std::string& url, const std::string& db, const std::string& values_text) {
  CaseRun r;
  r.f = inChild<Figures>([&] { return runCase(url, db, values_text); }, &r.maxrss_kb);
  return r;
}

// ---- the whole round through qv_* ----

struct RoundFigures {
  double mutate_call = 0;  // qv_client_mutate alone
  double to_outcome = 0;   // qv_client_mutate until a poll lists the write's outcome
  double to_echo = 0;      // the server's event of the row published until a poll applied it
  size_t heap_peak = 0;    // from before qv_client_mutate to the end of the round, above what was live
  size_t phase_peak[3] = {};  // the same for the mutate call, the settle and the echo alone
  long rss_kb = 0;            // resident size before qv_client_mutate
  long hwm_kb = 0;            // peak resident size from then on
  char outcome[32] = {};      // as listed
};

long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  }
  return 0;
}

std::string peerScript(const char* name) {
  const char* dir = std::getenv("QV_PEER_DIR");
  return std::string(dir != nullptr ? dir : QV_PEER_DIR_DEFAULT) + "/" + name;
}

void peer(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"node", peerScript("deployment_peer.mjs")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (qv::testing::runCommand(argv, &out) != 0) die(("deployment_peer: " + out).c_str());
}

std::string take(char* text) {
  if (text == nullptr) die("a NULL reply");
  std::string out(text);
  qv_free(text);
  return out;
}

// The one-table deployment, set up by the JavaScript peer.
void setUpDeployment(const std::string& url, const qv::testing::TempDir& dir) {
  qv::testing::writeFile(dir.file("layout.json"), bench::kTodosLayout);
  peer({"setup", url, dir.file("layout.json")});
}

// Polls (flushing now and then, as a host does) until `done` holds for a
// reply; false after a minute.
template <class Done>
bool pollUntil(uint64_t h, Done&& done) {
  const auto end = Clock::now() + std::chrono::seconds(60);
  for (int round = 0; Clock::now() < end; ++round) {
    if (round % 5 == 4) take(qv_client_flush_outbox(h, 0));
    auto reply = json::parse(take(qv_client_poll(h, 50)));
    if (!reply || !reply->isObject() || reply->find("error") != nullptr) die("poll");
    if (done(*reply)) return true;
  }
  return false;
}

struct Round {
  std::string url;
  std::string db;
  int id = 0;             // the row's key
  std::string values;     // the host's values text
  std::string echo_file;  // the server's event of the row, published once the write is accepted; empty: none
  std::string record;     // the peer's record of what it published
};

// In the child: a host's client of the deployment writes the values under
// key `id` of todos and polls until the outcome is listed; for an accepted
// write the server's event of the row then comes back and is applied.
RoundFigures runRound(const Round& r) {
  const std::string options =
      R"({"natsUrl":")" + r.url + R"(","principal":"bench","dbPath":")" + r.db + R"(","tables":["todos"]})";
  const uint64_t h = qv_client_connect(options.c_str());
  if (h == 0) die("connect");
  take(qv_client_sync(h));
  for (int i = 0; i < 3; ++i) take(qv_client_poll(h, 10));
  const std::string key = "{\"id\":" + std::to_string(r.id) + "}";

  RoundFigures f;
  f.rss_kb = statusKb("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the resident size now
  const size_t base = live_bytes.load();
  size_t overall = base;
  auto phase = [&](int i) {
    const size_t peak = peak_bytes.load();
    f.phase_peak[i] = peak - std::min(peak, base);
    overall = std::max(overall, peak);
    peak_bytes.store(live_bytes.load());
  };
  peak_bytes.store(base);
  const auto t0 = Clock::now();
  const std::string reply = take(qv_client_mutate(h, "todos", "insert", key.c_str(), r.values.c_str()));
  f.mutate_call = std::chrono::duration<double>(Clock::now() - t0).count();
  phase(0);
  auto parsed = json::parse(reply);
  const json::Value* id = parsed && parsed->isObject() ? parsed->find("msgId") : nullptr;
  if (id == nullptr || !id->isString()) die(("mutate: " + reply).c_str());
  std::string outcome;
  const bool listed = pollUntil(h, [&](const json::Value& p) {
    for (const json::Value& o : p.find("outcomes")->asArray()) {
      if (o.find("msgId")->asString() == id->asString()) outcome = o.find("outcome")->asString();
    }
    return !outcome.empty() && p.find("pending")->asInt() == 0;
  });
  if (!listed) die("no outcome listed");
  f.to_outcome = std::chrono::duration<double>(Clock::now() - t0).count();
  phase(1);
  if (!r.echo_file.empty()) {
    peer({"publish", r.url, r.record, r.echo_file});
    const auto t1 = Clock::now();
    if (!pollUntil(h, [](const json::Value& p) { return p.find("applied")->asInt() > 0; })) die("echo not applied");
    f.to_echo = std::chrono::duration<double>(Clock::now() - t1).count();
  }
  phase(2);
  f.heap_peak = overall - base;
  f.hwm_kb = statusKb("VmHWM:");
  std::snprintf(f.outcome, sizeof f.outcome, "%s", outcome.c_str());
  qv_client_close(h);
  return f;
}

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  size_t count = 100000;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--count") == 0) count = static_cast<size_t>(std::atoll(argv[i + 1]));
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  double load[1] = {0};
  getloadavg(load, 1);
  auto server = qv::testing::NatsServer::start();
  qv::testing::TempDir dir("qvwritemem");
  const Case cases[] = {
      {"empty arrays", emptyArrays(count), ""},
      {"in a column", arraysInColumn(count), R"(,"title":)" + emptyArrays(count)},
      {"one string", oneString(3 * count), R"(,"title":")" + std::string(3 * count, 'x') + "\""},
  };
  std::printf("one write of each values text (%zu elements), median time of %d rounds, load average %.2f at start\n",
              count, rounds, load[0]);
  std::printf("%-13s %9s %9s %11s %11s %7s %10s %5s\n", "case", "input", "time", "parse peak", "heap peak", "ratio",
              "peak RSS", "sent");
  int n = 0;
  for (const Case& k : cases) {
    std::vector<double> times;
    CaseRun r;
    for (int round = 0; round < rounds; ++round) {
      r = forked(server->url(), dir.file("replica" + std::to_string(n++) + ".db"), k.values);
      times.push_back(r.f.seconds);
    }
    const double input = static_cast<double>(k.values.size());
    std::printf("%-13s %5.0f KiB %7.3f s %7.1f MiB %7.1f MiB %6.1fx %6.1f MiB %5lld\n", k.name, input / 1024.0,
                bench::median(times), mib(static_cast<double>(r.f.parse_peak)), mib(static_cast<double>(r.f.heap_peak)),
                static_cast<double>(r.f.heap_peak) / input, static_cast<double>(r.maxrss_kb) / 1024.0,
                static_cast<long long>(r.f.published));
  }

  // The whole round through qv_*, against a deployment with the JavaScript
  // mutation processor answering: accepted (and the row's event coming back)
  // or rejected (and the local change reverted).
  auto deployment_server = qv::testing::NatsServer::start();
  setUpDeployment(deployment_server->url(), dir);
  const std::string state = dir.file("processor");
  std::filesystem::create_directories(state);
  auto processor = qv::testing::ChildProcess::spawn(
      {"node", peerScript("mutation_processor.mjs"), "serve", deployment_server->url(), state});
  for (int i = 0; i < 600 && !std::filesystem::exists(state + "/ready"); ++i) usleep(50000);
  if (!std::filesystem::exists(state + "/ready")) die("the mutation processor did not start");
  std::printf("\nthe whole round through qv_*: mutate, polls until the outcome is listed, the row's event applied\n");
  std::printf("%-13s %-9s %9s %8s %8s %8s %10s %7s %11s %7s  %s\n", "case", "verdict", "input", "mutate", "outcome",
              "echo", "heap peak", "ratio", "RSS growth", "ratio", "peaks: mutate, settle, echo");
  int id = 0, echoes = 0;
  for (const Case& k : cases) {
    for (const bool accepted : {true, false}) {
      qv::testing::writeFile(state + "/policy.json",
                             accepted ? "{}" : R"({"rules":[{"verdict":{"status":"rejected","detail":"refused"}}]})");
      std::vector<double> mutate_times, outcome_times, echo_times;
      RoundFigures f;
      for (int round = 0; round < rounds; ++round) {
        Round r{deployment_server->url(), dir.file("round" + std::to_string(n++) + ".db"), ++id, k.values, "",
                dir.file("record.jsonl")};
        // Each client starts after the events of the rounds before: applied
        // at its connect, they would leave its heap grown before the write.
        peer({"kv-put", r.url, "generations", "_default.todos",
              R"({"gen":1,"cdc_stream":"CDC_PUBLIC","cutoff_seq":)" + std::to_string(echoes) + "}"});
        if (accepted) {
          ++echoes;
          r.echo_file = dir.file("echo.json");
          qv::testing::writeFile(r.echo_file, R"([{"subject":"cdc.todos.row","events":{"table":"todos",)"
                                              R"("operation":"INSERT","data":{"id":)" +
                                                  std::to_string(r.id) + k.row + "}}}]");
        }
        f = inChild<RoundFigures>([&] { return runRound(r); });
        mutate_times.push_back(f.mutate_call);
        outcome_times.push_back(f.to_outcome);
        echo_times.push_back(f.to_echo);
      }
      const double input = static_cast<double>(k.values.size());
      const double growth = static_cast<double>(f.hwm_kb - f.rss_kb) * 1024.0;
      char echo[16] = "       -";
      if (accepted) std::snprintf(echo, sizeof echo, "%6.3f s", bench::median(echo_times));
      std::printf("%-13s %-9s %5.0f KiB %6.3f s %6.3f s %8s %6.1f MiB %6.1fx %7.1f MiB %6.1fx  %.1f, %.1f, %.1f MiB\n",
                  k.name, f.outcome, input / 1024.0, bench::median(mutate_times), bench::median(outcome_times), echo,
                  mib(static_cast<double>(f.heap_peak)),
                  static_cast<double>(f.heap_peak) / input, mib(growth), growth / input,
                  mib(static_cast<double>(f.phase_peak[0])), mib(static_cast<double>(f.phase_peak[1])),
                  mib(static_cast<double>(f.phase_peak[2])));
    }
  }
  processor.stop();
  return 0;
}

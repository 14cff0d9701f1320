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
#include <new>
#include <string>
#include <vector>

#include "client/sync_client.h"
#include "jetstream/stream.h"
#include "median.h"
#include "platform/json.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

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

CaseRun forked(const std::string& url, const std::string& db, const std::string& values_text) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const Figures f = runCase(url, db, values_text);
    (void)!write(fds[1], &f, sizeof f);
    std::_Exit(0);
  }
  close(fds[1]);
  CaseRun r;
  const bool got = read(fds[0], &r.f, sizeof r.f) == sizeof r.f;
  close(fds[0]);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("case failed");
  r.maxrss_kb = usage.ru_maxrss;
  return r;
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
      {"empty arrays", emptyArrays(count)},
      {"in a column", arraysInColumn(count)},
      {"one string", oneString(3 * count)},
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
  return 0;
}

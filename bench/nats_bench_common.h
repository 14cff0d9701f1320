// Shared by the two NATS client benchmark programs (ours and the reference C
// client): the command line, timing, percentiles and the result lines that
// scripts/bench.sh collects. Each program runs one case per process, so the
// peak resident size it reports is that client's alone.
//
//   <program> --url URL --case pub|deliver|reqrep|jspub|fetch|inbox|kvget
//             [--count N] [--size BYTES] [--threads T] [--batch B]
//             [--max-bytes M] [--streams S]
//
// fetch: one pull consumer fetching batches of B (with M as each request's
// max_bytes when given). inbox: S streams and a pull consumer on each,
// fetched together in rounds of B per consumer (ours: one shared pull inbox
// and one wait per round; the C client, which has no shared inbox: one fetch
// per consumer in turn); N counts the messages of all streams.
//
// Result lines: "RESULT <case> <side> <metric> <value> <peak_rss_kb>", where a
// metric ending in _us is a latency (lower is better) and msgs_per_s a
// throughput (higher is better). Failures go to standard error with exit 1.
#pragma once
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

struct Args {
  std::string url;
  std::string kase;
  size_t count = 0;  // 0: the case's default
  size_t size = 128;
  size_t threads = 1;
  size_t batch = 500;
  size_t max_bytes = 0;  // 0: not sent
  size_t streams = 1;
};

[[noreturn]] inline void fail(const char* side, const std::string& what) {
  std::fprintf(stderr, "nats bench (%s): %s\n", side, what.c_str());
  std::exit(1);
}

inline Args parseArgs(int argc, char** argv, const char* side) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--url")
      a.url = v;
    else if (k == "--case")
      a.kase = v;
    else if (k == "--count")
      a.count = std::strtoull(v, nullptr, 10);
    else if (k == "--size")
      a.size = std::strtoull(v, nullptr, 10);
    else if (k == "--threads")
      a.threads = std::max<size_t>(1, std::strtoull(v, nullptr, 10));
    else if (k == "--batch")
      a.batch = std::max<size_t>(1, std::strtoull(v, nullptr, 10));
    else if (k == "--max-bytes")
      a.max_bytes = std::strtoull(v, nullptr, 10);
    else if (k == "--streams")
      a.streams = std::max<size_t>(1, std::strtoull(v, nullptr, 10));
    else
      fail(side, "unknown argument " + k);
  }
  if (a.url.empty() || a.kase.empty()) fail(side, "--url and --case are required");
  return a;
}

inline size_t defaultCount(const Args& a) {
  if (a.count) return a.count;
  if (a.kase == "pub") return a.size >= 4096 ? 500000 : 2000000;
  if (a.kase == "deliver" || a.kase == "fetch" || a.kase == "inbox") return 1000000;
  if (a.kase == "reqrep") return 40000;
  if (a.kase == "jspub") return 20000;
  return 40000;  // kvget
}

// Names stream, bucket and subjects apart per process, so runs never meet.
inline std::string uniqueTag() { return std::to_string(::getpid()); }

inline long peakRssKb() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

inline std::string caseLabel(const Args& a) {
  if (a.kase == "pub") return "pub_" + std::to_string(a.size) + "_t" + std::to_string(a.threads);
  if (a.kase == "reqrep") return "reqrep_t" + std::to_string(a.threads);
  if (a.kase == "fetch" || a.kase == "inbox") {
    // The first fetch row (batches of 500, no byte limit) keeps its old name.
    if (a.kase == "fetch" && a.batch == 500 && a.max_bytes == 0) return "fetch";
    std::string label = a.kase + "_b" + std::to_string(a.batch);
    if (a.streams > 1) label += "_s" + std::to_string(a.streams);
    if (a.max_bytes) label += "_mb" + std::to_string(a.max_bytes >> 10) + "k";
    return label;
  }
  return a.kase;
}

inline void report(const Args& a, const char* side, const char* metric, double value) {
  std::printf("RESULT %s %s %s %.3f %ld\n", caseLabel(a).c_str(), side, metric, value, peakRssKb());
  std::fflush(stdout);
}

inline void reportRate(const Args& a, const char* side, size_t msgs, Clock::duration took) {
  double s = std::chrono::duration<double>(took).count();
  report(a, side, "msgs_per_s", s > 0 ? static_cast<double>(msgs) / s : 0.0);
}

// p50 and p99 of latencies in nanoseconds, reported in microseconds.
inline void reportLatency(const Args& a, const char* side, std::vector<int64_t>& ns) {
  if (ns.empty()) fail(side, "no latencies collected");
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) {
    return static_cast<double>(ns[static_cast<size_t>(q * static_cast<double>(ns.size() - 1))]);
  };
  report(a, side, "p50_us", at(0.50) / 1000.0);
  report(a, side, "p99_us", at(0.99) / 1000.0);
}

inline std::string payload(size_t n) {
  std::string s(n, 'x');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Runs fn(thread_index, first, end) on `threads` threads over [0, total).
template <class Fn>
void splitAcross(size_t threads, size_t total, Fn fn) {
  std::vector<std::thread> ts;
  for (size_t t = 0; t < threads; ++t) {
    size_t first = total * t / threads, end = total * (t + 1) / threads;
    ts.emplace_back([&fn, t, first, end] { fn(t, first, end); });
  }
  for (auto& th : ts) th.join();
}

// The publisher of the delivery case keeps at most this many messages in
// flight, so neither server nor subscriber ever drops one.
constexpr size_t kDeliverWindow = 20000;

inline void waitForWindow(size_t published, const std::atomic<size_t>& received) {
  while (published - received.load(std::memory_order_acquire) > kDeliverWindow) {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

}  // namespace bench

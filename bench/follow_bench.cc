// What a host pays in CPU to keep a replica that follows a stream, on each
// engine, driven only through the exported qv_* functions. For each engine,
// in a forked process of its own, against a nats-server of its own and the
// one-table deployment of todos_layout.h set up by the JavaScript peer (its
// mutation processor answers every write and echoes it as a change event):
//
//   idle     qv_client_poll(h, 200) back to back on a quiet stream;
//   follow   the peer publishes N events (one row each, inserts of new keys
//            and then updates) at R a second while the host writes a new
//            row every 500 ms; the host polls (wait 200 ms) until every
//            event and every write's echo is applied and every verdict
//            settled.
//
// Printed per engine: CPU seconds of the host process (getrusage, all its
// threads) per idle minute and per 1,000 applied events, statements per idle
// poll and per applied event (the storage layer's count), and for
// PostgreSQL the CPU of its server processes beside it; then each engine's
// ratio to SQLite.
//
//   follow_bench [--engine sqlite|postgres|duckdb] [--idle-seconds S]
//                [--events N] [--rate R] [--rounds K]
//                defaults: all three engines, 60 s, 3000 events, 48 a second, 1 round
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "forked.h"
#include "median.h"
#include "platform/json.h"
#include "qvcore.h"
#include "storage/storage.h"
#include "support/nats_server.h"
#include "support/postgres.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "todos_layout.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace json = qv::json;

constexpr uint64_t kPollWaitMs = 200;
constexpr auto kWriteEvery = std::chrono::milliseconds(500);
constexpr int64_t kHostKeys = 1'000'000;  // host writes use keys from here on
constexpr int64_t kPeerKeys = 1000;       // the peer's events cycle over this many keys

struct Config {
  std::vector<std::string> engines = {"sqlite", "postgres", "duckdb"};
  double idle_seconds = 60;
  int events = 3000;
  double rate = 48;
  int rounds = 1;
  std::string pg_url;
  pid_t pg_pid = 0;
};

// One engine's figures from one round; trivially copyable, for the pipe.
struct Figures {
  bool ok = false;
  double idle_cpu = 0;  // host CPU seconds over the idle phase
  double idle_seconds = 0;
  uint64_t idle_polls = 0;
  uint64_t idle_statements = 0;
  double follow_cpu = 0;
  uint64_t applied = 0;
  uint64_t follow_statements = 0;
  uint64_t writes = 0;
  double follow_seconds = 0;
  double pg_idle_cpu = -1;  // PostgreSQL's server processes; -1: not measured
  double pg_follow_cpu = -1;
  char why[160] = {};
};

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string peerScript(const char* name) {
  const char* dir = std::getenv("QV_PEER_DIR");
  return std::string(dir != nullptr ? dir : QV_PEER_DIR_DEFAULT) + "/" + name;
}

double processCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Fields of /proc/<pid>/stat after the command name: [0] is the state.
std::vector<std::string> statFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// CPU seconds of the PostgreSQL server: the postmaster, its children that
// ended (reaped by it), and its children alive now.
double postgresCpu(pid_t postmaster) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  // After the state: ppid [1], utime [11], stime [12], cutime [13], cstime [14].
  auto cpu = [&](const std::vector<std::string>& f, bool with_children) {
    if (f.size() < 15) return 0.0;
    double t = std::stod(f[11]) + std::stod(f[12]);
    if (with_children) t += std::stod(f[13]) + std::stod(f[14]);
    return t / tick;
  };
  double total = cpu(statFields(postmaster), true);
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return total;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const std::vector<std::string> f = statFields(pid);
    if (f.size() >= 15 && std::atoi(f[1].c_str()) == postmaster) total += cpu(f, false);
  }
  closedir(proc);
  return total;
}

class CaseFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string take(char* text) {
  if (text == nullptr) throw CaseFailed("a NULL reply");
  std::string out(text);
  qv_free(text);
  return out;
}

json::Value reply(char* text) {
  const std::string body = take(text);
  auto v = json::parse(body);
  if (!v || !v->isObject() || v->find("error") != nullptr) throw CaseFailed(body.substr(0, 150));
  return std::move(*v);
}

int64_t member(const json::Value& v, const char* name) {
  const json::Value* m = v.find(name);
  return m != nullptr && m->isInt() ? m->asInt() : 0;
}

// The peer's events: inserts of kPeerKeys keys, then updates of them.
std::string eventsJson(int events) {
  std::string out = "[";
  for (int i = 0; i < events; ++i) {
    const bool insert = i < kPeerKeys;
    const int64_t id = 1 + i % kPeerKeys;
    if (i > 0) out += ",";
    out += R"({"subject":"cdc.todos.)";
    out += insert ? "insert" : "update";
    out += R"(","events":{"table":"todos","operation":")";
    out += insert ? "INSERT" : "UPDATE";
    out += R"(","data":{"id":)" + std::to_string(id) + R"(,"title":"event )" + std::to_string(i) + R"("},"lsn":)" +
           std::to_string(100000 + i) + "}}";
  }
  return out + "]";
}

void runPeer(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"node", peerScript("deployment_peer.mjs")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (qv::testing::runCommand(argv, &out) != 0) throw CaseFailed("deployment_peer: " + out.substr(0, 120));
}

std::string optionsFor(const std::string& engine, const std::string& url, const qv::testing::TempDir& dir,
                       const std::string& pg_url) {
  std::string o = R"({"natsUrl":")" + url + R"(","principal":"bench","tables":["todos"],"dbPath":")" +
                  dir.file(engine == "duckdb" ? "replica.duckdb" : "replica.db") + "\"";
  if (engine == "duckdb") o += R"(,"engine":"duckdb")";
  if (engine == "postgres") o += R"(,"dbUrl":")" + pg_url + "\"";
  return o + "}";
}

struct Host {
  uint64_t h = 0;
  ~Host() {
    if (h != 0) qv_client_close(h);
  }
};

Figures runCase(const Config& cfg, const std::string& engine, const std::string& pg_url) {
  Figures f;
  auto server = qv::testing::NatsServer::start();
  qv::testing::TempDir dir("qvfollowbench");
  qv::testing::writeFile(dir.file("layout.json"), bench::kTodosLayout);
  runPeer({"setup", server->url(), dir.file("layout.json")});
  const std::string state = dir.file("processor");
  std::filesystem::create_directories(state);
  qv::testing::writeFile(state + "/policy.json", R"({"rules":[{"verdict":{"status":"accepted"},"echo":true}]})");
  qv::testing::SpawnOptions quiet;
  quiet.stdout_path = dir.file("processor.log");
  quiet.stderr_path = dir.file("processor.log");
  auto processor = qv::testing::ChildProcess::spawn(
      {"node", peerScript("mutation_processor.mjs"), "serve", server->url(), state}, quiet);
  for (int i = 0; i < 600 && !std::filesystem::exists(state + "/ready"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  qv::testing::writeFile(dir.file("events.json"), eventsJson(cfg.events));

  Host host;
  host.h = qv_client_connect(optionsFor(engine, server->url(), dir, pg_url).c_str());
  if (host.h == 0) throw CaseFailed(std::string("connect: ") + qv_last_error());
  reply(qv_client_sync(host.h));
  // The tails open and settle before anything is measured.
  for (int i = 0; i < 5; ++i) reply(qv_client_poll(host.h, 100));

  // Idle.
  double cpu0 = processCpu();
  double pg0 = cfg.pg_pid > 0 && engine == "postgres" ? postgresCpu(cfg.pg_pid) : 0;
  uint64_t sql0 = qv::storage::statementsRun();
  auto t0 = Clock::now();
  const auto idle_end = t0 + std::chrono::duration<double>(cfg.idle_seconds);
  while (Clock::now() < idle_end) {
    reply(qv_client_poll(host.h, kPollWaitMs));
    ++f.idle_polls;
  }
  f.idle_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.idle_cpu = processCpu() - cpu0;
  f.idle_statements = qv::storage::statementsRun() - sql0;
  if (engine == "postgres" && cfg.pg_pid > 0) f.pg_idle_cpu = postgresCpu(cfg.pg_pid) - pg0;

  // Following.
  cpu0 = processCpu();
  pg0 = cfg.pg_pid > 0 && engine == "postgres" ? postgresCpu(cfg.pg_pid) : 0;
  sql0 = qv::storage::statementsRun();
  t0 = Clock::now();
  qv::testing::SpawnOptions publisher_out;
  publisher_out.stdout_path = dir.file("publisher.log");
  publisher_out.stderr_path = dir.file("publisher.log");
  auto publisher =
      qv::testing::ChildProcess::spawn({"node", peerScript("deployment_peer.mjs"), "publish", server->url(),
                                        dir.file("record.jsonl"), dir.file("events.json"), std::to_string(cfg.rate)},
                                       publisher_out);
  bool publishing = true;
  uint64_t settled = 0;
  auto next_write = Clock::now() + kWriteEvery;
  const auto deadline = Clock::now() + std::chrono::duration<double>(cfg.events / cfg.rate + 120);
  for (;;) {
    if (Clock::now() > deadline) throw CaseFailed("the events were not all applied in time");
    if (publishing && Clock::now() >= next_write) {
      const std::string key = R"({"id":)" + std::to_string(kHostKeys + static_cast<int64_t>(f.writes)) + "}";
      reply(qv_client_mutate(host.h, "todos", "insert", key.c_str(), R"({"title":"host"})"));
      ++f.writes;
      next_write += kWriteEvery;
    }
    const json::Value polled = reply(qv_client_poll(host.h, kPollWaitMs));
    f.applied += static_cast<uint64_t>(member(polled, "applied"));
    settled += static_cast<uint64_t>(member(polled, "settled"));
    if (publishing && publisher.wait(std::chrono::milliseconds(0))) publishing = false;
    if (!publishing && f.applied >= static_cast<uint64_t>(cfg.events) + f.writes && settled >= f.writes) break;
  }
  f.follow_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.follow_cpu = processCpu() - cpu0;
  f.follow_statements = qv::storage::statementsRun() - sql0;
  if (engine == "postgres" && cfg.pg_pid > 0) f.pg_follow_cpu = postgresCpu(cfg.pg_pid) - pg0;
  f.ok = true;
  processor.stop();
  return f;
}

Figures inChild(const Config& cfg, const std::string& engine, const std::string& pg_url) {
  auto answer = bench::inChild<Figures>([&] {
    try {
      return runCase(cfg, engine, pg_url);
    } catch (const std::exception& e) {
      Figures f;
      std::snprintf(f.why, sizeof f.why, "%s", e.what());
      return f;
    }
  });
  if (!answer) {
    Figures f;
    std::snprintf(f.why, sizeof f.why, "the case's process did not answer");
    return f;
  }
  return *answer;
}

struct Summary {
  std::string engine;
  std::vector<double> idle_per_min, follow_per_k, idle_sql_per_poll, follow_sql_per_event, pg_idle_per_min,
      pg_follow_per_k;
};

void printRound(const std::string& engine, const Figures& f) {
  if (!f.ok) {
    std::fprintf(stderr, "%-9s failed: %s\n", engine.c_str(), f.why);
    return;
  }
  std::fprintf(stderr,
               "%-9s idle %.1f s, %llu polls, %.3f CPU-s, %llu statements; follow %.1f s, %llu events (%llu writes), "
               "%.3f CPU-s, %llu statements",
               engine.c_str(), f.idle_seconds, static_cast<unsigned long long>(f.idle_polls), f.idle_cpu,
               static_cast<unsigned long long>(f.idle_statements), f.follow_seconds,
               static_cast<unsigned long long>(f.applied), static_cast<unsigned long long>(f.writes), f.follow_cpu,
               static_cast<unsigned long long>(f.follow_statements));
  if (f.pg_idle_cpu >= 0) std::fprintf(stderr, "; server %.3f + %.3f CPU-s", f.pg_idle_cpu, f.pg_follow_cpu);
  std::fprintf(stderr, "\n");
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  bool engines_named = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--engine") {
      if (!engines_named) cfg.engines.clear();
      engines_named = true;
      cfg.engines.push_back(argv[i + 1]);
    } else if (flag == "--idle-seconds") {
      cfg.idle_seconds = std::atof(argv[i + 1]);
    } else if (flag == "--events") {
      cfg.events = std::atoi(argv[i + 1]);
    } else if (flag == "--rate") {
      cfg.rate = std::atof(argv[i + 1]);
    } else if (flag == "--rounds") {
      cfg.rounds = std::max(1, std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "follow_bench: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (std::getenv("QV_DUCKDB_LIB") == nullptr) ::setenv("QV_DUCKDB_LIB", QV_DUCKDB_DEFAULT_LIB, 1);
  std::printf("load average at the start: %s\n", loadAverage().c_str());
  std::fflush(stdout);

  std::unique_ptr<qv::testing::PostgresCluster> cluster;
  const bool with_pg = std::find(cfg.engines.begin(), cfg.engines.end(), "postgres") != cfg.engines.end();
  if (const char* url = std::getenv("QV_BENCH_PG_URL"); url != nullptr) {
    cfg.pg_url = url;
  } else if (with_pg) {
    cluster = qv::testing::PostgresCluster::start();
    cfg.pg_pid = cluster->postmasterPid();
  }

  std::vector<Summary> summary;
  for (const std::string& engine : cfg.engines) summary.push_back(Summary{engine, {}, {}, {}, {}, {}, {}});
  for (int round = 0; round < cfg.rounds; ++round) {
    for (size_t e = 0; e < cfg.engines.size(); ++e) {
      const std::string& engine = cfg.engines[e];
      std::string pg_url = cfg.pg_url;
      if (engine == "postgres" && cluster) {
        // A database of its own for every round: a replica of an earlier
        // deployment would be one the client heals first.
        const std::string db = "follow" + std::to_string(round);
        cluster->psql("CREATE DATABASE " + db);
        pg_url = cluster->conninfo(db);
      }
      const Figures f = inChild(cfg, engine, pg_url);
      printRound(engine, f);
      if (!f.ok) continue;
      Summary& s = summary[e];
      s.idle_per_min.push_back(f.idle_cpu * 60 / f.idle_seconds);
      s.follow_per_k.push_back(f.follow_cpu * 1000 / static_cast<double>(std::max<uint64_t>(f.applied, 1)));
      s.idle_sql_per_poll.push_back(static_cast<double>(f.idle_statements) /
                                    static_cast<double>(std::max<uint64_t>(f.idle_polls, 1)));
      s.follow_sql_per_event.push_back(static_cast<double>(f.follow_statements) /
                                       static_cast<double>(std::max<uint64_t>(f.applied, 1)));
      if (f.pg_idle_cpu >= 0) {
        s.pg_idle_per_min.push_back(f.pg_idle_cpu * 60 / f.idle_seconds);
        s.pg_follow_per_k.push_back(f.pg_follow_cpu * 1000 / static_cast<double>(std::max<uint64_t>(f.applied, 1)));
      }
    }
  }

  std::printf("%-9s %16s %17s %15s %16s %12s %12s\n", "engine", "CPU-s/idle min", "CPU-s/1000 events", "SQL/idle poll",
              "SQL/event", "idle ratio", "event ratio");
  double sqlite_idle = 0, sqlite_follow = 0;
  for (const Summary& s : summary) {
    if (s.engine == "sqlite" && !s.idle_per_min.empty()) {
      sqlite_idle = bench::median(s.idle_per_min);
      sqlite_follow = bench::median(s.follow_per_k);
    }
  }
  for (const Summary& s : summary) {
    if (s.idle_per_min.empty()) continue;
    const double idle = bench::median(s.idle_per_min);
    const double follow = bench::median(s.follow_per_k);
    char idle_ratio[16] = "-", follow_ratio[16] = "-";
    if (sqlite_idle > 0) std::snprintf(idle_ratio, sizeof idle_ratio, "%.2f", idle / sqlite_idle);
    if (sqlite_follow > 0) std::snprintf(follow_ratio, sizeof follow_ratio, "%.2f", follow / sqlite_follow);
    std::printf("%-9s %16.3f %17.3f %15.2f %16.2f %12s %12s\n", s.engine.c_str(), idle, follow,
                bench::median(s.idle_sql_per_poll), bench::median(s.follow_sql_per_event), idle_ratio, follow_ratio);
    if (!s.pg_idle_per_min.empty()) {
      std::printf("%-9s %16.3f %17.3f   (its server processes)\n", "  server", bench::median(s.pg_idle_per_min),
                  bench::median(s.pg_follow_per_k));
    }
  }
  std::printf(
      "(median of %d round(s); ratios to SQLite in the same run; idle %.0f s at qv_client_poll(h, %llu), "
      "%d events at %.0f a second with a host write every %lld ms)\n",
      cfg.rounds, cfg.idle_seconds, static_cast<unsigned long long>(kPollWaitMs), cfg.events, cfg.rate,
      static_cast<long long>(kWriteEvery.count()));
  std::printf("load average at the end: %s\n", loadAverage().c_str());
  return 0;
}

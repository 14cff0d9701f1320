// The memory of qv_client_query beside the size of its reply: one call that
// answers every row of a table (an integer key, a text, a real), on each
// engine. Each case runs in a forked process of its own: it connects through
// qv_client_connect (a nats-server started here), notes its resident size,
// resets the peak (/proc/self/clear_refs), runs the query, frees the reply and
// reads the peak back. The growth is that peak less the resident size before
// the call; the ratio is growth over the reply's size.
//
//   query_bench [--rows N] [--engine sqlite|postgres|duckdb]   (default 1,000,000 rows, all three)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "forked.h"
#include "qvcore.h"
#include "storage/storage.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"
#ifdef QV_BENCH_PG_FIXTURE
#include "support/postgres.h"
#endif

namespace {

using namespace qv;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "query_bench: %s\n", what.c_str());
  std::_Exit(1);
}

struct Setup {
  int64_t rows = 1000000;
  std::string nats_url;
  std::string pg_url;
  qv::testing::TempDir dir{"qvquerybench"};
};

std::string dbFile(const Setup& s, const std::string& engine) {
  return s.dir.file(engine == "duckdb" ? "big.duckdb" : "big.db");
}

// The statements that make the table on each engine.
std::vector<std::string> fillSql(const std::string& engine, int64_t rows) {
  const std::string n = std::to_string(rows);
  if (engine == "sqlite") {
    return {"CREATE TABLE big (id INTEGER PRIMARY KEY, title TEXT, score REAL)",
            "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + n +
                ") INSERT INTO big SELECT i, 'item-' || i, i / 4.0 FROM s"};
  }
  if (engine == "postgres") {
    return {"CREATE TABLE big (id BIGINT PRIMARY KEY, title TEXT, score DOUBLE PRECISION)",
            "INSERT INTO big SELECT i, 'item-' || i, i / 4.0 FROM generate_series(1, " + n + ") AS i"};
  }
  return {"CREATE TABLE big (id BIGINT PRIMARY KEY, title TEXT, score DOUBLE)",
          "INSERT INTO big SELECT i, 'item-' || i, i / 4.0 FROM range(1, " + n + " + 1) t(i)"};
}

void fill(const Setup& s, const std::string& engine) {
  const std::string path = dbFile(s, engine);
  storage::Storage::Opened st = engine == "postgres" ? storage::Storage::openPostgres(s.pg_url.c_str(), false)
                                : engine == "duckdb"   ? storage::Storage::openDuckdb(path.c_str())
                                                       : storage::Storage::open(path.c_str());
  if (!st) die("open " + engine);
  for (const std::string& sql : fillSql(engine, s.rows)) {
    if (!(*st)->execSimple(sql)) die(engine + ": " + std::string((*st)->errMsg()));
  }
}

long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

struct Outcome {
  double seconds = 0;
  double reply_bytes = 0;
  double growth_bytes = 0;
};

Outcome queryCase(const Setup& s, const std::string& engine) {
  std::string opts = "{\"natsUrl\":\"" + s.nats_url + "\",\"principal\":\"bench\",\"dbPath\":\"" + dbFile(s, engine) + "\"";
  if (engine == "duckdb") opts += ",\"engine\":\"duckdb\"";
  if (engine == "postgres") opts += ",\"dbUrl\":\"" + s.pg_url + "\"";
  opts += "}";
  const uint64_t h = qv_client_connect(opts.c_str());
  if (h == 0) die(std::string("connect: ") + qv_last_error());
  qv_free(qv_client_query(h, "SELECT id, title, score FROM big WHERE id = 1", nullptr));  // warm
  const long rss_kb = statusKb("VmRSS:");
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";  // the peak starts again from the resident size now
  }
  const auto t0 = std::chrono::steady_clock::now();
  char* reply = qv_client_query(h, "SELECT id, title, score FROM big", nullptr);
  const auto t1 = std::chrono::steady_clock::now();
  if (reply == nullptr || std::strncmp(reply, "{\"columns\"", 10) != 0) die("query: " + std::string(reply ? reply : "NULL"));
  Outcome out;
  out.reply_bytes = static_cast<double>(std::strlen(reply));
  qv_free(reply);
  out.growth_bytes = static_cast<double>(statusKb("VmHWM:") - rss_kb) * 1024;
  out.seconds = std::chrono::duration<double>(t1 - t0).count();
  qv_client_close(h);
  return out;
}

// Runs `work` in a forked child; its outcome.
template <class Work>
Outcome forked(Work&& work) {
  auto out = bench::inChild<Outcome>(std::forward<Work>(work));
  if (!out) die("a case failed");
  return *out;
}

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  Setup s;
  std::vector<std::string> engines = {"sqlite", "postgres", "duckdb"};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) s.rows = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--engine") == 0) engines = {argv[i + 1]};
  }
  if (std::getenv("QV_DUCKDB_LIB") == nullptr) ::setenv("QV_DUCKDB_LIB", QV_DUCKDB_DEFAULT_LIB, 1);
  auto server = qv::testing::NatsServer::start();
  s.nats_url = server->url();
  s.pg_url = std::getenv("QV_BENCH_PG_URL") ? std::getenv("QV_BENCH_PG_URL") : "";
#ifdef QV_BENCH_PG_FIXTURE
  std::unique_ptr<qv::testing::PostgresCluster> cluster;
  if (s.pg_url.empty()) {
    cluster = qv::testing::PostgresCluster::start();
    s.pg_url = cluster->conninfo();
  }
#endif
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("qv_client_query of %lld rows (integer, text, real), load average %.2f at start\n",
              static_cast<long long>(s.rows), load[0]);
  std::printf("%-10s %12s %14s %8s %10s\n", "engine", "reply", "peak growth", "ratio", "seconds");
  for (const std::string& engine : engines) {
    if (engine == "postgres" && s.pg_url.empty()) continue;
    forked([&] {
      fill(s, engine);
      return Outcome{};
    });
    const Outcome o = forked([&] { return queryCase(s, engine); });
    std::printf("%-10s %8.1f MiB %10.1f MiB %8.2f %10.2f\n", engine.c_str(), mib(o.reply_bytes), mib(o.growth_bytes),
                o.growth_bytes / o.reply_bytes, o.seconds);
  }
  return 0;
}

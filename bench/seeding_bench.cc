// Seeding one chain step (int key, four text columns, a version) beside the
// engine's own fastest way of loading the same rows, measured in the same
// run, and the peak resident size of the streamed path at two sizes.
//
//   seeding_bench [--rows N] [--rounds R]     default 1000000 rows, 3 rounds
//   seeding_bench --case NAME [--rows N]      one case in this process (for profiling)
//
// SQLite: the step read whole and streamed (staged and direct) beside raw
// prepared inserts in 50,000-row transactions with the same pragmas.
// PostgreSQL (QV_BENCH_PG_URL, else a throwaway cluster): the COPY path
// beside a raw COPY per 50,000 rows. DuckDB (QV_DUCKDB_LIB): the appender
// path beside a raw appender loop per 50,000 rows.
//
// Every case runs in its own forked process, so each peak resident size is
// that case's alone. The whole-object cases start from the object in memory
// (as fetched); the streamed cases read it from a source that encodes rows
// as they are asked for, as the object store hands out chunks, and the raw
// sides format their values as they go.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/seeding/step_apply.h"
#include "duckdb.h"
#include "sqlite3.h"
#include "storage/duckdb_api.h"
#include "storage/libpq_api.h"
#include "storage/storage.h"
#ifdef QV_BENCH_PG_FIXTURE
#include "support/postgres.h"
#endif

namespace seeding = qv::client::seeding;
using qv::storage::Storage;

namespace {

// Shared by the raw loops and the seeding input, so both sides commit equally often.
constexpr int64_t kTxRows = 50000;
// This order is a contract: putRow encodes the values, the COPY text lists them and the appender
// adds them in the same order, and both CREATE TABLE statements declare it.
constexpr const char* kColumns[] = {"id", "name", "city", "email", "note", "v"};
// INTEGER PRIMARY KEY makes id an alias of SQLite's rowid, so no separate key index is kept;
// BIGINT would not do that here, hence a second statement for the other engines.
constexpr const char* kSqliteTable =
    "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, city TEXT, email TEXT, note TEXT, v TEXT)";
constexpr const char* kTable =
    "CREATE TABLE items (id BIGINT PRIMARY KEY, name TEXT, city TEXT, email TEXT, note TEXT, v TEXT)";
// The page size is asked for before WAL because SQLite cannot change it once in WAL mode. A
// negative cache_size counts KiB, so -131072 is 128 MiB.
constexpr const char* kPragmas =
    "PRAGMA page_size = 16384; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
    "PRAGMA wal_autocheckpoint = 10000; PRAGMA foreign_keys = ON; PRAGMA cache_size = -131072;";

// The five texts of row i.
struct RowTexts {
  // The sizes leave room for any 64-bit row number: the longest note is 13 + 20 + 28 = 61
  // characters. snprintf therefore never cuts a text short, and the lengths it returns are the
  // real ones, which later code uses without calling strlen.
  char name[32], city[32], email[48], note[96], v[40];
  int ln, lc, le, lt, lv;
  explicit RowTexts(int64_t i) {
    const long long n = static_cast<long long>(i);
    ln = std::snprintf(name, sizeof name, "name-%lld", n);
    // Cities repeat every 1000 rows: rows 7 and 1007 both get city-7.
    lc = std::snprintf(city, sizeof city, "city-%lld", n % 1000);
    le = std::snprintf(email, sizeof email, "user%lld@example.com", n);
    lt = std::snprintf(note, sizeof note, "note for row %lld: lorem ipsum dolor sit amet", n);
    // The fraction is the row number modulo a million, padded to six digits: row 5 ends in
    // .000005Z and row 1234567 in .234567Z.
    lv = std::snprintf(v, sizeof v, "2024-01-01T00:00:00.%06lldZ", n % 1000000);
  }
};

// Writes a MessagePack string. Below 32 bytes the length sits in the tag, so the six bytes of
// city-7 get 0xa6; longer ones get 0xd9 and one length byte, so n must not exceed 255. Row 0's
// note has 42 bytes and starts 0xd9 0x2a.
void putStr(std::string& out, const char* s, int n) {
  if (n < 32) {
    out.push_back(static_cast<char>(0xa0 | n));
  } else {
    out.push_back(static_cast<char>(0xd9));
    out.push_back(static_cast<char>(n));
  }
  out.append(s, static_cast<size_t>(n));
}

// One row is a MessagePack array of six values. The key is written as a big-endian uint32 whatever
// its size, so row numbers must stay below 2^32; row 258 becomes ce 00 00 01 02.
void putRow(std::string& out, int64_t i) {
  out.push_back(static_cast<char>(0x96));
  const uint32_t k = static_cast<uint32_t>(i);
  const char be[5] = {static_cast<char>(0xce), static_cast<char>(k >> 24), static_cast<char>(k >> 16),
                      static_cast<char>(k >> 8), static_cast<char>(k)};
  out.append(be, 5);
  const RowTexts t(i);
  putStr(out, t.name, t.ln);
  putStr(out, t.city, t.lc);
  putStr(out, t.email, t.le);
  putStr(out, t.note, t.lt);
  putStr(out, t.v, t.lv);
}

std::string header(int64_t rows) {
  // The literal is split after \xa7 because a hex escape takes every hex digit that follows, and
  // the c of "columns" is one.
  std::string out =
      "\x82\xa7"
      "columns\x96";
  for (const char* c : kColumns) putStr(out, c, static_cast<int>(std::strlen(c)));
  out += "\xa4rows\xdd";
  // The array length goes out as four big-endian bytes, 00 0f 42 40 for 1,000,000 rows. It stands
  // before the rows, so the count must be known up front and exactly that many rows must follow.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(rows >> s));
  return out;
}

std::string wholeObject(int64_t rows) {
  std::string out = header(rows);
  // 110 bytes is the encoded size of row 0. Later rows are longer, 127 bytes for row 999,999, so
  // this is a starting size and the string may still grow.
  out.reserve(out.size() + static_cast<size_t>(rows) * 110);
  for (int64_t i = 0; i < rows; ++i) putRow(out, i);
  return out;
}

// The object encoded as it is read.
class GeneratedSource final : public seeding::StepSource {
 public:
  explicit GeneratedSource(int64_t rows) : rows_(rows), buf_(header(rows)) {}
  // Encodes rows until the request can be filled or no rows are left, then copies out. A read
  // comes back short only when the rows have run out, and further reads answer 0. A row may be
  // split between two reads; its rest waits in buf_.
  qv::client::Res<size_t> read(char* out, size_t capacity) override {
    while (buf_.size() - at_ < capacity && next_ < rows_) {
      // Dropping the bytes already handed out before adding more keeps the buffer near one read
      // plus one row, instead of letting it grow into the whole object. at_ is then 0, so this
      // happens at most once per call.
      if (at_ > 0) {
        buf_.erase(0, at_);
        at_ = 0;
      }
      putRow(buf_, next_++);
    }
    const size_t n = std::min(capacity, buf_.size() - at_);
    std::memcpy(out, buf_.data() + at_, n);
    at_ += n;
    return n;
  }
  // Succeeds without a check: the bytes are made here and come with no digest to compare.
  qv::client::Res<void> verify() override { return {}; }

 private:
  int64_t rows_;
  int64_t next_ = 0;
  std::string buf_;
  // Offset in buf_ of the first byte not yet handed out; it never passes buf_.size().
  size_t at_ = 0;
};

// In a forked case this ends the child with status 1 before it has written its time, which
// forked() detects. The detail is printed with an explicit length because a string_view need not
// end in a null byte.
[[noreturn]] void die(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "seeding_bench: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::exit(1);
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Setup {
  std::string dir;
  std::string pg_url;
  int64_t rows = 1000000;
  // The 128 MiB page cache a chain's application sets on SQLite; off for the
  // resident-size runs, where a cache filling up would hide the path's own.
  bool chain_cache = true;
};

// Drops and recreates the table so that each round starts empty even though file names are reused.
// For PostgreSQL the name is unused and all cases share one items table, so they must not overlap;
// forked() waits for each child before the next starts.
std::unique_ptr<Storage> openStorage(const std::string& engine, const Setup& s, const std::string& name) {
  Storage::Opened opened = engine == "sqlite"     ? Storage::open((s.dir + "/" + name + ".db").c_str())
                           : engine == "postgres" ? Storage::openPostgres(s.pg_url.c_str(), false)
                                                  : Storage::openDuckdb((s.dir + "/" + name + ".duckdb").c_str());
  if (!opened) die("open failed:", qv::storage::lastEngineFailure());
  std::unique_ptr<Storage> st = std::move(*opened);
  (void)st->execSimple("DROP TABLE IF EXISTS items");
  if (!st->execSimple(engine == "sqlite" ? kSqliteTable : kTable)) die("create failed:", st->errMsg());
  if (engine == "sqlite" && s.chain_cache) (void)st->execSimple("PRAGMA cache_size = -131072");
  return st;
}

seeding::SeedTable table() {
  seeding::SeedTable t;
  t.name = "items";
  t.cols.assign(std::begin(kColumns), std::end(kColumns));
  t.pk = {"id"};
  return t;
}

// Ours: the step read whole, or streamed (staged unless sorted).
double seedStep(Storage& st, int64_t rows, const std::string& how) {
  const seeding::SeedTable t = table();
  // Holds pointers to the storage and to the local table description, so both must outlive the
  // apply call.
  seeding::SeedInput in{&st, &t, "acme", false, static_cast<uint64_t>(kTxRows), std::string_view("v")};
  seeding::Phases ph{};
  if (how == "whole") {
    // Built before the clock starts, so encoding the rows is not part of the whole-object time.
    std::string object = wholeObject(rows);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = seeding::applyStepBytes(in, seeding::StepPlan{"bench", true, true}, std::move(object), ph);
    if (!r) die("seeding failed:", r.error().name());
    return since(t0);
  }
  // Here the rows are encoded inside read(), so that work falls within the timed span, as
  // formatting does in the raw loops. Nothing but the header exists before the clock starts.
  GeneratedSource source(rows);
  const auto t0 = std::chrono::steady_clock::now();
  // The last plan field is true for "direct" alone; "staged" takes the same call with false. The
  // source delivers ids in ascending order in both cases.
  auto r = seeding::applyStepStreaming(in, seeding::StepPlan{"bench", true, how == "direct"}, source, ph);
  if (!r) die("seeding failed:", r.error().name());
  return since(t0);
}

double rawSqlite(const std::string& path, int64_t rows) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, kPragmas, nullptr, nullptr, nullptr);
  sqlite3_exec(db, "DROP TABLE IF EXISTS items", nullptr, nullptr, nullptr);
  sqlite3_exec(db, kSqliteTable, nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  // Prepared once the table exists, since SQLite resolves table and column names at this point,
  // and then reused for every row.
  sqlite3_prepare_v2(db, "INSERT INTO items (id, name, city, email, note, v) VALUES (?, ?, ?, ?, ?, ?)", -1, &stmt,
                     nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  bool ok = true;
  for (int64_t i = 0; ok && i < rows; ++i) {
    // Opens a transaction at every multiple of kTxRows. With 120,000 rows they begin at rows 0,
    // 50,000 and 100,000 and are committed after rows 49,999, 99,999 and 119,999, the last by the
    // end-of-rows test.
    if (i % kTxRows == 0) ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    const RowTexts r(i);
    sqlite3_bind_int64(stmt, 1, i);
    // SQLITE_STATIC makes SQLite use the buffers in place instead of copying them, so r has to
    // stay alive until the step below is done.
    sqlite3_bind_text(stmt, 2, r.name, r.ln, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, r.city, r.lc, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 4, r.email, r.le, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 5, r.note, r.lt, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 6, r.v, r.lv, SQLITE_STATIC);
    ok = ok && sqlite3_step(stmt) == SQLITE_DONE;
    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(stmt);
    if (ok && ((i + 1) % kTxRows == 0 || i + 1 == rows)) {
      ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
  }
  const double s = since(t0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  // A failed call ends the loop through `ok`, and the handles are released before the failure is
  // reported.
  if (!ok) die("raw sqlite failed");
  return s;
}

// Replaces libpq's default notice output to stderr, where DROP TABLE IF EXISTS would report a
// table that does not exist.
void quiet(void*, const char*) {}

double rawCopy(const std::string& url, int64_t rows) {
  const qv::storage::PqApi& pq = qv::storage::pq();
  qv::storage::PgConn* conn = pq.PQconnectdb(url.c_str());
  pq.PQsetNoticeProcessor(conn, quiet, nullptr);
  // The expected status is a parameter because a started COPY answers with the copy-in status, not
  // with command-ok.
  auto exec = [&](const char* sql, int want) {
    qv::storage::PgResult* r = pq.PQexec(conn, sql);
    const bool ok = pq.PQresultStatus(r) == want;
    pq.PQclear(r);
    return ok;
  };
  if (!exec("DROP TABLE IF EXISTS items", qv::storage::kPgresCommandOk) ||
      !exec(kTable, qv::storage::kPgresCommandOk)) {
    die("raw copy set-up failed");
  }
  std::string buf;
  const auto t0 = std::chrono::steady_clock::now();
  // Each pass is one transaction; the last may be smaller, such as 20,000 rows out of 120,000.
  for (int64_t from = 0; from < rows; from += kTxRows) {
    buf.clear();
    for (int64_t i = from; i < std::min(rows, from + kTxRows); ++i) {
      const RowTexts r(i);
      buf += std::to_string(i);
      // COPY's text format separates columns with tabs and ends rows with newlines. The generated
      // texts hold no tab, newline or backslash, so they need no escaping.
      for (auto [s, n] : {std::pair{r.name, r.ln}, {r.city, r.lc}, {r.email, r.le}, {r.note, r.lt}, {r.v, r.lv}}) {
        buf.push_back('\t');
        buf.append(s, static_cast<size_t>(n));
      }
      buf.push_back('\n');
    }
    // Each step depends on the one before, and && stops at the first failure. The whole batch goes
    // out in one call whose length is an int; 50,000 rows of little more than 100 bytes fit
    // easily.
    bool ok = exec("BEGIN", qv::storage::kPgresCommandOk) &&
              exec("COPY items (id, name, city, email, note, v) FROM STDIN", qv::storage::kPgresCopyIn) &&
              pq.PQputCopyData(conn, buf.data(), static_cast<int>(buf.size())) == 1 &&
              pq.PQputCopyEnd(conn, nullptr) == 1;
    // The first result after the end of the data carries COPY's own outcome. The results must then
    // be read until null, because libpq takes no new command, here COMMIT, before that.
    qv::storage::PgResult* res = pq.PQgetResult(conn);
    ok = ok && pq.PQresultStatus(res) == qv::storage::kPgresCommandOk;
    pq.PQclear(res);
    while ((res = pq.PQgetResult(conn)) != nullptr) pq.PQclear(res);
    if (!ok || !exec("COMMIT", qv::storage::kPgresCommandOk)) die("raw copy failed");
  }
  const double s = since(t0);
  pq.PQfinish(conn);
  return s;
}

double rawAppender(const std::string& path, int64_t rows) {
  const qv::storage::DkApi& dk = qv::storage::dk();
  duckdb_database db = nullptr;
  duckdb_connection con = nullptr;
  dk.duckdb_open(path.c_str(), &db);
  dk.duckdb_connect(db, &con);
  auto exec = [&](const char* sql) {
    duckdb_result r;
    const bool ok = dk.duckdb_query(con, sql, &r) == DuckDBSuccess;
    // DuckDB wants the result destroyed even when the query failed, so the status is saved first.
    dk.duckdb_destroy_result(&r);
    return ok;
  };
  if (!exec("DROP TABLE IF EXISTS items") || !exec(kTable)) die("raw appender set-up failed");
  const auto t0 = std::chrono::steady_clock::now();
  for (int64_t from = 0; from < rows; from += kTxRows) {
    bool ok = exec("BEGIN TRANSACTION");
    duckdb_appender app = nullptr;
    // Created inside the transaction, so that its rows belong to the COMMIT below. A null schema
    // selects the default one.
    ok = ok && dk.duckdb_appender_create(con, nullptr, "items", &app) == DuckDBSuccess;
    for (int64_t i = from; ok && i < std::min(rows, from + kTxRows); ++i) {
      const RowTexts r(i);
      ok = dk.duckdb_append_int64(app, i) == DuckDBSuccess;
      for (auto [s, n] : {std::pair{r.name, r.ln}, {r.city, r.lc}, {r.email, r.le}, {r.note, r.lt}, {r.v, r.lv}}) {
        ok = ok && dk.duckdb_append_varchar_length(app, s, static_cast<idx_t>(n)) == DuckDBSuccess;
      }
      ok = ok && dk.duckdb_appender_end_row(app) == DuckDBSuccess;
    }
    // Closing flushes the rows still buffered in the appender, so it has to succeed before COMMIT.
    // Destroying it afterwards frees it on the failure path too.
    ok = ok && dk.duckdb_appender_close(app) == DuckDBSuccess;
    dk.duckdb_appender_destroy(&app);
    if (!ok || !exec("COMMIT")) die("raw appender failed");
  }
  const double s = since(t0);
  dk.duckdb_disconnect(&con);
  dk.duckdb_close(&db);
  return s;
}

// Runs one case; answers its seconds.
double runCase(const std::string& name, const Setup& s, int64_t rows) {
  if (name == "sqlite-raw") {
    openStorage("sqlite", s, "raw");  // same file set-up as ours
    return rawSqlite(s.dir + "/raw.db", rows);
  }
  if (name == "postgres-raw") {
    openStorage("postgres", s, "raw");  // loads libpq
    return rawCopy(s.pg_url, rows);
  }
  if (name == "duckdb-raw") {
    // Uses a different file name from the raw.duckdb opened next. The returned storage is a
    // temporary and is gone before rawAppender starts.
    openStorage("duckdb", s, "raw-loader");  // loads libduckdb
    return rawAppender(s.dir + "/raw.duckdb", rows);
  }
  // Splits at the first dash: "sqlite-staged" gives the engine "sqlite" and the way "staged".
  const size_t dash = name.find('-');
  const std::string engine = name.substr(0, dash), how = name.substr(dash + 1);
  auto st = openStorage(engine, s, "ours");
  return seedStep(*st, rows, how);
}

struct Outcome {
  double seconds = 0;
  long maxrss_kb = 0;
};

// Forks, runs the case in the child and reads back its time and peak RSS.
Outcome forked(const std::string& name, const Setup& s, int64_t rows) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe failed");
  // Without this the child would inherit unprinted output, and a die() there, which leaves through
  // exit, would print it a second time.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const double secs = runCase(name, s, rows);
    (void)!write(fds[1], &secs, sizeof secs);
    // Leaves without running exit handlers or flushing stdio buffers copied from the parent.
    _exit(0);
  }
  // The parent must give up its write end before reading; otherwise a child that died without
  // writing would leave the read waiting forever instead of at end of file.
  close(fds[1]);
  Outcome out;
  const bool got = read(fds[0], &out.seconds, sizeof out.seconds) == sizeof out.seconds;
  close(fds[0]);
  int status = 0;
  struct rusage usage {};
  // wait4 reports the usage of this one child, whereas getrusage for children would give the
  // largest peak among all those waited for. Linux counts ru_maxrss in KiB.
  wait4(pid, &status, 0, &usage);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("case failed:", name);
  out.maxrss_kb = usage.ru_maxrss;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Setup s;
  int rounds = 3;
  std::string only;
  // Options come in pairs of name and value; an unknown name is skipped with its value, and a last
  // name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) s.rows = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--case") == 0) only = argv[i + 1];
  }
  // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
  char templ[] = "/tmp/qvseedbench-XXXXXX";
  if (mkdtemp(templ) == nullptr) return 1;
  s.dir = templ;
  // Set before the first case opens an engine; the forked children inherit it. A value already in
  // the environment is kept.
  if (std::getenv("QV_DUCKDB_LIB") == nullptr) ::setenv("QV_DUCKDB_LIB", QV_DUCKDB_DEFAULT_LIB, 1);
  s.pg_url = std::getenv("QV_BENCH_PG_URL") ? std::getenv("QV_BENCH_PG_URL") : "";
#ifdef QV_BENCH_PG_FIXTURE
  // Declared at this level so that it lives until main returns, since cases further down still
  // connect to it.
  std::unique_ptr<qv::testing::PostgresCluster> cluster;
  if (s.pg_url.empty()) {
    cluster = qv::testing::PostgresCluster::start();
    s.pg_url = cluster->conninfo();
  }
#endif
  // Runs without a fork, so the work happens in the process that was started.
  if (!only.empty()) {
    std::printf("%s %.3f s\n", only.c_str(), runCase(only, s, s.rows));
    return std::system(("rm -rf " + s.dir).c_str()) == 0 ? 0 : 1;
  }
  double load[1] = {0};
  getloadavg(load, 1);

  // Pairs: ours beside the reference of the same engine, alternating which
  // goes first from round to round; the best of the rounds counts.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"sqlite-whole", "sqlite-raw"},     {"sqlite-staged", "sqlite-raw"},     {"sqlite-direct", "sqlite-raw"},
      {"postgres-whole", "postgres-raw"}, {"postgres-direct", "postgres-raw"}, {"duckdb-whole", "duckdb-raw"},
      {"duckdb-direct", "duckdb-raw"}};
  std::map<std::string, Outcome> best;
  // Keeps the outcome of the fastest run whole, so the peak shown is that run's and not the lowest
  // seen. A reference shared by several pairs gets more tries: with 3 rounds sqlite-raw runs 9
  // times.
  auto keep = [&](const std::string& name, Outcome o) {
    auto it = best.find(name);
    if (it == best.end() || o.seconds < it->second.seconds) best[name] = o;
  };
  for (int r = 0; r < rounds; ++r) {
    for (const auto& [ours, raw] : pairs) {
      if (s.pg_url.empty() && ours.rfind("postgres", 0) == 0) continue;
      if (r % 2 == 0) {
        keep(ours, forked(ours, s, s.rows));
        keep(raw, forked(raw, s, s.rows));
      } else {
        keep(raw, forked(raw, s, s.rows));
        keep(ours, forked(ours, s, s.rows));
      }
    }
  }
  // With --rounds 0 nothing was measured above, and only the resident-size part below prints.
  if (rounds > 0) {
    std::printf(
        "seeding one step of %lld rows (int key, four texts, a version), %lld rows per transaction, best of %d,"
        " load average %.2f at start\n",
        static_cast<long long>(s.rows), static_cast<long long>(kTxRows), rounds, load[0]);
    std::printf("%-16s %12s %12s %7s %10s\n", "case", "rows/s", "reference", "ratio", "peak RSS");
    for (const auto& [ours, raw] : pairs) {
      if (!best.count(ours)) continue;
      // For 1,000,000 rows, 2 s gives 500,000 rows/s; against a reference of 4 s the ratio is
      // 2.00, so above 1 means ours is faster.
      const double mine = static_cast<double>(s.rows) / best[ours].seconds;
      const double ref = static_cast<double>(s.rows) / best[raw].seconds;
      std::printf("%-16s %12.0f %12.0f %7.2f %7.1f MiB\n", ours.c_str(), mine, ref, mine / ref,
                  static_cast<double>(best[ours].maxrss_kb) / 1024);
    }
    for (const auto& [engine, raw] :
         {std::pair{"sqlite", "sqlite-raw"}, {"postgres", "postgres-raw"}, {"duckdb", "duckdb-raw"}}) {
      if (best.count(raw)) {
        std::printf("%-16s peak RSS of the reference %7.1f MiB\n", engine,
                    static_cast<double>(best[raw].maxrss_kb) / 1024);
      }
    }
  }

  // Peak RSS of the streamed path by step size, with SQLite's default page
  // cache (staging still sets its own 32 MiB temporary and 128 MiB caches).
  std::printf("streamed path, peak RSS by step size (default page cache):\n");
  // A copy, so the setting changes for these runs alone; openStorage looks at it only for SQLite.
  Setup rss = s;
  rss.chain_cache = false;
  for (const char* how : {"sqlite-staged", "sqlite-direct", "postgres-direct", "duckdb-direct"}) {
    if (rss.pg_url.empty() && std::string(how).rfind("postgres", 0) == 0) continue;
    // One run per size, a tenth of the rows and then all of them. A path whose memory does not
    // depend on the step's length shows a small difference between the two peaks.
    const Outcome small = forked(how, rss, s.rows / 10);
    const Outcome large = forked(how, rss, s.rows);
    std::printf("%-16s %9lld rows %7.1f MiB   %9lld rows %7.1f MiB   difference %5.1f MiB\n", how,
                static_cast<long long>(s.rows / 10), static_cast<double>(small.maxrss_kb) / 1024,
                static_cast<long long>(s.rows), static_cast<double>(large.maxrss_kb) / 1024,
                static_cast<double>(large.maxrss_kb - small.maxrss_kb) / 1024);
  }
  // The directory holds the database files of every case; a failed removal makes the exit status
  // 1.
  std::string remove = "rm -rf " + s.dir;
  return std::system(remove.c_str()) == 0 ? 0 : 1;
}

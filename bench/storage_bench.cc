// Rows per second inserted in one transaction through Storage on each
// engine, beside the same rows through the engine's own C API with one
// prepared statement, and the ratio of the two measured in the same run.
//
//   storage_bench [rows]   default 100000 (PostgreSQL: a fifth, DuckDB: a twentieth)
// PostgreSQL: QV_BENCH_PG_URL, else a throwaway cluster; DuckDB: QV_DUCKDB_LIB.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "duckdb.h"
#include "sqlite3.h"
#include "storage/duckdb_api.h"
#include "storage/libpq_api.h"
#include "storage/storage.h"
#ifdef QV_BENCH_PG_FIXTURE
#include "support/postgres.h"
#endif

using qv::storage::Storage;
using qv::storage::Value;

namespace {

// The two sides write separate tables: on PostgreSQL they share a database.
constexpr const char* kCreate = "CREATE TABLE s(id BIGINT PRIMARY KEY, name TEXT, score DOUBLE PRECISION)";
// Storage takes this one text with ? placeholders on all three engines, PostgreSQL included.
constexpr const char* kInsert = "INSERT INTO s(id, name, score) VALUES (?, ?, ?)";
constexpr const char* kCreateDirect = "CREATE TABLE d(id BIGINT PRIMARY KEY, name TEXT, score DOUBLE PRECISION)";
// Only the SQLite and DuckDB direct sides use this text; libpq has no ? placeholders, so
// PostgresDirect spells its own with $1 to $3.
constexpr const char* kInsertDirect = "INSERT INTO d(id, name, score) VALUES (?, ?, ?)";
constexpr int kRepeats = 3;

// Both sides call this inside the timed loop, so building the string costs each of them the same.
std::string nameOf(int64_t i) { return "row-" + std::to_string(i); }

// Ends the process when the run returns false, so the time of a failed or partial insert can't
// become a best time.
double seconds(const std::function<bool()>& run) {
  auto start = std::chrono::steady_clock::now();
  if (!run()) {
    std::fprintf(stderr, "storage_bench: a run failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool resetStorage(Storage& s) { return s.execSimple("DROP TABLE IF EXISTS s") && s.execSimple(kCreate); }

// An error from any row leaves the lambda at once and comes back through transaction(), so the
// result is false unless the whole transaction succeeded.
bool viaStorage(Storage& s, int64_t rows) {
  auto r = s.transaction([rows](Storage& st) -> qv::Result<void, qv::storage::Error> {
    // Allocated once; each row overwrites the three slots in placeholder order.
    std::vector<Value> params(3);
    for (int64_t i = 0; i < rows; ++i) {
      params[0] = Value::integer(i);
      params[1] = Value::text(nameOf(i));
      params[2] = Value::real(static_cast<double>(i) * 0.5);
      if (auto q = st.query(kInsert, params); !q) return qv::unexpected(q.error());
    }
    return {};
  });
  return r.has_value();
}

// The direct sides keep one connection for the whole run, set up like the
// Storage side's, so only the transaction itself is timed on both.
struct SqliteDirect {
  sqlite3* db = nullptr;
  explicit SqliteDirect(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    // The order matters: SQLite can't change the page size of a database already in WAL mode, so
    // page_size has to come before journal_mode.
    sqlite3_exec(db,
                 "PRAGMA page_size = 16384; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                 "PRAGMA wal_autocheckpoint = 10000; PRAGMA foreign_keys = ON;",
                 nullptr, nullptr, nullptr);
  }
  ~SqliteDirect() { sqlite3_close(db); }
  bool reset() {
    return sqlite3_exec(db, "DROP TABLE IF EXISTS d", nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite3_exec(db, kCreateDirect, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  bool insert(int64_t rows) {
    // IMMEDIATE takes the write lock here instead of at the first INSERT.
    bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    // Stays null if BEGIN or the prepare fails; the loop is then skipped and finalizing null does
    // nothing.
    sqlite3_stmt* stmt = nullptr;
    ok = ok && sqlite3_prepare_v2(db, kInsertDirect, -1, &stmt, nullptr) == SQLITE_OK;
    for (int64_t i = 0; ok && i < rows; ++i) {
      const std::string name = nameOf(i);
      sqlite3_bind_int64(stmt, 1, i);
      // SQLITE_STATIC makes SQLite keep the pointer without copying, so name has to live until the
      // step is done. The next row binds a new string before it steps again.
      sqlite3_bind_text(stmt, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
      sqlite3_bind_double(stmt, 3, static_cast<double>(i) * 0.5);
      ok = sqlite3_step(stmt) == SQLITE_DONE;
      // A stepped statement must be reset before it can be bound again. The outcome is already in
      // ok, so the return value isn't needed.
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    return ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
};

// Replaces libpq's default notice processor, which prints to stderr; DROP TABLE IF EXISTS raises a
// notice when the table is missing.
void quiet(void*, const char*) {}

struct PostgresDirect {
  const qv::storage::PqApi& pq = qv::storage::pq();
  qv::storage::PgConn* conn = nullptr;
  explicit PostgresDirect(const std::string& url) {
    conn = pq.PQconnectdb(url.c_str());
    pq.PQsetNoticeProcessor(conn, quiet, nullptr);
  }
  ~PostgresDirect() { pq.PQfinish(conn); }
  // True only for commands that return no rows; a SELECT would report a different status and count
  // as failed. The result is cleared on either outcome.
  bool exec(const char* sql) {
    qv::storage::PgResult* r = pq.PQexec(conn, sql);
    const bool ok = pq.PQresultStatus(r) == qv::storage::kPgresCommandOk;
    pq.PQclear(r);
    return ok;
  }
  // Prepared statements belong to the session and outlive both the dropped table and the
  // transaction. Without DEALLOCATE ALL the second repeat couldn't prepare "ins" again on this
  // connection.
  bool reset() { return exec("DROP TABLE IF EXISTS d") && exec(kCreateDirect) && exec("DEALLOCATE ALL"); }
  bool insert(int64_t rows) {
    bool ok = exec("BEGIN");
    // Null parameter types let the server infer them from the columns of d.
    qv::storage::PgResult* prepared =
        pq.PQprepare(conn, "ins", "INSERT INTO d(id, name, score) VALUES ($1, $2, $3)", 3, nullptr);
    ok = ok && pq.PQresultStatus(prepared) == qv::storage::kPgresCommandOk;
    pq.PQclear(prepared);
    for (int64_t i = 0; ok && i < rows; ++i) {
      // With no formats given, libpq sends parameters as text, so the numbers are formatted within
      // the timed loop: row 3 becomes "3", "row-3", "1.500000". The strings must outlive the call
      // because values only points into them.
      const std::string id = std::to_string(i), name = nameOf(i), score = std::to_string(static_cast<double>(i) * 0.5);
      const char* values[] = {id.c_str(), name.c_str(), score.c_str()};
      qv::storage::PgResult* r = pq.PQexecPrepared(conn, "ins", 3, values, nullptr, nullptr, 0);
      ok = pq.PQresultStatus(r) == qv::storage::kPgresCommandOk;
      pq.PQclear(r);
    }
    return ok && exec("COMMIT");
  }
};

struct DuckdbDirect {
  const qv::storage::DkApi& dk = qv::storage::dk();
  duckdb_database db = nullptr;
  duckdb_connection con = nullptr;
  explicit DuckdbDirect(const std::string& path) {
    dk.duckdb_open(path.c_str(), &db);
    dk.duckdb_connect(db, &con);
  }
  // The connection goes before the database it was opened on.
  ~DuckdbDirect() {
    dk.duckdb_disconnect(&con);
    dk.duckdb_close(&db);
  }
  bool exec(const char* sql) {
    duckdb_result r;
    const bool ok = dk.duckdb_query(con, sql, &r) == DuckDBSuccess;
    // DuckDB wants the result destroyed even when the query failed, since it may hold the error
    // message.
    dk.duckdb_destroy_result(&r);
    return ok;
  }
  bool reset() { return exec("DROP TABLE IF EXISTS d") && exec(kCreateDirect); }
  bool insert(int64_t rows) {
    bool ok = exec("BEGIN TRANSACTION");
    duckdb_prepared_statement stmt = nullptr;
    ok = ok && dk.duckdb_prepare(con, kInsertDirect, &stmt) == DuckDBSuccess;
    for (int64_t i = 0; ok && i < rows; ++i) {
      const std::string name = nameOf(i);
      dk.duckdb_bind_int64(stmt, 1, i);
      dk.duckdb_bind_varchar_length(stmt, 2, name.data(), name.size());
      dk.duckdb_bind_double(stmt, 3, static_cast<double>(i) * 0.5);
      duckdb_result r;
      ok = dk.duckdb_execute_prepared(stmt, &r) == DuckDBSuccess;
      dk.duckdb_destroy_result(&r);
    }
    // Runs after a failed prepare too, as the statement object then still carries the error.
    dk.duckdb_destroy_prepare(&stmt);
    return ok && exec("COMMIT");
  }
};

// Best of kRepeats for each side, alternating so both see the same machine;
// each repeat starts from an empty table, which is not timed.
template <class Direct>
void report(const char* engine, int64_t rows, Storage& storage, Direct& direct) {
  // Larger than any real run, so the first repeat replaces both.
  double best_storage = 1e99, best_direct = 1e99;
  for (int i = 0; i < kRepeats; ++i) {
    if (!direct.reset() || !resetStorage(storage)) {
      std::fprintf(stderr, "storage_bench: %s: set-up failed: %.*s\n", engine,
                   static_cast<int>(storage.errMsg().size()), storage.errMsg().data());
      std::exit(1);
    }
    best_direct = std::min(best_direct, seconds([&] { return direct.insert(rows); }));
    // The message is printed inside the lambda because seconds() exits as soon as it gets false.
    best_storage = std::min(best_storage, seconds([&] {
                              if (viaStorage(storage, rows)) return true;
                              std::fprintf(stderr, "storage_bench: %s: %.*s\n", engine,
                                           static_cast<int>(storage.errMsg().size()), storage.errMsg().data());
                              return false;
                            }));
  }
  // The fastest run gives the rate: 100000 rows in 0.25 s are 400000 rows/s. If Storage reaches
  // 300000 beside that, the ratio is 0.75; below 1 means Storage is slower.
  const double storage_rate = static_cast<double>(rows) / best_storage;
  const double direct_rate = static_cast<double>(rows) / best_direct;
  std::printf("%-9s rows=%-7lld storage=%11.0f rows/s  direct C API=%11.0f rows/s  ratio=%.2f\n", engine,
              static_cast<long long>(rows), storage_rate, direct_rate, storage_rate / direct_rate);
  // Shows each engine's line before the next one starts, even when stdout is a pipe and fully
  // buffered.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 100000;
  // mkdtemp writes the final name over the X's, so this must be a writable array, not a pointer to
  // a literal.
  char templ[] = "/tmp/qvbench-XXXXXX";
  if (mkdtemp(templ) == nullptr) return 1;
  const std::string dir = templ;

  {
    // Two files, so neither side waits for the other's locks or grows the other's database. The
    // block closes both before the next engine runs.
    const std::string a = dir + "/storage.db", b = dir + "/direct.db";
    auto s = Storage::open(a.c_str());
    if (!s) return 1;
    SqliteDirect direct(b);
    report("sqlite", rows, **s, direct);
  }

  std::string url = std::getenv("QV_BENCH_PG_URL") ? std::getenv("QV_BENCH_PG_URL") : "";
#ifdef QV_BENCH_PG_FIXTURE
  // Declared outside the if so that the cluster outlives both connections, which close at the end
  // of the block below.
  std::unique_ptr<qv::testing::PostgresCluster> cluster;
  if (url.empty()) {
    cluster = qv::testing::PostgresCluster::start();
    url = cluster->conninfo();
  }
#endif
  if (!url.empty()) {
    auto s = Storage::openPostgres(url.c_str(), false);
    if (!s) {
      // There is no Storage object to ask for errMsg() when opening fails, so the reason comes
      // from lastEngineFailure().
      std::fprintf(stderr, "storage_bench: postgres: %.*s\n", static_cast<int>(qv::storage::lastEngineFailure().size()),
                   qv::storage::lastEngineFailure().data());
      return 1;
    }
    // The default 100000 gives 20000 rows; a count below 5 would divide to 0 and is raised to 1.
    const int64_t pg_rows = std::max<int64_t>(1, rows / 5);
    PostgresDirect direct(url);
    report("postgres", pg_rows, **s, direct);
  } else {
    std::printf("postgres  skipped: set QV_BENCH_PG_URL\n");
  }

  // Has to be set before openDuckdb and DuckdbDirect use the library; a value from the environment
  // is kept.
  if (std::getenv("QV_DUCKDB_LIB") == nullptr) ::setenv("QV_DUCKDB_LIB", QV_DUCKDB_DEFAULT_LIB, 1);
  {
    const std::string a = dir + "/storage.duckdb", b = dir + "/direct.duckdb";
    auto s = Storage::openDuckdb(a.c_str());
    if (!s) {
      std::fprintf(stderr, "storage_bench: duckdb: %.*s\n", static_cast<int>(qv::storage::lastEngineFailure().size()),
                   qv::storage::lastEngineFailure().data());
      return 1;
    }
    // The default 100000 gives 5000 rows, again with at least one.
    const int64_t dk_rows = std::max<int64_t>(1, rows / 20);
    DuckdbDirect direct(b);
    report("duckdb", dk_rows, **s, direct);
  }
  // The database files are closed by now, as both blocks have ended. The path is a fixed prefix
  // plus mkdtemp's letters and digits, so it needs no shell quoting.
  std::string remove = "rm -rf " + dir;
  return std::system(remove.c_str()) == 0 ? 0 : 1;
}

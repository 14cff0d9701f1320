// Storage: one connection to the local replica database, over SQLite (built
// in), PostgreSQL (libpq) or DuckDB (libduckdb), the last two loaded at run
// time by the engine loader. SQL is SQLite-flavoured text with "?"
// placeholders; the PostgreSQL and DuckDB paths rewrite what they must.
//
// Ownership: the open functions return an owned Storage; the destructor
// closes it. A shared DuckDB handle opens a second connection on the
// owning handle's database, which stays open until both are closed.
// Threads: one thread at a time per Storage, and on DuckDB one thread at a
// time for a handle and its shared handles together (they are reopened
// together). transaction() holds the handle's spin lock for the whole
// transaction; nothing else locks.
// Errors: every call answers one of the named Error values; the engine's
// text of the last failure is errMsg(), of the last failed COMMIT commitErr().
// storageFailed() tells a failure of the database itself (full disk, I/O,
// a lock held elsewhere, memory, a lost connection) from a refusal of the
// statement or of its data.
//
// DuckDB recovery: after a failed COMMIT (the engine may keep part of what
// it took back, such as the keys of the transaction in its index) or an
// error that invalidated the database (a failed checkpoint), the database
// and every handle on it are closed and opened again before the next
// statement outside a transaction. While its file system has little room
// left, commits checkpoint instead of writing the log (duckdb_engine.cc
// says why).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/result.h"
#include "storage/spin_lock.h"
#include "storage/value.h"

struct sqlite3;
struct sqlite3_stmt;
struct _duckdb_connection;
struct _duckdb_prepared_statement;

namespace qv::storage {

struct PgConn;      // libpq's PGconn, opaque to us
struct PgResult;    // libpq's PGresult
struct DkDatabase;  // a DuckDB database and its handles (duckdb_engine.cc)

enum class Engine : uint8_t { sqlite = 0, postgres = 1, duckdb = 2 };

// With less room than this left on its file system, a DuckDB database
// checkpoints at every commit instead of writing its log.
constexpr uint64_t kDuckdbLowRoom = uint64_t{64} << 20;

// ReplicaInUse: another client holds the replica (replica_lock.h).
enum class Error : uint8_t { OpenFailed, PrepareFailed, BindFailed, StepFailed, ExecFailed, OutOfMemory, ReplicaInUse };
const char* errorName(Error e);

// What a failure says of its cause: the statement or its data was refused,
// the database itself failed, or memory ran out (a failure of the database
// too, but one that a smaller piece of work may not meet).
enum class Cause : uint8_t { refusal, database, memory };

using Row = std::vector<Value>;
using Rows = std::vector<Row>;

struct NamedRows {
  std::vector<std::string> names;
  Rows rows;
};

// Receives a statement's result as the engine steps it: the column names at
// most once, before the first row, then each row in order. The names and
// values live only until the call returns. A visitor may throw
// std::bad_alloc, which the statement answers as OutOfMemory.
class RowVisitor {
 public:
  virtual void columns(std::span<const std::string> names) = 0;
  virtual void row(std::span<const Value> cells) = 0;

 protected:
  ~RowVisitor() = default;
};

// SQLite page-cache counters since the previous cacheStats() call.
struct CacheStats {
  int64_t hit = 0;
  int64_t miss = 0;
  int64_t write = 0;
};

// Statement texts are looked up by their exact bytes.
struct SqlHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class T>
using SqlMap = std::unordered_map<std::string, T, SqlHash, std::equal_to<>>;

// Follows the writes to a few tables, so that a copy of their rows kept in
// memory can stay true: told of every statement that may change one of them
// (whether it succeeds or not), of every rollback to a savepoint, and of how
// every transaction ends. A statement that names a watched table is
// taken for a write of it unless it is a SELECT, a PRAGMA or a transaction
// control statement. Called on the storage's thread, inside its calls.
class WriteWatcher {
 public:
  // The tables watched; wrote() gets an index into this list.
  virtual std::span<const std::string_view> watchedTables() const = 0;
  virtual void wrote(size_t table) noexcept = 0;
  // Inside a transaction: what it wrote since some savepoint is taken back.
  virtual void savepointRolledBack() noexcept = 0;
  // The transaction's writes stand.
  virtual void committed() noexcept = 0;
  // What was written may not stand or may differ from what the watcher
  // knows: a transaction() call that did not commit (rolled back, or a
  // COMMIT that failed, which on PostgreSQL may still have committed), the
  // end of a transaction opened outside transaction() (its COMMIT may have
  // been a rollback), or a DuckDB database opened again.
  virtual void lost() noexcept = 0;

 protected:
  ~WriteWatcher() = default;
};

class Storage {
 public:
  using Opened = Result<std::unique_ptr<Storage>, Error>;
  // A transaction body: runs its statements on the Storage it is given.
  using BodyFn = Result<void, Error> (*)(void* context, Storage& storage);

  static Opened open(const char* path);
  static Opened openReadOnly(const char* path);
  static Opened openPostgres(const char* url, bool read_only);
  static Opened openDuckdb(const char* path);
  static Opened openDuckdbShared(Storage& rw);

  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  Engine engine() const { return engine_; }

  // One watcher at a time (nullptr: none); it must outlive its watching.
  void setWatcher(WriteWatcher* watcher) { watcher_ = watcher; }
  WriteWatcher* watcher() const { return watcher_; }
  // Inside the body of a transaction() call, or inside a transaction some
  // caller opened with BEGIN itself.
  bool inTransaction() const { return in_transaction_ || other_transaction_; }

  Result<Rows, Error> query(std::string_view sql, std::span<const Value> params = {});
  Result<NamedRows, Error> queryNamed(std::string_view sql, std::span<const Value> params = {});
  Result<void, Error> execSimple(std::string_view sql);

  // Whether the one statement of `sql` only reads, as the engine judges it
  // once prepared: SQLite's read-only flag, DuckDB's statement type SELECT or
  // EXPLAIN. PostgreSQL answers true: a read-only session refuses writes
  // itself. PrepareFailed when the text does not prepare.
  Result<bool, Error> readsOnly(std::string_view sql);
  // queryNamed; on DuckDB inside a read-only transaction, since a second
  // connection is no read-only handle and a SELECT may call a function that
  // writes (nextval).
  Result<NamedRows, Error> queryNamedReadOnly(std::string_view sql, std::span<const Value> params = {});
  // queryNamedReadOnly with the result handed to `visitor` as it is stepped
  // instead of gathered: at most one row (DuckDB: one chunk of rows) is held
  // at a time, PostgreSQL's rows come in single-row mode. A failure after some
  // rows were visited still answers the failure.
  Result<void, Error> visitReadOnly(std::string_view sql, std::span<const Value> params, RowVisitor& visitor);
  // Whether `sql` is one statement with nothing after it: on SQLite the
  // prepared statement leaves no tail; on PostgreSQL and DuckDB no ";"
  // stands outside quotes and comments. PrepareFailed when SQLite cannot
  // prepare the text.
  Result<bool, Error> singleStatement(std::string_view sql);

  // BEGIN IMMEDIATE, the body, COMMIT; ROLLBACK when the body or COMMIT
  // fails. A body that throws is rolled back too: std::bad_alloc comes back
  // as OutOfMemory, any other exception passes on after the ROLLBACK. A body
  // that goes on past a failure never commits part of its work: when the
  // engine dropped the transaction (SQLite after a full disk), the body's
  // later statements are refused (StepFailed); an aborted transaction or a
  // failed DuckDB append makes the transaction fail (StepFailed) with the
  // first failure's text in commitErr().
  Result<void, Error> transaction(void* context, BodyFn body);

  // The same for a body returning Result<void, E>, where E can be made from
  // Error: the body's own error comes back unchanged after the ROLLBACK, a
  // failed BEGIN or COMMIT as E(its storage error).
  template <class F>
  auto transaction(F&& body) -> std::invoke_result_t<F&, Storage&> {
    using Out = std::invoke_result_t<F&, Storage&>;
    using E = typename Out::error_type;
    static_assert(std::is_same_v<Out, Result<void, E>>, "a transaction body returns Result<void, E>");
    static_assert(std::is_constructible_v<E, Error>, "the body's error type must be constructible from storage::Error");
    struct Context {
      std::remove_reference_t<F>* body;
      std::optional<E> error;
    } context{std::addressof(body), std::nullopt};
    auto core = transaction(&context, [](void* raw, Storage& s) -> Result<void, Error> {
      auto& c = *static_cast<Context*>(raw);
      Out out = (*c.body)(s);
      if (out) return {};
      // The body's error waits here; the core only needs to know it failed.
      c.error.emplace(std::move(out).error());
      return unexpected(Error::ExecFailed);
    });
    if (context.error) return unexpected(std::move(*context.error));
    if (!core) return unexpected(E(core.error()));
    return {};
  }

  std::string_view errMsg() const;
  std::string_view commitErr() const { return {commit_err_buf_, commit_err_len_}; }

  // Whether the last failure was one of the database itself rather than a
  // refusal of the statement or of its data (a constraint, a type, SQL the
  // values make invalid): SQLite FULL, IOERR, BUSY, LOCKED, NOMEM, READONLY,
  // CANTOPEN, CORRUPT, NOTADB, PROTOCOL (with their extended codes); on
  // PostgreSQL a lost connection or an SQLSTATE the retry of the same work
  // may get past (see postgres_engine.cc); DuckDB I/O, out-of-memory, fatal
  // and interrupt errors, and a failed commit whose cause is a file it could
  // not write or read (its log on a full disk), memory or a checkpoint; our
  // own memory running out; a closed handle. Outside transaction() it speaks
  // of the last call only (false after a success). Inside, such a failure
  // stands until the transaction ends, whatever fails after it (the ROLLBACK
  // included), so that the caller can still ask once transaction() has
  // returned.
  bool storageFailed() const { return failed_ != Cause::refusal; }
  // Whether that failure of the database was memory running out: ours,
  // SQLite NOMEM, PostgreSQL 53200, DuckDB's out-of-memory error.
  bool outOfMemory() const { return failed_ == Cause::memory; }
  // The engine's text of the failure storageFailed() speaks of, kept past
  // later successes (empty before the first failure).
  std::string_view failureText() const { return failure_text_; }
  CacheStats cacheStats();

  Result<std::vector<std::string>, Error> tableColumns(std::string_view table);
  Result<std::vector<std::string>, Error> tablePkColumns(std::string_view table);
  Result<std::optional<std::string>, Error> tableDdl(std::string_view table);
  Result<std::vector<std::string>, Error> indexNames(std::string_view table);

  void clearStmtCache();
  // Releases the connection; later calls fail (ExecFailed on the external engines).
  void close();

  // PostgreSQL only: one "COPY ... FROM STDIN" with data as its whole input.
  Result<void, Error> pgCopy(const char* copy_sql, std::string_view data);
  // DuckDB only: rows in the table's column order, through an appender.
  Result<void, Error> dkAppend(std::string_view table, std::span<const Row> rows);

  // Entries in this engine's statement cache.
  size_t cachedStatementsForTest() const;
  // DuckDB: the room below which commits checkpoint, in place of
  // kDuckdbLowRoom, for this database and its handles.
  void setLowRoomForTest(uint64_t bytes);

 private:
  explicit Storage(Engine engine) : engine_(engine) {}

  // With a visitor the rows go to it and the answer holds none.
  Result<NamedRows, Error> run(std::string_view sql, std::span<const Value> params, bool want_names,
                               RowVisitor* visitor = nullptr);
  Result<NamedRows, Error> runReadOnly(std::string_view sql, std::span<const Value> params, RowVisitor* visitor);
  Result<std::vector<std::string>, Error> firstCells(const char* sql, std::string_view table);
  void recordError(std::string_view text, size_t cap);
  static void countStatement();
  // Tells the watcher what the statement may change.
  void noteStatement(std::string_view sql);
  // The failure record: beginCall() at the start of every call, then
  // noteFailure() when it fails, once the engine's text is in place.
  void beginCall();
  void noteFailure(Cause cause);
  template <class F>
  auto recorded(F&& call) {
    beginCall();
    auto out = call();
    if (!out) noteFailure(cause_);
    return out;
  }
  void noteFailureInTransaction();
  Result<void, Error> commitOrReport();
  void keepCommitText(std::string_view text);
  void rollback();
  // Inside transaction(), SQLite has already rolled the whole of it back.
  bool sqliteTransactionLost() const;

  // SQLite (sqlite_engine.cc)
  Result<NamedRows, Error> sqliteExec(std::string_view sql, std::span<const Value> params, bool want_names,
                                      RowVisitor* visitor = nullptr);
  Result<Rows, Error> sqliteQuery(std::string_view sql, std::span<const Value> params, RowVisitor* visitor = nullptr);
  Result<bool, Error> sqliteReadsOnly(std::string_view sql);
  Result<bool, Error> sqliteSingleStatement(std::string_view sql);
  void sqliteClearCache();
  // PostgreSQL (postgres_engine.cc)
  Result<NamedRows, Error> pgExec(std::string_view sql, std::span<const Value> params, bool want_names,
                                  RowVisitor* visitor = nullptr);
  bool pgStream(const char* name, int count, const char* const* values, const int* lengths, const int* formats,
                RowVisitor& visitor, bool& delivered);
  void pgRecordResultError(const PgResult* result);
  Result<void, Error> pgCopyIn(const char* copy_sql, std::string_view data);
  void pgClearCache();
  void pgClose();
  // DuckDB (duckdb_engine.cc)
  Result<NamedRows, Error> dkExec(std::string_view sql, std::span<const Value> params, bool want_names,
                                  RowVisitor* visitor = nullptr);
  void dkClearCache();
  Result<bool, Error> dkReadsOnly(std::string_view sql);
  Result<void, Error> dkAppendRows(std::string_view table, std::span<const Row> rows);
  bool dkAttach(std::shared_ptr<DkDatabase> database);
  void dkClose();
  // Before a statement: reopens a database that must be (outside a
  // transaction() call only), then chooses how commits reach the disk.
  void dkBeforeStatement();
  bool dkReopen();
  void dkGuardLog();

  Engine engine_;
  sqlite3* db_ = nullptr;
  SqlMap<sqlite3_stmt*> stmt_cache_;

  PgConn* pg_ = nullptr;
  SqlMap<std::string> pg_stmts_;  // rewritten text -> statement name
  uint64_t pg_next_ = 0;

  std::shared_ptr<DkDatabase> dk_;
  _duckdb_connection* dk_con_ = nullptr;
  SqlMap<_duckdb_prepared_statement*> dk_stmts_;

  WriteWatcher* watcher_ = nullptr;
  // Inside queryNamedReadOnly's own read-only transaction (DuckDB).
  bool read_only_call_ = false;
  // Between a BEGIN run outside transaction() and its end, as the watcher
  // sees it.
  bool other_transaction_ = false;
  SpinLock mutex_;
  // Between a successful BEGIN and its COMMIT or ROLLBACK inside transaction().
  bool in_transaction_ = false;
  // A statement failed inside the open transaction; PostgreSQL and DuckDB
  // then abort it and would turn the COMMIT into a silent rollback.
  bool failed_in_transaction_ = false;
  // An append failed part-way inside the open transaction (DuckDB).
  bool partial_write_in_transaction_ = false;
  std::string first_failure_text_;
  // Set by the engine path that failed, for run()'s noteFailure().
  Cause cause_ = Cause::refusal;
  // Between the start and the end of a transaction() call, BEGIN and
  // ROLLBACK included.
  bool transaction_call_ = false;
  Cause failed_ = Cause::refusal;
  std::string failure_text_;

  size_t commit_err_len_ = 0;
  char commit_err_buf_[256] = {};
  size_t pg_err_len_ = 0;
  char pg_err_buf_[512] = {};
};

// Why the last open on this thread failed, when the open knows: an engine
// library that failed to load, a SQLite file that cannot be opened or
// written, a PostgreSQL session that cannot write; empty otherwise. The sync
// client's connect clears it.
std::string_view lastEngineFailure();
void clearLastEngineFailure();

// Statements run so far by every Storage of the process (each query, exec,
// append and COPY counts one, BEGIN and COMMIT too): what a benchmark counts.
uint64_t statementsRun();

}  // namespace qv::storage

// The engine-neutral half of Storage: dispatch, transactions, error texts and
// the catalog queries. The engines live in sqlite_engine.cc,
// postgres_engine.cc and duckdb_engine.cc.
#include "storage/storage.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "core/classify.h"
#include "sqlite3.h"
#include "storage/sql_text.h"

namespace qv::storage {

const char* errorName(Error e) {
  switch (e) {
    case Error::OpenFailed:
      return "OpenFailed";
    case Error::PrepareFailed:
      return "PrepareFailed";
    case Error::BindFailed:
      return "BindFailed";
    case Error::StepFailed:
      return "StepFailed";
    case Error::ExecFailed:
      return "ExecFailed";
    case Error::OutOfMemory:
      return "OutOfMemory";
    case Error::ReplicaInUse:
      return "ReplicaInUse";
  }
  return "UnknownError";
}

namespace {
std::atomic<uint64_t> statements_run{0};
}  // namespace

uint64_t statementsRun() { return statements_run.load(std::memory_order_relaxed); }

void Storage::countStatement() { statements_run.fetch_add(1, std::memory_order_relaxed); }

Storage::~Storage() { close(); }

void Storage::noteStatement(std::string_view sql) {
  const std::string_view text = trimSql(sql);
  // transaction() and the read-only call tell of their own BEGIN, COMMIT
  // and ROLLBACK; another transaction's end is taken for a loss, since what
  // a COMMIT ended is not known (PostgreSQL ends a failed one as a rollback).
  const bool own_control = transaction_call_ || read_only_call_;
  switch (statementKind(text)) {
    case StatementKind::changesNoTable:
      return;
    case StatementKind::begins:
      if (!own_control) other_transaction_ = true;
      return;
    case StatementKind::commits:
    case StatementKind::rollback:
      if (own_control) return;
      other_transaction_ = false;
      watcher_->lost();
      return;
    case StatementKind::toSavepoint:
      if (in_transaction_) {
        watcher_->savepointRolledBack();
      } else if (!own_control) {
        watcher_->lost();
      }
      return;
    case StatementKind::mayWrite:
      break;
  }
  const std::span<const std::string_view> tables = watcher_->watchedTables();
  for (size_t i = 0; i < tables.size(); ++i) {
    if (text.find(tables[i]) != std::string_view::npos) watcher_->wrote(i);
  }
}

Result<NamedRows, Error> Storage::run(std::string_view sql, std::span<const Value> params, bool want_names,
                                      RowVisitor* visitor) {
  countStatement();
  if (watcher_ != nullptr) noteStatement(sql);
  return recorded([&]() -> Result<NamedRows, Error> {
    try {
      switch (engine_) {
        case Engine::sqlite:
          return sqliteExec(sql, params, want_names, visitor);
        case Engine::postgres:
          return pgExec(sql, params, want_names, visitor);
        case Engine::duckdb:
          return dkExec(sql, params, want_names, visitor);
      }
    } catch (const std::bad_alloc&) {
      cause_ = Cause::memory;
      return unexpected(Error::OutOfMemory);
    }
    return unexpected(Error::ExecFailed);
  });
}

Result<Rows, Error> Storage::query(std::string_view sql, std::span<const Value> params) {
  auto result = run(sql, params, false);
  if (!result) return unexpected(result.error());
  return std::move(result->rows);
}

Result<NamedRows, Error> Storage::queryNamed(std::string_view sql, std::span<const Value> params) {
  return run(sql, params, true);
}

Result<bool, Error> Storage::singleStatement(std::string_view sql) {
  return recorded([&]() -> Result<bool, Error> {
    try {
      if (engine_ == Engine::sqlite) return sqliteSingleStatement(sql);
      return !core::hasStatementBreak(sql);
    } catch (const std::bad_alloc&) {
      cause_ = Cause::memory;
      return unexpected(Error::OutOfMemory);
    }
  });
}

Result<bool, Error> Storage::readsOnly(std::string_view sql) {
  return recorded([&]() -> Result<bool, Error> {
    try {
      switch (engine_) {
        case Engine::sqlite:
          return sqliteReadsOnly(sql);
        case Engine::postgres:
          return true;
        case Engine::duckdb:
          return dkReadsOnly(sql);
      }
    } catch (const std::bad_alloc&) {
      cause_ = Cause::memory;
      return unexpected(Error::OutOfMemory);
    }
    return unexpected(Error::ExecFailed);
  });
}

Result<NamedRows, Error> Storage::queryNamedReadOnly(std::string_view sql, std::span<const Value> params) {
  return runReadOnly(sql, params, nullptr);
}

Result<void, Error> Storage::visitReadOnly(std::string_view sql, std::span<const Value> params, RowVisitor& visitor) {
  auto result = runReadOnly(sql, params, &visitor);
  if (!result) return unexpected(result.error());
  return {};
}

Result<NamedRows, Error> Storage::runReadOnly(std::string_view sql, std::span<const Value> params,
                                              RowVisitor* visitor) {
  if (engine_ != Engine::duckdb) return run(sql, params, true, visitor);
  read_only_call_ = true;
  if (auto begun = execSimple("BEGIN TRANSACTION READ ONLY"); !begun) {
    read_only_call_ = false;
    return unexpected(begun.error());
  }
  auto result = run(sql, params, true, visitor);
  // Keep the query's own failure (its text for errMsg, whether it was the
  // database's) over the rollback's, which is of no use.
  std::string text(errMsg());
  const Cause cause = failed_;
  (void)execSimple("ROLLBACK");
  read_only_call_ = false;
  if (!result) {
    recordError(text, text.size());
    failed_ = cause;
  }
  return result;
}

Result<void, Error> Storage::execSimple(std::string_view sql) {
  auto result = run(sql, {}, false);
  if (!result) return unexpected(result.error());
  return {};
}

Result<void, Error> Storage::transaction(void* context, BodyFn body) {
  std::lock_guard<SpinLock> guard(mutex_);
  struct Leave {
    Storage& s;
    bool committed = false;
    ~Leave() {
      s.in_transaction_ = false;
      s.transaction_call_ = false;
      if (s.watcher_ == nullptr) return;
      if (committed) {
        s.watcher_->committed();
      } else {
        s.watcher_->lost();
      }
    }
  } leave{*this};
  // A database that must be reopened is, before this transaction begins.
  if (engine_ == Engine::duckdb) dkBeforeStatement();
  transaction_call_ = true;
  failed_ = Cause::refusal;
  failed_in_transaction_ = false;
  partial_write_in_transaction_ = false;
  first_failure_text_.clear();
  if (auto begun = execSimple("BEGIN IMMEDIATE;"); !begun) return begun;
  in_transaction_ = true;
  Result<void, Error> outcome;
  try {
    outcome = body(context, *this);
  } catch (const std::bad_alloc&) {
    outcome = unexpected(Error::OutOfMemory);
  } catch (...) {
    // Left open, the transaction would be committed with the next one
    // (PostgreSQL) or refuse every later BEGIN (SQLite, DuckDB).
    in_transaction_ = false;
    rollback();
    throw;
  }
  in_transaction_ = false;
  if (!outcome) {
    rollback();
    return outcome;
  }
  auto committed = commitOrReport();
  leave.committed = committed.has_value();
  return committed;
}

bool Storage::sqliteTransactionLost() const {
  return engine_ == Engine::sqlite && db_ != nullptr && sqlite3_get_autocommit(db_) != 0;
}

void Storage::rollback() {
  // SQLite may have rolled back already; a second ROLLBACK would only put
  // "no transaction is active" in place of the failure's own text.
  if (sqliteTransactionLost()) return;
  // So may DuckDB after a failed COMMIT, and PostgreSQL's connection may be
  // gone: the failure that led here is what the caller needs to hear of, so
  // the ROLLBACK's own failure is not recorded.
  // Kept without allocating: this also runs while an exception passes.
  char text[sizeof pg_err_buf_];
  const size_t length = pg_err_len_;
  std::memcpy(text, pg_err_buf_, length);
  const Cause cause = failed_;
  std::string kept;
  kept.swap(failure_text_);
  if (!execSimple("ROLLBACK;")) {
    std::memcpy(pg_err_buf_, text, length);
    pg_err_len_ = length;
    if (length < sizeof pg_err_buf_) pg_err_buf_[length] = '\0';
    failed_ = cause;
  }
  failure_text_.swap(kept);
}

void Storage::keepCommitText(std::string_view text) {
  commit_err_len_ = std::min(text.size(), sizeof commit_err_buf_ - 1);
  std::memcpy(commit_err_buf_, text.data(), commit_err_len_);
  commit_err_buf_[commit_err_len_] = '\0';
}

Result<void, Error> Storage::commitOrReport() {
  auto refuse = [this](std::string_view cause) -> Result<void, Error> {
    keepCommitText(cause);
    rollback();
    return unexpected(Error::StepFailed);
  };
  // SQLite left the transaction after an error that rolls all of it back
  // (SQLITE_FULL, SQLITE_IOERR, SQLITE_NOMEM); the body's later statements
  // were refused, and there is nothing left to commit.
  if (sqliteTransactionLost()) return refuse(errMsg());
  // DuckDB keeps the transaction going after a failed append, with the rows
  // appended before the failure in it: committing would store part of it.
  if (partial_write_in_transaction_) return refuse(first_failure_text_);
  // PostgreSQL and DuckDB abort a transaction in which a statement failed and
  // then answer COMMIT with success while rolling everything back. A body that
  // carried on past such a failure must not see its work reported as saved:
  // when any statement failed, ask the engine whether the transaction still
  // stands (an aborted one refuses every statement) before committing.
  if (failed_in_transaction_ && engine_ != Engine::sqlite) {
    std::string cause = first_failure_text_;
    if (auto probe = execSimple("SELECT 1"); !probe) {
      recordError(cause, engine_ == Engine::postgres ? sizeof pg_err_buf_ : sizeof pg_err_buf_ - 1);
      return refuse(cause);
    }
  }
  auto committed = execSimple("COMMIT;");
  if (committed) return committed;
  keepCommitText(errMsg());
  rollback();
  return committed;
}

void Storage::recordError(std::string_view text, size_t cap) {
  pg_err_len_ = std::min({text.size(), cap, sizeof pg_err_buf_});
  std::memmove(pg_err_buf_, text.data(), pg_err_len_);
  if (pg_err_len_ < sizeof pg_err_buf_) pg_err_buf_[pg_err_len_] = '\0';
  noteFailureInTransaction();
}

void Storage::beginCall() {
  cause_ = Cause::refusal;
  if (!transaction_call_) failed_ = Cause::refusal;
}

void Storage::noteFailure(Cause cause) {
  // A storage failure decides the fate of the transaction it happened in:
  // what fails after it (the statements SQLite then refuses, the ROLLBACK
  // on a lost connection) must not hide it.
  if (transaction_call_ && failed_ != Cause::refusal) return;
  failed_ = cause;
  try {
    failure_text_.assign(errMsg());
  } catch (const std::bad_alloc&) {
    failure_text_.clear();
  }
}

void Storage::noteFailureInTransaction() {
  if (!in_transaction_ || failed_in_transaction_) return;
  failed_in_transaction_ = true;
  first_failure_text_.assign(pg_err_buf_, pg_err_len_);
}

std::string_view Storage::errMsg() const {
  if (engine_ == Engine::sqlite) return db_ != nullptr ? std::string_view(sqlite3_errmsg(db_)) : std::string_view();
  return {pg_err_buf_, pg_err_len_};
}

CacheStats Storage::cacheStats() {
  CacheStats stats;
  if (engine_ != Engine::sqlite || db_ == nullptr) return stats;
  auto read = [this](int op) -> int64_t {
    int current = 0;
    int highwater = 0;
    return sqlite3_db_status(db_, op, &current, &highwater, 1) == SQLITE_OK ? current : 0;
  };
  stats.hit = read(SQLITE_DBSTATUS_CACHE_HIT);
  stats.miss = read(SQLITE_DBSTATUS_CACHE_MISS);
  stats.write = read(SQLITE_DBSTATUS_CACHE_WRITE);
  return stats;
}

Result<std::vector<std::string>, Error> Storage::firstCells(const char* sql, std::string_view table) {
  const Value param = Value::text(std::string(table));
  auto rows = query(sql, std::span<const Value>(&param, 1));
  if (!rows) return unexpected(rows.error());
  std::vector<std::string> cells;
  cells.reserve(rows->size());
  for (Row& row : *rows) cells.push_back(row.empty() ? std::string() : std::move(row[0].bytes()));
  return cells;
}

Result<std::vector<std::string>, Error> Storage::tableColumns(std::string_view table) {
  switch (engine_) {
    case Engine::sqlite:
      return firstCells("SELECT name FROM pragma_table_info(?)", table);
    case Engine::postgres:
      return firstCells(
          "SELECT column_name::text FROM information_schema.columns WHERE table_schema = current_schema() AND "
          "table_name = ? ORDER BY ordinal_position",
          table);
    case Engine::duckdb:
      return firstCells(
          "SELECT column_name FROM information_schema.columns WHERE table_name = ? ORDER BY ordinal_position", table);
  }
  return unexpected(Error::ExecFailed);
}

Result<std::vector<std::string>, Error> Storage::tablePkColumns(std::string_view table) {
  switch (engine_) {
    case Engine::sqlite:
      return firstCells("SELECT name FROM pragma_table_info(?) WHERE pk > 0 ORDER BY pk", table);
    case Engine::postgres:
      return firstCells(
          "SELECT a.attname::text FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = "
          "ANY(i.indkey) WHERE i.indrelid = to_regclass(?) AND i.indisprimary ORDER BY array_position(i.indkey, "
          "a.attnum)",
          table);
    case Engine::duckdb:
      return firstCells(
          "SELECT unnest(constraint_column_names) FROM duckdb_constraints() WHERE table_name = ? AND "
          "constraint_type = 'PRIMARY KEY'",
          table);
  }
  return unexpected(Error::ExecFailed);
}

Result<std::vector<std::string>, Error> Storage::indexNames(std::string_view table) {
  switch (engine_) {
    case Engine::sqlite:
      return firstCells(
          "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name = ? AND name NOT LIKE 'sqlite_%'", table);
    case Engine::postgres:
      return firstCells(
          "SELECT indexname::text FROM pg_indexes WHERE schemaname = current_schema() AND tablename = ? AND "
          "indexname NOT LIKE '%_pkey'",
          table);
    case Engine::duckdb:
      return firstCells("SELECT index_name FROM duckdb_indexes() WHERE table_name = ? AND NOT is_primary", table);
  }
  return unexpected(Error::ExecFailed);
}

Result<std::optional<std::string>, Error> Storage::tableDdl(std::string_view table) {
  if (engine_ != Engine::sqlite) return std::optional<std::string>();
  const Value param = Value::text(std::string(table));
  auto rows = query("SELECT sql FROM sqlite_master WHERE type='table' AND name = ?", std::span<const Value>(&param, 1));
  if (!rows) return unexpected(rows.error());
  if (rows->empty() || rows->front().empty() || rows->front()[0].tag() != Value::Tag::Text) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(rows->front()[0].bytes()));
}

void Storage::clearStmtCache() {
  switch (engine_) {
    case Engine::sqlite:
      sqliteClearCache();
      break;
    case Engine::postgres:
      pgClearCache();
      break;
    case Engine::duckdb:
      dkClearCache();
      break;
  }
}

void Storage::close() {
  clearStmtCache();
  switch (engine_) {
    case Engine::sqlite:
      if (db_ != nullptr) sqlite3_close(db_);
      db_ = nullptr;
      break;
    case Engine::postgres:
      pgClose();
      break;
    case Engine::duckdb:
      dkClose();
      break;
  }
}

size_t Storage::cachedStatementsForTest() const {
  switch (engine_) {
    case Engine::sqlite:
      return stmt_cache_.size();
    case Engine::postgres:
      return pg_stmts_.size();
    case Engine::duckdb:
      return dk_stmts_.size();
  }
  return 0;
}

}  // namespace qv::storage

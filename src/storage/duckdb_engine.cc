// The DuckDB engine over libduckdb (loaded at run time): opening the database
// and a shared second connection, reopening both after a failure DuckDB does
// not take back whole, the guard that keeps commits off the log on a nearly
// full disk, the statement path with its cache and trace, the appender, and
// the cache and close branches.
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "storage/duckdb_api.h"
#include "storage/duckdb_read.h"
#include "storage/sql_text.h"
#include "storage/storage.h"

namespace qv::storage {

namespace {

// DuckDB texts are kept as at most 511 bytes and a NUL.
constexpr size_t kDuckErrorCap = 511;
constexpr size_t kTraceBytes = 300;

// DuckDB 1.5.6 ends the process when a commit whose log write fails at its
// last flush (the disk just filled) had deleted a key and written it again,
// as it does for every UPDATE of an indexed column: taking the commit back
// re-adds the old key beside the new one, and the error is thrown on one of
// its own threads from a function that may not throw. A commit that
// checkpoints instead of writing the log never takes that path; a failed
// checkpoint only invalidates the database, which is then reopened. So
// while the database's file system has less room than kDuckdbLowRoom, every
// commit checkpoints (slower, and only then). That room is more than the log
// of any one transaction the client writes; a disk that another process
// fills from above it within one commit can still meet the fault.
constexpr const char* kCheckpointEveryCommit =
    "SET checkpoint_threshold = '0b'; SET auto_checkpoint_skip_wal_threshold = 0";
constexpr const char* kLogEveryCommit = "RESET checkpoint_threshold; RESET auto_checkpoint_skip_wal_threshold";

class ResultGuard {
 public:
  ResultGuard() = default;
  ResultGuard(const ResultGuard&) = delete;
  ResultGuard& operator=(const ResultGuard&) = delete;
  ~ResultGuard() { dk().duckdb_destroy_result(&result); }
  duckdb_result result{};
};

// Destroys a prepared statement that is not kept in the cache.
class PreparedRelease {
 public:
  PreparedRelease(duckdb_prepared_statement& stmt, bool cached) : stmt_(stmt), cached_(cached) {}
  PreparedRelease(const PreparedRelease&) = delete;
  PreparedRelease& operator=(const PreparedRelease&) = delete;
  ~PreparedRelease() {
    if (!cached_) dk().duckdb_destroy_prepare(&stmt_);
  }

 private:
  duckdb_prepared_statement& stmt_;
  bool cached_;
};

// A value whose type is not the one the statement gave its parameter makes
// DuckDB bind and plan the statement again at every run, which costs more
// than the run: an integer or a real goes in the parameter's own type when it
// fits, else as it is (and DuckDB's cast reports what does not fit).
duckdb_state bindInteger(duckdb_prepared_statement stmt, idx_t index, int64_t v) {
  const DkApi& api = dk();
  std::optional<duckdb_state> typed;
  auto as = [&]<typename T>(duckdb_state (*bindAs)(duckdb_prepared_statement, idx_t, T)) {
    if (std::in_range<T>(v)) typed = bindAs(stmt, index, static_cast<T>(v));
  };
  switch (api.duckdb_param_type(stmt, index)) {
    case DUCKDB_TYPE_INTEGER:
      as(api.duckdb_bind_int32);
      break;
    case DUCKDB_TYPE_SMALLINT:
      as(api.duckdb_bind_int16);
      break;
    case DUCKDB_TYPE_TINYINT:
      as(api.duckdb_bind_int8);
      break;
    case DUCKDB_TYPE_UBIGINT:
      as(api.duckdb_bind_uint64);
      break;
    case DUCKDB_TYPE_UINTEGER:
      as(api.duckdb_bind_uint32);
      break;
    case DUCKDB_TYPE_USMALLINT:
      as(api.duckdb_bind_uint16);
      break;
    case DUCKDB_TYPE_UTINYINT:
      as(api.duckdb_bind_uint8);
      break;
    default:
      break;
  }
  return typed ? *typed : api.duckdb_bind_int64(stmt, index, v);
}

duckdb_state bindReal(duckdb_prepared_statement stmt, idx_t index, double v) {
  const DkApi& api = dk();
  // Not NaN, not infinite and within FLOAT's range.
  if (api.duckdb_param_type(stmt, index) == DUCKDB_TYPE_FLOAT && std::fabs(v) <= std::numeric_limits<float>::max()) {
    return api.duckdb_bind_float(stmt, index, static_cast<float>(v));
  }
  return api.duckdb_bind_double(stmt, index, v);
}

duckdb_state bind(duckdb_prepared_statement stmt, idx_t index, const Value& value) {
  const DkApi& api = dk();
  switch (value.tag()) {
    case Value::Tag::Null:
      return api.duckdb_bind_null(stmt, index);
    case Value::Tag::Integer:
      return bindInteger(stmt, index, value.asInt());
    case Value::Tag::Real:
      return bindReal(stmt, index, value.asReal());
    case Value::Tag::Text:
      return api.duckdb_bind_varchar_length(stmt, index, value.bytes().data(), value.bytes().size());
    case Value::Tag::Blob:
      return api.duckdb_bind_blob(stmt, index, value.bytes().data(), value.bytes().size());
    case Value::Tag::Boolean:
      return api.duckdb_bind_boolean(stmt, index, value.asBool());
  }
  return DuckDBError;
}

duckdb_state append(duckdb_appender appender, const Value& value) {
  const DkApi& api = dk();
  switch (value.tag()) {
    case Value::Tag::Null:
      return api.duckdb_append_null(appender);
    case Value::Tag::Integer:
      return api.duckdb_append_int64(appender, value.asInt());
    case Value::Tag::Real:
      return api.duckdb_append_double(appender, value.asReal());
    case Value::Tag::Text:
      return api.duckdb_append_varchar_length(appender, value.bytes().data(), value.bytes().size());
    case Value::Tag::Blob:
      return api.duckdb_append_blob(appender, value.bytes().data(), value.bytes().size());
    case Value::Tag::Boolean:
      return api.duckdb_append_bool(appender, value.asBool());
  }
  return DuckDBError;
}

std::string_view orDefault(const char* text, const char* fallback) {
  return text != nullptr ? std::string_view(text) : std::string_view(fallback);
}

bool startsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [text](std::string_view prefix) { return text.starts_with(prefix); });
}

// What a failure says of its cause, from its type where DuckDB gives one and
// else from the type's name that begins its text (a failed prepare or
// append). A fatal error (the database is then unusable until reopened:
// this comes first, since an invalidated database answers every statement
// so), an I/O error and an interrupt are failures of the database; memory
// running out is told apart, since a smaller transaction may fit.
//
// A commit that fails is a transaction error whatever its cause, which its
// text names after "Failed to commit: ": a file it could not write (its log
// on a full disk: "Could not write file ...: No space left on device"), a
// block it could not pin for memory, a checkpoint after it that failed. Only
// the start of that cause is looked at: further on, a text may quote values
// of the data.
Cause causeOf(duckdb_error_type type, std::string_view text) {
  if (type == DUCKDB_ERROR_FATAL || text.starts_with("FATAL Error")) return Cause::database;
  if (type == DUCKDB_ERROR_OUT_OF_MEMORY || text.starts_with("Out of Memory Error")) return Cause::memory;
  if (type == DUCKDB_ERROR_IO || type == DUCKDB_ERROR_INTERRUPT ||
      startsWithAny(text, {"IO Error", "INTERRUPT Error"})) {
    return Cause::database;
  }
  constexpr std::string_view kTransaction = "TransactionContext Error: ";
  constexpr std::string_view kCommit = "Failed to commit: ";
  if (!text.starts_with(kTransaction)) return Cause::refusal;
  std::string_view cause = text.substr(kTransaction.size());
  if (cause.starts_with(kCommit)) cause.remove_prefix(kCommit.size());
  if (startsWithAny(cause, {"Out of Memory Error", "failed to pin block", "could not allocate block",
                            "failed to allocate data", "Failed to allocate block"})) {
    return Cause::memory;
  }
  if (startsWithAny(cause, {"IO Error", "Could not write file", "Could not write to file", "Failed to write to file",
                            "Could not read from file", "Could not read enough bytes from file", "Could not fsync file",
                            "Could not truncate file", "Could not seek to location", "Could not get file position",
                            "Failed to create checkpoint"})) {
    return Cause::database;
  }
  return Cause::refusal;
}

// Whether a failed COMMIT says the transaction stood: its log was written
// and synced, and only the automatic checkpoint after it failed. DuckDB
// answers that as a fatal error and invalidates the database, which is
// reopened (replaying the log) before the next statement.
bool committedButNotCheckpointed(std::string_view statement, std::string_view text) {
  constexpr std::string_view kCommit = "commit";
  if (statement.size() != kCommit.size() || !std::equal(statement.begin(), statement.end(), kCommit.begin(),
                                                        [](char a, char b) { return (a | 0x20) == b; })) {
    return false;
  }
  for (std::string_view prefix : {"FATAL Error: ", "TransactionContext Error: ", "Failed to commit: "}) {
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  }
  return text.starts_with("Transaction COMMIT succeeded and is durable");
}

// Whether DuckDB may hold state from a failure it did not take back whole:
// a commit that failed (taking it back can leave its keys in the index,
// where later inserts of them are refused, and a checkpoint would write
// them to the file), or a fatal or internal error (the database then
// refuses every statement as invalidated until it is opened again).
bool needsReopen(duckdb_error_type type, std::string_view text) {
  return type == DUCKDB_ERROR_FATAL || type == DUCKDB_ERROR_INTERNAL ||
         startsWithAny(text, {"FATAL Error", "INTERNAL Error", "TransactionContext Error: Failed to commit"});
}

// Opens the database on one thread: a replica that follows a stream runs
// many small statements, and with a thread pool each of them is handed to
// and waited back from DuckDB's worker threads, which costs more CPU than
// the statement itself. `why` receives DuckDB's text of a failed open.
duckdb_state openOnOneThread(const char* path, duckdb_database* db, char** why) {
  const DkApi& api = dk();
  duckdb_config config = nullptr;
  if (api.duckdb_create_config(&config) != DuckDBSuccess) {
    api.duckdb_destroy_config(&config);
    return DuckDBError;
  }
  (void)api.duckdb_set_config(config, "threads", "1");
  const duckdb_state opened = api.duckdb_open_ext(path, db, config, why);
  api.duckdb_destroy_config(&config);
  return opened;
}

}  // namespace

// One DuckDB database and the handles open on it. They are reopened
// together: a connection keeps its database instance alive, and a second
// instance on the same file would write it beside the first.
struct DkDatabase {
  DkDatabase() = default;
  DkDatabase(const DkDatabase&) = delete;
  DkDatabase& operator=(const DkDatabase&) = delete;
  ~DkDatabase() {
    if (db != nullptr) dk().duckdb_close(&db);
  }

  std::string path;
  duckdb_database db = nullptr;
  std::vector<Storage*> handles;
  // The handle that opened it; its session keeps times in UTC.
  Storage* opener = nullptr;
  // Reopen before the next statement outside a transaction() call.
  bool stale = false;
  // Every commit checkpoints instead of writing the log (dkGuardLog).
  bool log_bypassed = false;
  uint64_t low_room = kDuckdbLowRoom;
};

Storage::Opened Storage::openDuckdb(const char* path) {
  try {
    if (!duckdbLibrary().ensureLoaded()) return unexpected(Error::OpenFailed);
    auto database = std::make_shared<DkDatabase>();
    if (path != nullptr) database->path = path;
    char* why = nullptr;
    const duckdb_state opened = openOnOneThread(path, &database->db, &why);
    if (why != nullptr) dk().duckdb_free(why);
    if (opened != DuckDBSuccess) return unexpected(Error::OpenFailed);
    std::unique_ptr<Storage> storage(new Storage(Engine::duckdb));
    if (!storage->dkAttach(std::move(database))) return unexpected(Error::OpenFailed);
    storage->dk_->opener = storage.get();
    (void)storage->execSimple("SET TimeZone = 'UTC'");
    return storage;
  } catch (const std::bad_alloc&) {
    return unexpected(Error::OutOfMemory);
  }
}

Storage::Opened Storage::openDuckdbShared(Storage& rw) {
  try {
    if (rw.engine_ != Engine::duckdb || rw.dk_ == nullptr || rw.dk_->db == nullptr) {
      return unexpected(Error::OpenFailed);
    }
    std::unique_ptr<Storage> storage(new Storage(Engine::duckdb));
    if (!storage->dkAttach(rw.dk_)) return unexpected(Error::OpenFailed);
    return storage;
  } catch (const std::bad_alloc&) {
    return unexpected(Error::OutOfMemory);
  }
}

bool Storage::dkAttach(std::shared_ptr<DkDatabase> database) {
  database->handles.push_back(this);
  dk_ = std::move(database);
  return dk().duckdb_connect(dk_->db, &dk_con_) == DuckDBSuccess;
}

void Storage::dkBeforeStatement() {
  if (dk_ == nullptr) return;
  if (dk_->stale && !transaction_call_) (void)dkReopen();
  if (!in_transaction_) dkGuardLog();
}

bool Storage::dkReopen() {
  // Held here: the handles below may be the last to refer to it.
  const std::shared_ptr<DkDatabase> database = dk_;
  for (const Storage* handle : database->handles) {
    if (handle->transaction_call_) return false;
  }
  const DkApi& api = dk();
  // Closing would checkpoint, writing to the file what the failure left in
  // memory; the log already holds every commit that succeeded.
  for (const Storage* handle : database->handles) {
    if (handle->dk_con_ == nullptr) continue;
    (void)api.duckdb_query(handle->dk_con_, "PRAGMA disable_checkpoint_on_shutdown", nullptr);
    break;
  }
  for (Storage* handle : database->handles) {
    handle->dkClearCache();
    if (handle->dk_con_ != nullptr) api.duckdb_disconnect(&handle->dk_con_);
    handle->dk_con_ = nullptr;
    // What the database holds is what its log replays, which a copy kept
    // beside it may not know.
    handle->other_transaction_ = false;
    if (handle->watcher_ != nullptr) handle->watcher_->lost();
  }
  if (database->db != nullptr) api.duckdb_close(&database->db);
  database->db = nullptr;
  database->log_bypassed = false;
  char* why = nullptr;
  if (openOnOneThread(database->path.c_str(), &database->db, &why) != DuckDBSuccess) {
    recordError(orDefault(why, "could not open the database again"), kDuckErrorCap);
    if (why != nullptr) api.duckdb_free(why);
    database->db = nullptr;
    return false;
  }
  bool connected = true;
  for (Storage* handle : database->handles) {
    if (api.duckdb_connect(database->db, &handle->dk_con_) == DuckDBSuccess) continue;
    handle->dk_con_ = nullptr;
    connected = false;
  }
  if (database->opener != nullptr && database->opener->dk_con_ != nullptr) {
    (void)api.duckdb_query(database->opener->dk_con_, "SET TimeZone = 'UTC'", nullptr);
  }
  database->stale = !connected;
  if (!connected) return false;
  log::warning(log::Scope::Libqv, "{s}: database reopened after a failure it could not take back whole",
               {std::string_view(database->path)});
  return true;
}

void Storage::dkGuardLog() {
  if (dk_con_ == nullptr) return;
  struct statvfs fs {};
  if (::statvfs(dk_->path.c_str(), &fs) != 0) return;
  const bool low = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < dk_->low_room;
  if (low == dk_->log_bypassed) return;
  if (dk().duckdb_query(dk_con_, low ? kCheckpointEveryCommit : kLogEveryCommit, nullptr) == DuckDBSuccess) {
    dk_->log_bypassed = low;
  }
}

Result<NamedRows, Error> Storage::dkExec(std::string_view sql, std::span<const Value> params, bool want_names,
                                         RowVisitor* visitor) {
  dkBeforeStatement();
  if (dk_con_ == nullptr) {
    cause_ = Cause::database;
    return unexpected(Error::ExecFailed);
  }
  const std::string_view trimmed = trimSql(sql);
  if (isPragma(trimmed)) return NamedRows{};
  const std::string text = isBeginImmediate(trimmed) ? std::string("BEGIN TRANSACTION") : std::string(trimmed);

  if (std::getenv("QV_DEBUG_SQL") != nullptr && log::enabled(log::Level::Info)) {
    std::string line = "SQL[" + std::to_string(params.size()) + "] ";
    line.append(text, 0, std::min(text.size(), kTraceBytes));
    log::infoText(line);
  }

  const DkApi& api = dk();
  duckdb_prepared_statement stmt = nullptr;
  bool cached = false;
  // Statements without parameters are prepared too: DuckDB refuses to
  // prepare a text holding several statements, and names that reach DDL come
  // from outside, so one text must run one statement. Of those, row writes
  // and transaction control are kept, which run again and again (BEGIN,
  // COMMIT, the batch upsert).
  const bool keep = !params.empty() || runsAgainAsIs(trimSql(text));
  if (auto hit = keep ? dk_stmts_.find(text) : dk_stmts_.end(); hit != dk_stmts_.end()) {
    stmt = hit->second;
    cached = true;
  } else {
    if (api.duckdb_prepare(dk_con_, text.c_str(), &stmt) != DuckDBSuccess) {
      const std::string_view why = orDefault(api.duckdb_prepare_error(stmt), "prepare failed");
      recordError(why, kDuckErrorCap);
      cause_ = causeOf(DUCKDB_ERROR_INVALID, why);
      if (needsReopen(DUCKDB_ERROR_INVALID, why)) dk_->stale = true;
      api.duckdb_destroy_prepare(&stmt);
      return unexpected(Error::PrepareFailed);
    }
    if (keep && dk_stmts_.size() < kStmtCacheLimit) {
      try {
        dk_stmts_.emplace(text, stmt);
        cached = true;
      } catch (const std::bad_alloc&) {
        // Used for this call only.
      }
    }
  }
  PreparedRelease release(stmt, cached);

  for (size_t i = 0; i < params.size(); ++i) {
    if (bind(stmt, i + 1, params[i]) != DuckDBSuccess) {
      recordError("bind failed", kDuckErrorCap);
      return unexpected(Error::BindFailed);
    }
  }
  ResultGuard guard;
  // A visitor takes the rows chunk by chunk from a streaming result.
  const duckdb_state executed = visitor != nullptr ? api.duckdb_execute_prepared_streaming(stmt, &guard.result)
                                                   : api.duckdb_execute_prepared(stmt, &guard.result);
  auto failResult = [&](const char* fallback) {
    const std::string_view why = orDefault(api.duckdb_result_error(&guard.result), fallback);
    const duckdb_error_type type = api.duckdb_result_error_type(&guard.result);
    recordError(why, kDuckErrorCap);
    cause_ = causeOf(type, why);
    if (needsReopen(type, why)) dk_->stale = true;
    return unexpected(Error::StepFailed);
  };
  if (executed != DuckDBSuccess) {
    const char* why = api.duckdb_result_error(&guard.result);
    if (why != nullptr && committedButNotCheckpointed(text, why)) {
      dk_->stale = true;
      log::warning(log::Scope::Libqv, "{s}: commit kept; the checkpoint after it failed: {s}",
                   {std::string_view(dk_->path), std::string_view(why)});
      return NamedRows{};
    }
    return failResult(params.empty() ? "query failed" : "execute failed");
  }
  if (visitor == nullptr) return duckdb_read::readResult(guard.result, want_names);
  if (!duckdb_read::visitResult(guard.result, *visitor)) return failResult("fetch failed");
  return NamedRows{};
}

Result<bool, Error> Storage::dkReadsOnly(std::string_view sql) {
  dkBeforeStatement();
  if (dk_con_ == nullptr) return unexpected(Error::ExecFailed);
  const DkApi& api = dk();
  const std::string text(trimSql(sql));
  duckdb_prepared_statement stmt = nullptr;
  if (api.duckdb_prepare(dk_con_, text.c_str(), &stmt) != DuckDBSuccess) {
    const std::string_view why = orDefault(api.duckdb_prepare_error(stmt), "prepare failed");
    recordError(why, kDuckErrorCap);
    if (needsReopen(DUCKDB_ERROR_INVALID, why)) dk_->stale = true;
    api.duckdb_destroy_prepare(&stmt);
    return unexpected(Error::PrepareFailed);
  }
  const duckdb_statement_type type = api.duckdb_prepared_statement_type(stmt);
  api.duckdb_destroy_prepare(&stmt);
  return type == DUCKDB_STATEMENT_TYPE_SELECT || type == DUCKDB_STATEMENT_TYPE_EXPLAIN;
}

Result<void, Error> Storage::dkAppend(std::string_view table, std::span<const Row> rows) {
  countStatement();
  return recorded([&] { return dkAppendRows(table, rows); });
}

Result<void, Error> Storage::dkAppendRows(std::string_view table, std::span<const Row> rows) {
  if (engine_ == Engine::duckdb) dkBeforeStatement();
  if (engine_ != Engine::duckdb || dk_con_ == nullptr) {
    cause_ = Cause::database;
    return unexpected(Error::ExecFailed);
  }
  const DkApi& api = dk();
  const std::string name(table);
  duckdb_appender appender = nullptr;
  if (api.duckdb_appender_create(dk_con_, nullptr, name.c_str(), &appender) != DuckDBSuccess) {
    const std::string_view why = orDefault(api.duckdb_appender_error(appender), "appender failed");
    recordError(why, kDuckErrorCap);
    cause_ = causeOf(DUCKDB_ERROR_INVALID, why);
    if (needsReopen(DUCKDB_ERROR_INVALID, why)) dk_->stale = true;
    api.duckdb_appender_destroy(&appender);
    return unexpected(Error::ExecFailed);
  }
  auto failAppend = [&](const char* fallback) -> Result<void, Error> {
    const std::string_view why = orDefault(api.duckdb_appender_error(appender), fallback);
    recordError(why, kDuckErrorCap);
    cause_ = causeOf(DUCKDB_ERROR_INVALID, why);
    if (needsReopen(DUCKDB_ERROR_INVALID, why)) dk_->stale = true;
    // The rows before the failure stay in the transaction (destroying the
    // appender flushes them), which DuckDB does not abort.
    if (in_transaction_) partial_write_in_transaction_ = true;
    api.duckdb_appender_destroy(&appender);
    return unexpected(Error::StepFailed);
  };
  for (const Row& row : rows) {
    for (const Value& value : row) {
      if (append(appender, value) != DuckDBSuccess) return failAppend("append failed");
    }
    if (api.duckdb_appender_end_row(appender) != DuckDBSuccess) return failAppend("append failed");
  }
  if (api.duckdb_appender_close(appender) != DuckDBSuccess) return failAppend("appender close failed");
  api.duckdb_appender_destroy(&appender);
  return {};
}

void Storage::setLowRoomForTest(uint64_t bytes) {
  if (dk_ != nullptr) dk_->low_room = bytes;
}

void Storage::dkClearCache() {
  for (auto& [sql, stmt] : dk_stmts_) dk().duckdb_destroy_prepare(&stmt);
  dk_stmts_.clear();
}

void Storage::dkClose() {
  if (dk_con_ != nullptr) dk().duckdb_disconnect(&dk_con_);
  dk_con_ = nullptr;
  if (dk_ == nullptr) return;
  std::erase(dk_->handles, this);
  if (dk_->opener == this) dk_->opener = nullptr;
  dk_.reset();
}

}  // namespace qv::storage

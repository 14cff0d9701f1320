// The SQLite engine: opening read-write and read-only, the statement cache,
// binding and reading rows.
#include <new>
#include <string>

#include "sqlite3.h"
#include "storage/engine_loader.h"
#include "storage/sql_text.h"
#include "storage/storage.h"

namespace qv::storage {

namespace {

// How long a statement waits for a lock that another connection holds (a
// host or a tool with the replica open) before it fails with SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 3000;

// What a failure's code says of its cause, by its primary code (an extended
// code keeps it in its low byte).
Cause causeOf(int rc) {
  switch (rc & 0xff) {
    case SQLITE_NOMEM:
      return Cause::memory;
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_PROTOCOL:
      return Cause::database;
    default:
      return Cause::refusal;
  }
}

// Keeps why the open of `path` failed, for the connect's error text.
void openFailed(const char* path, std::string_view why) {
  std::string text = "the replica database ";
  text += path;
  text += why;
  setLastEngineFailure(text);
}

// Resets a cached statement for its next use, or finalizes a transient one.
class StatementRelease {
 public:
  StatementRelease(sqlite3_stmt* stmt, bool cached) : stmt_(stmt), cached_(cached) {}
  StatementRelease(const StatementRelease&) = delete;
  StatementRelease& operator=(const StatementRelease&) = delete;
  ~StatementRelease() {
    if (cached_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    } else {
      sqlite3_finalize(stmt_);
    }
  }

 private:
  sqlite3_stmt* stmt_;
  bool cached_;
};

int bind(sqlite3_stmt* stmt, int index, const Value& value) {
  switch (value.tag()) {
    case Value::Tag::Null:
      return sqlite3_bind_null(stmt, index);
    case Value::Tag::Integer:
      return sqlite3_bind_int64(stmt, index, value.asInt());
    case Value::Tag::Real:
      return sqlite3_bind_double(stmt, index, value.asReal());
    case Value::Tag::Boolean:
      return sqlite3_bind_int64(stmt, index, value.asBool() ? 1 : 0);
    case Value::Tag::Text:
    case Value::Tag::Blob: {
      const std::string& bytes = value.bytes();
      // Cutting the length to 32 bits would store a prefix of the value.
      if (!fitsBindLength(bytes.size())) return SQLITE_TOOBIG;
      const int length = static_cast<int>(bytes.size());
      return value.tag() == Value::Tag::Text ? sqlite3_bind_text(stmt, index, bytes.data(), length, SQLITE_STATIC)
                                             : sqlite3_bind_blob(stmt, index, bytes.data(), length, SQLITE_STATIC);
    }
  }
  return SQLITE_MISUSE;
}

Value readColumn(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return Value::integer(sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT:
      return Value::real(sqlite3_column_double(stmt, column));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      const int length = sqlite3_column_bytes(stmt, column);
      return Value::text(text != nullptr ? std::string(text, static_cast<size_t>(length)) : std::string());
    }
    case SQLITE_BLOB: {
      const auto* blob = static_cast<const char*>(sqlite3_column_blob(stmt, column));
      const int length = sqlite3_column_bytes(stmt, column);
      return Value::blob(blob != nullptr && length > 0 ? std::string(blob, static_cast<size_t>(length))
                                                       : std::string());
    }
    default:
      return Value::null();
  }
}

}  // namespace

Storage::Opened Storage::open(const char* path) {
  try {
    sqlite3* db = nullptr;
    if (sqlite3_open(path, &db) != SQLITE_OK) {
      openFailed(path, std::string(": ") + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
      if (db != nullptr) sqlite3_close(db);
      return unexpected(Error::OpenFailed);
    }
    // SQLite opens a file it may not write read-only, without an error; every
    // write would then fail while the replica looked healthy.
    if (sqlite3_db_readonly(db, "main") == 1) {
      openFailed(path, " cannot be written: SQLite could open it for reading only");
      sqlite3_close(db);
      return unexpected(Error::OpenFailed);
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    std::unique_ptr<Storage> storage(new Storage(Engine::sqlite));
    storage->db_ = db;
    (void)storage->execSimple("PRAGMA page_size = 16384;");
    (void)storage->execSimple("PRAGMA journal_mode = WAL;");
    (void)storage->execSimple("PRAGMA synchronous = NORMAL;");
    (void)storage->execSimple("PRAGMA wal_autocheckpoint = 10000;");
    if (auto fk = storage->execSimple("PRAGMA foreign_keys = ON;"); !fk) return unexpected(fk.error());
    return storage;
  } catch (const std::bad_alloc&) {
    return unexpected(Error::OutOfMemory);
  }
}

Storage::Opened Storage::openReadOnly(const char* path) {
  try {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      if (db != nullptr) sqlite3_close(db);
      return unexpected(Error::OpenFailed);
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    std::unique_ptr<Storage> storage(new Storage(Engine::sqlite));
    storage->db_ = db;
    return storage;
  } catch (const std::bad_alloc&) {
    return unexpected(Error::OutOfMemory);
  }
}

Result<NamedRows, Error> Storage::sqliteExec(std::string_view sql, std::span<const Value> params, bool want_names,
                                             RowVisitor* visitor) {
  if (db_ == nullptr) {
    cause_ = Cause::database;
    return unexpected(Error::ExecFailed);
  }
  // After an error that rolled the whole transaction back, each further
  // statement of the body would commit on its own.
  if (in_transaction_ && sqliteTransactionLost()) return unexpected(Error::StepFailed);
  NamedRows out;
  sqlite3_stmt* named = nullptr;
  if (want_names) {
    int rc = SQLITE_TOOBIG;
    if (!fitsBindLength(sql.size()) ||
        (rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &named, nullptr)) != SQLITE_OK ||
        named == nullptr) {
      sqlite3_finalize(named);
      cause_ = causeOf(rc);
      return unexpected(Error::PrepareFailed);
    }
    StatementRelease release(named, false);
    const int count = sqlite3_column_count(named);
    for (int i = 0; i < count; ++i) {
      const char* name = sqlite3_column_name(named, i);
      out.names.emplace_back(name != nullptr ? name : "");
    }
    if (visitor != nullptr) visitor->columns(out.names);
    auto rows = sqliteQuery(sql, params, visitor);
    if (!rows) return unexpected(rows.error());
    out.rows = std::move(*rows);
    return out;
  }
  auto rows = sqliteQuery(sql, params, visitor);
  if (!rows) return unexpected(rows.error());
  out.rows = std::move(*rows);
  return out;
}

Result<Rows, Error> Storage::sqliteQuery(std::string_view sql, std::span<const Value> params, RowVisitor* visitor) {
  sqlite3_stmt* stmt = nullptr;
  bool cached = false;
  if (auto hit = stmt_cache_.find(sql); hit != stmt_cache_.end()) {
    stmt = hit->second;
    cached = true;
  } else {
    int rc = SQLITE_TOOBIG;
    if (!fitsBindLength(sql.size()) ||
        (rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr)) != SQLITE_OK ||
        stmt == nullptr) {
      sqlite3_finalize(stmt);
      cause_ = causeOf(rc);
      return unexpected(Error::PrepareFailed);
    }
    if (stmt_cache_.size() < kStmtCacheLimit) {
      try {
        stmt_cache_.emplace(std::string(sql), stmt);
        cached = true;
      } catch (const std::bad_alloc&) {
        // Used for this call only.
      }
    }
  }
  StatementRelease release(stmt, cached);

  // SQLite would bind the missing ones as NULL, where the other engines refuse.
  if (static_cast<size_t>(sqlite3_bind_parameter_count(stmt)) != params.size()) return unexpected(Error::BindFailed);
  for (size_t i = 0; i < params.size(); ++i) {
    if (const int rc = bind(stmt, static_cast<int>(i + 1), params[i]); rc != SQLITE_OK) {
      cause_ = causeOf(rc);
      return unexpected(Error::BindFailed);
    }
  }
  Rows rows;
  Row row;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const int n = sqlite3_column_count(stmt);
    row.clear();
    row.reserve(static_cast<size_t>(n));
    for (int column = 0; column < n; ++column) row.push_back(readColumn(stmt, column));
    if (visitor != nullptr) {
      visitor->row(row);
    } else {
      rows.push_back(std::move(row));
    }
  }
  if (rc != SQLITE_DONE) {
    cause_ = causeOf(rc);
    return unexpected(Error::StepFailed);
  }
  return rows;
}

Result<bool, Error> Storage::sqliteReadsOnly(std::string_view sql) {
  if (db_ == nullptr) return unexpected(Error::ExecFailed);
  sqlite3_stmt* stmt = nullptr;
  if (!fitsBindLength(sql.size()) ||
      sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK ||
      stmt == nullptr) {
    sqlite3_finalize(stmt);
    return unexpected(Error::PrepareFailed);
  }
  const bool reads = sqlite3_stmt_readonly(stmt) != 0;
  sqlite3_finalize(stmt);
  return reads;
}

Result<bool, Error> Storage::sqliteSingleStatement(std::string_view sql) {
  if (db_ == nullptr) return unexpected(Error::ExecFailed);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (!fitsBindLength(sql.size()) ||
      sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail) != SQLITE_OK || stmt == nullptr) {
    sqlite3_finalize(stmt);
    return unexpected(Error::PrepareFailed);
  }
  sqlite3_finalize(stmt);
  // SQLite compiles only the first statement and leaves the rest in the
  // tail, which run() would never execute or report.
  return tail == nullptr || tail == sql.data() + sql.size();
}

void Storage::sqliteClearCache() {
  for (auto& [sql, stmt] : stmt_cache_) sqlite3_finalize(stmt);
  stmt_cache_.clear();
}

}  // namespace qv::storage

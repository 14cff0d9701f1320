// The PostgreSQL engine over libpq (loaded at run time): opening, the
// statement path with server-side prepared statements, result mapping by
// type OID, COPY, and the cache and close branches.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <new>

#include "storage/libpq_api.h"
#include "storage/sql_text.h"
#include "storage/storage.h"

namespace qv::storage {

namespace {

// Result column type OIDs that map to something other than text.
constexpr Oid kBoolOid = 16, kByteaOid = 17, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23;
constexpr Oid kFloat4Oid = 700, kFloat8Oid = 701;

void quietNotice(void*, const char*) {}

// What a failure says of its cause. The database failed, and the same work
// may succeed later, when the connection is gone, no result came back, or
// the SQLSTATE is of class
//   08 connection exception;
//   40 transaction rollback: a serialization failure (40001), a deadlock
//      (40P01), a commit whose outcome is unknown (40003), though not 40002,
//      a constraint found broken at the commit, which the data meets again;
//   53 insufficient resources: a full disk, too many connections, and out
//      of memory (53200), told apart since a smaller transaction may fit;
//   57 operator intervention: a statement time-out or cancel, a terminated
//      backend, a shutdown;
//   58 system error: I/O;
//   72 snapshot failure: a snapshot too old, where a later transaction
//      takes a new one;
//   XX internal error: the server's own fault, a corrupt page or index;
// or is 25006 (a write in a read-only session, as on a standby) or 55P03 (a
// lock not available within lock_timeout). Every other class speaks of the
// statement or its data: a value (22), a constraint (23), a name or a
// privilege (42), a trigger's exception (P0), and so on.
Cause causeOf(PgConn* conn, const PgResult* result) {
  const PqApi& api = pq();
  if (api.PQstatus(conn) != kConnectionOk || result == nullptr) return Cause::database;
  const char* field = api.PQresultErrorField(result, kPgDiagSqlstate);
  if (field == nullptr || field[0] == '\0' || field[1] == '\0') return Cause::refusal;
  const std::string_view state(field);
  if (state == "53200") return Cause::memory;
  if (state == "25006" || state == "55P03") return Cause::database;
  if (state == "40002") return Cause::refusal;
  for (std::string_view kind : {"08", "40", "53", "57", "58", "72", "XX"}) {
    if (state.starts_with(kind)) return Cause::database;
  }
  return Cause::refusal;
}

class PgResultGuard {
 public:
  explicit PgResultGuard(PgResult* result) : result_(result) {}
  PgResultGuard(const PgResultGuard&) = delete;
  PgResultGuard& operator=(const PgResultGuard&) = delete;
  ~PgResultGuard() {
    if (result_ != nullptr) pq().PQclear(result_);
  }
  PgResult* get() const { return result_; }

 private:
  PgResult* result_;
};

std::string realText(double d) {
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(d);
  return std::string(buffer, end);
}

Value readCell(const PgResult* result, int row, int column) {
  const PqApi& api = pq();
  if (api.PQgetisnull(result, row, column) == 1) return Value::null();
  const char* text = api.PQgetvalue(result, row, column);
  if (text == nullptr) text = "";
  const size_t length = std::strlen(text);
  switch (api.PQftype(result, column)) {
    case kBoolOid:
      return Value::boolean(text[0] == 't');
    case kByteaOid: {
      size_t size = 0;
      unsigned char* bytes = api.PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &size);
      if (bytes == nullptr) throw std::bad_alloc();
      std::string copy;
      try {
        copy.assign(reinterpret_cast<const char*>(bytes), size);
      } catch (...) {
        api.PQfreemem(bytes);
        throw;
      }
      api.PQfreemem(bytes);
      return Value::blob(std::move(copy));
    }
    case kInt8Oid:
    case kInt2Oid:
    case kInt4Oid: {
      int64_t i = 0;
      if (std::from_chars(text, text + length, i).ec != std::errc()) i = 0;
      return Value::integer(i);
    }
    case kFloat4Oid:
    case kFloat8Oid: {
      double d = 0;
      if (std::from_chars(text, text + length, d).ec != std::errc()) d = 0;
      return Value::real(d);
    }
    default:
      return Value::text(std::string(text, length));
  }
}

std::vector<std::string> columnNames(const PgResult* result) {
  const PqApi& api = pq();
  std::vector<std::string> names;
  const int m = api.PQnfields(result);
  names.reserve(static_cast<size_t>(m));
  for (int c = 0; c < m; ++c) {
    const char* name = api.PQfname(result, c);
    names.emplace_back(name != nullptr ? name : "");
  }
  return names;
}

}  // namespace

Storage::Opened Storage::openPostgres(const char* url, bool read_only) {
  try {
    if (!pqLibrary().ensureLoaded()) return unexpected(Error::OpenFailed);
    const PqApi& api = pq();
    PgConn* conn = api.PQconnectdb(url);
    if (conn == nullptr) return unexpected(Error::OpenFailed);
    if (api.PQstatus(conn) != kConnectionOk) {
      api.PQfinish(conn);
      return unexpected(Error::OpenFailed);
    }
    std::unique_ptr<Storage> storage;
    try {
      storage.reset(new Storage(Engine::postgres));
    } catch (...) {
      api.PQfinish(conn);
      throw;
    }
    storage->pg_ = conn;
    api.PQsetNoticeProcessor(conn, quietNotice, nullptr);
    if (auto r = storage->execSimple("SET timezone TO 'UTC'"); !r) return unexpected(r.error());
    if (read_only) {
      if (auto r = storage->execSimple("SET default_transaction_read_only = on"); !r) return unexpected(r.error());
      return storage;
    }
    // A standby, or a database whose sessions are read-only by default,
    // refuses every write while the replica would look healthy. Asked
    // outside the statement cache, which holds the client's own statements.
    PgResultGuard shown(api.PQexec(conn, "SHOW transaction_read_only"));
    if (api.PQresultStatus(shown.get()) == kPgresTuplesOk && api.PQntuples(shown.get()) == 1 &&
        std::strcmp(api.PQgetvalue(shown.get(), 0, 0), "on") == 0) {
      setLastEngineFailure("the replica database cannot be written: its PostgreSQL sessions are read-only");
      return unexpected(Error::OpenFailed);
    }
    return storage;
  } catch (const std::bad_alloc&) {
    return unexpected(Error::OutOfMemory);
  }
}

Result<NamedRows, Error> Storage::pgExec(std::string_view sql, std::span<const Value> params, bool want_names,
                                         RowVisitor* visitor) {
  if (pg_ == nullptr) {
    cause_ = Cause::database;
    return unexpected(Error::ExecFailed);
  }
  if (isPragma(trimSql(sql))) return NamedRows{};
  const PqApi& api = pq();
  const std::string text = pgSql(sql);
  if (params.size() > static_cast<size_t>(INT_MAX)) return unexpected(Error::BindFailed);
  const int count = static_cast<int>(params.size());

  std::vector<std::string> texts(params.size());
  std::vector<const char*> values(params.size(), nullptr);
  std::vector<int> lengths(params.size(), 0);
  std::vector<int> formats(params.size(), 0);
  for (size_t i = 0; i < params.size(); ++i) {
    const Value& v = params[i];
    switch (v.tag()) {
      case Value::Tag::Null:
        break;
      case Value::Tag::Integer:
        texts[i] = std::to_string(v.asInt());
        values[i] = texts[i].c_str();
        break;
      case Value::Tag::Real:
        texts[i] = realText(v.asReal());
        values[i] = texts[i].c_str();
        break;
      case Value::Tag::Text:
        // libpq sends text up to its first NUL: the rest would be lost, and
        // two keys differing only after it would become one row.
        if (v.bytes().find('\0') != std::string::npos) {
          recordError("bind failed: text holds a NUL byte", sizeof pg_err_buf_);
          return unexpected(Error::BindFailed);
        }
        values[i] = v.bytes().c_str();
        break;
      case Value::Tag::Boolean:
        values[i] = v.asBool() ? "t" : "f";
        break;
      case Value::Tag::Blob:
        // Cutting the length to 32 bits would store a prefix of the value.
        if (!fitsBindLength(v.bytes().size())) {
          recordError("bind failed: blob longer than 2147483647 bytes", sizeof pg_err_buf_);
          return unexpected(Error::BindFailed);
        }
        values[i] = v.bytes().data();
        lengths[i] = static_cast<int>(v.bytes().size());
        formats[i] = 1;
        break;
    }
  }

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto entry = pg_stmts_.find(text);
    const bool cached = entry != pg_stmts_.end() || pg_stmts_.size() < kStmtCacheLimit;
    if (entry == pg_stmts_.end()) {
      // Past the limit a text runs as the unnamed statement, which the
      // server replaces with the next one instead of keeping it.
      std::string name = cached ? "qv_" + std::to_string(pg_next_++) : std::string();
      PgResultGuard prepared(api.PQprepare(pg_, name.c_str(), text.c_str(), count, nullptr));
      if (api.PQresultStatus(prepared.get()) != kPgresCommandOk) {
        pgRecordResultError(prepared.get());
        cause_ = causeOf(pg_, prepared.get());
        return unexpected(Error::PrepareFailed);
      }
      if (cached) entry = pg_stmts_.emplace(text, std::move(name)).first;
    }
    const char* name = cached ? entry->second.c_str() : "";
    // Rows already handed to a visitor: running the statement again would
    // hand them over twice.
    bool delivered = false;
    if (visitor != nullptr) {
      if (pgStream(name, count, values.data(), lengths.data(), formats.data(), *visitor, delivered)) {
        return NamedRows{};
      }
    } else {
      PgResultGuard result(api.PQexecPrepared(pg_, name, count, values.data(), lengths.data(), formats.data(), 0));
      const int status = api.PQresultStatus(result.get());
      if (status == kPgresCommandOk || status == kPgresTuplesOk) {
        NamedRows out;
        const int n = api.PQntuples(result.get());
        const int m = api.PQnfields(result.get());
        if (want_names) out.names = columnNames(result.get());
        out.rows.reserve(static_cast<size_t>(n));
        for (int r = 0; r < n; ++r) {
          Row row;
          row.reserve(static_cast<size_t>(m));
          for (int c = 0; c < m; ++c) row.push_back(readCell(result.get(), r, c));
          out.rows.push_back(std::move(row));
        }
        return out;
      }
      pgRecordResultError(result.get());
      cause_ = causeOf(pg_, result.get());
    }
    if (attempt == 0 && cached && !delivered &&
        std::string_view(pg_err_buf_, pg_err_len_).find("cached plan") != std::string_view::npos) {
      // The plan went stale after a structure change: prepare it afresh once.
      std::string stale = std::move(entry->second);
      pg_stmts_.erase(entry);
      PgResultGuard deallocated(api.PQexec(pg_, ("DEALLOCATE " + stale).c_str()));
      continue;
    }
    return unexpected(Error::StepFailed);
  }
  return unexpected(Error::StepFailed);
}

void Storage::pgRecordResultError(const PgResult* result) {
  const PqApi& api = pq();
  const char* message = api.PQresultErrorMessage(result);
  if (message == nullptr || message[0] == '\0') message = api.PQerrorMessage(pg_);
  recordError(message != nullptr ? message : "", sizeof pg_err_buf_);
}

bool Storage::pgStream(const char* name, int count, const char* const* values, const int* lengths, const int* formats,
                       RowVisitor& visitor, bool& delivered) {
  const PqApi& api = pq();
  if (api.PQsendQueryPrepared(pg_, name, count, values, lengths, formats, 0) != 1) {
    const char* message = api.PQerrorMessage(pg_);
    recordError(message != nullptr ? message : "", sizeof pg_err_buf_);
    cause_ = Cause::database;
    return false;
  }
  // Without single-row mode the rows come in one result: slower to bound, not wrong.
  (void)api.PQsetSingleRowMode(pg_);
  // The connection takes no other command until every result is read, also
  // when the visitor throws part-way.
  struct Drain {
    PgConn* conn;
    ~Drain() {
      while (PgResult* rest = pq().PQgetResult(conn)) pq().PQclear(rest);
    }
  } drain{pg_};
  bool named = false;
  bool failed = false;
  Row row;
  while (PgResult* next = api.PQgetResult(pg_)) {
    PgResultGuard result(next);
    const int status = api.PQresultStatus(next);
    if (status != kPgresSingleTuple && status != kPgresTuplesOk && status != kPgresCommandOk) {
      // The first failure's text; the end of the statement follows it.
      if (!failed) {
        pgRecordResultError(next);
        cause_ = causeOf(pg_, next);
      }
      failed = true;
      continue;
    }
    // The last result of a statement that returned no row still names its columns.
    if (!named) visitor.columns(columnNames(next));
    named = true;
    const int n = api.PQntuples(next);
    const int m = api.PQnfields(next);
    for (int r = 0; r < n; ++r) {
      row.clear();
      row.reserve(static_cast<size_t>(m));
      for (int c = 0; c < m; ++c) row.push_back(readCell(next, r, c));
      delivered = true;
      visitor.row(row);
    }
  }
  return !failed;
}

Result<void, Error> Storage::pgCopy(const char* copy_sql, std::string_view data) {
  countStatement();
  return recorded([&] { return pgCopyIn(copy_sql, data); });
}

Result<void, Error> Storage::pgCopyIn(const char* copy_sql, std::string_view data) {
  if (engine_ != Engine::postgres || pg_ == nullptr) {
    cause_ = Cause::database;
    return unexpected(Error::ExecFailed);
  }
  const PqApi& api = pq();
  auto recordConnError = [&] {
    const char* message = api.PQerrorMessage(pg_);
    recordError(message != nullptr ? message : "", sizeof pg_err_buf_);
    cause_ = Cause::database;
  };
  {
    PgResultGuard started(api.PQexec(pg_, copy_sql));
    if (api.PQresultStatus(started.get()) != kPgresCopyIn) {
      const char* message = api.PQresultErrorMessage(started.get());
      if (message == nullptr || message[0] == '\0') message = api.PQerrorMessage(pg_);
      recordError(message != nullptr ? message : "", sizeof pg_err_buf_);
      cause_ = causeOf(pg_, started.get());
      return unexpected(Error::ExecFailed);
    }
  }
  // libpq counts bytes in an int: larger input goes in several pieces.
  constexpr size_t kPiece = 1u << 30;
  size_t offset = 0;
  do {
    const size_t piece = std::min(kPiece, data.size() - offset);
    if (api.PQputCopyData(pg_, data.data() + offset, static_cast<int>(piece)) != 1) {
      recordConnError();
      api.PQputCopyEnd(pg_, "aborted");
      PgResult* rest;
      while ((rest = api.PQgetResult(pg_)) != nullptr) api.PQclear(rest);
      return unexpected(Error::ExecFailed);
    }
    offset += piece;
  } while (offset < data.size());
  if (api.PQputCopyEnd(pg_, nullptr) != 1) {
    recordConnError();
    return unexpected(Error::ExecFailed);
  }
  PgResultGuard first(api.PQgetResult(pg_));
  const bool ok = api.PQresultStatus(first.get()) == kPgresCommandOk;
  if (!ok) {
    const char* message = api.PQresultErrorMessage(first.get());
    if (message == nullptr || message[0] == '\0') message = api.PQerrorMessage(pg_);
    recordError(message != nullptr ? message : "", sizeof pg_err_buf_);
    cause_ = causeOf(pg_, first.get());
  }
  PgResult* rest;
  while ((rest = api.PQgetResult(pg_)) != nullptr) api.PQclear(rest);
  if (!ok) return unexpected(Error::ExecFailed);
  return {};
}

void Storage::pgClearCache() {
  pg_stmts_.clear();
  if (pg_ != nullptr) PgResultGuard deallocated(pq().PQexec(pg_, "DEALLOCATE ALL"));
}

void Storage::pgClose() {
  if (pg_ != nullptr) pq().PQfinish(pg_);
  pg_ = nullptr;
}

}  // namespace qv::storage

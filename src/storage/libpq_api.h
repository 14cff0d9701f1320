// The libpq functions the PostgreSQL engine calls, as a table of pointers
// filled by the engine loader. Types and signatures follow the libpq manual;
// the client library's own header is not needed.
#pragma once
#include <cstddef>

#include "storage/engine_loader.h"
#include "storage/storage.h"

namespace qv::storage {

struct PgResult;  // libpq's PGresult
using Oid = unsigned int;
using PqNoticeProcessor = void (*)(void* arg, const char* message);

// ConnStatusType and ExecStatusType values used here.
constexpr int kConnectionOk = 0;
constexpr int kPgresCommandOk = 1;
constexpr int kPgresTuplesOk = 2;
constexpr int kPgresCopyIn = 4;
// PG_DIAG_SQLSTATE: the field code of a result's five-character SQLSTATE.
constexpr int kPgDiagSqlstate = 'C';
constexpr int kPgresSingleTuple = 9;

struct PqApi {
  void (*PQclear)(PgResult* res);
  PgConn* (*PQconnectdb)(const char* conninfo);
  char* (*PQerrorMessage)(const PgConn* conn);
  PgResult* (*PQexec)(PgConn* conn, const char* command);
  PgResult* (*PQexecPrepared)(PgConn* conn, const char* stmt_name, int n_params, const char* const* param_values,
                              const int* param_lengths, const int* param_formats, int result_format);
  void (*PQfinish)(PgConn* conn);
  char* (*PQfname)(const PgResult* res, int column);
  void (*PQfreemem)(void* ptr);
  Oid (*PQftype)(const PgResult* res, int column);
  int (*PQgetisnull)(const PgResult* res, int row, int column);
  PgResult* (*PQgetResult)(PgConn* conn);
  char* (*PQgetvalue)(const PgResult* res, int row, int column);
  int (*PQnfields)(const PgResult* res);
  int (*PQntuples)(const PgResult* res);
  PgResult* (*PQprepare)(PgConn* conn, const char* stmt_name, const char* query, int n_params, const Oid* param_types);
  int (*PQputCopyData)(PgConn* conn, const char* buffer, int nbytes);
  int (*PQputCopyEnd)(PgConn* conn, const char* errormsg);
  char* (*PQresultErrorMessage)(const PgResult* res);
  char* (*PQresultErrorField)(const PgResult* res, int field_code);
  int (*PQresultStatus)(const PgResult* res);
  int (*PQsendQueryPrepared)(PgConn* conn, const char* stmt_name, int n_params, const char* const* param_values,
                             const int* param_lengths, const int* param_formats, int result_format);
  PqNoticeProcessor (*PQsetNoticeProcessor)(PgConn* conn, PqNoticeProcessor proc, void* arg);
  int (*PQsetSingleRowMode)(PgConn* conn);
  int (*PQstatus)(const PgConn* conn);
  unsigned char* (*PQunescapeBytea)(const unsigned char* from, size_t* to_length);
  int (*PQlibVersion)();  // version probe: resolved, never called
};

// Filled once pqLibrary() has loaded; read only after loaded() is true.
const PqApi& pq();
EngineLibrary& pqLibrary();

}  // namespace qv::storage

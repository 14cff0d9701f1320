/*
 * Binds libpq at run time to one process-wide table of function pointers. pqLibrary() hands the
 * loader the candidate library names and resolvePq, which fills the table; pq() gives callers a
 * read-only view of that same table. Callers go through pqLibrary().ensureLoaded() first, as
 * Storage::openPostgres does, because pq() itself neither loads nor checks anything.
 */
#include "storage/libpq_api.h"

#include <iterator>

namespace qv::storage {

namespace {

// Static storage starts every pointer at null, so calling through an entry before it is resolved
// is a call through null.
PqApi api;

// In the order the names are tried; the last is the version probe.
bool resolvePq(void* h, const char** missing) {
  // The && chain stops at the first lookup that returns false and leaves the later entries
  // untouched. A function added to PqApi needs a lookup here too, or its pointer stays null.
  return resolveSymbol(h, "PQclear", api.PQclear, missing) && resolveSymbol(h, "PQconnectdb", api.PQconnectdb, missing) &&
         resolveSymbol(h, "PQerrorMessage", api.PQerrorMessage, missing) && resolveSymbol(h, "PQexec", api.PQexec, missing) &&
         resolveSymbol(h, "PQexecPrepared", api.PQexecPrepared, missing) &&
         resolveSymbol(h, "PQfinish", api.PQfinish, missing) && resolveSymbol(h, "PQfname", api.PQfname, missing) &&
         resolveSymbol(h, "PQfreemem", api.PQfreemem, missing) && resolveSymbol(h, "PQftype", api.PQftype, missing) &&
         resolveSymbol(h, "PQgetisnull", api.PQgetisnull, missing) &&
         resolveSymbol(h, "PQgetResult", api.PQgetResult, missing) &&
         resolveSymbol(h, "PQgetvalue", api.PQgetvalue, missing) && resolveSymbol(h, "PQnfields", api.PQnfields, missing) &&
         resolveSymbol(h, "PQntuples", api.PQntuples, missing) && resolveSymbol(h, "PQprepare", api.PQprepare, missing) &&
         resolveSymbol(h, "PQputCopyData", api.PQputCopyData, missing) &&
         resolveSymbol(h, "PQputCopyEnd", api.PQputCopyEnd, missing) &&
         resolveSymbol(h, "PQresultErrorMessage", api.PQresultErrorMessage, missing) &&
         resolveSymbol(h, "PQresultErrorField", api.PQresultErrorField, missing) &&
         resolveSymbol(h, "PQresultStatus", api.PQresultStatus, missing) &&
         resolveSymbol(h, "PQsendQueryPrepared", api.PQsendQueryPrepared, missing) &&
         resolveSymbol(h, "PQsetNoticeProcessor", api.PQsetNoticeProcessor, missing) &&
         resolveSymbol(h, "PQsetSingleRowMode", api.PQsetSingleRowMode, missing) &&
         resolveSymbol(h, "PQstatus", api.PQstatus, missing) &&
         resolveSymbol(h, "PQunescapeBytea", api.PQunescapeBytea, missing) &&
         resolveSymbol(h, "PQlibVersion", api.PQlibVersion, missing);
}

constexpr const char* kPqPaths[] = {"libpq.so.5", "libpq.so", "/usr/local/lib/libpq.so.5",
                                    "/usr/lib/x86_64-linux-gnu/libpq.so.5"};

}  // namespace

const PqApi& pq() { return api; }

EngineLibrary& pqLibrary() {
  // Built on the first call, and only once even when threads race to it.
  static EngineLibrary library({"postgres", "QV_LIBPQ_LIB", kPqPaths, std::size(kPqPaths), resolvePq});
  return library;
}

}  // namespace qv::storage

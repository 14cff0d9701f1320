#include "storage/libpq_api.h"

#include <dlfcn.h>

#include <iterator>

namespace qv::storage {

namespace {

PqApi api;

template <class F>
bool resolveOne(void* handle, const char* name, F& slot, const char** missing) {
  void* p = ::dlsym(handle, name);
  if (p == nullptr) {
    *missing = name;
    return false;
  }
  slot = reinterpret_cast<F>(p);
  return true;
}

// In the order the names are tried; the last is the version probe.
bool resolvePq(void* h, const char** missing) {
  return resolveOne(h, "PQclear", api.PQclear, missing) && resolveOne(h, "PQconnectdb", api.PQconnectdb, missing) &&
         resolveOne(h, "PQerrorMessage", api.PQerrorMessage, missing) && resolveOne(h, "PQexec", api.PQexec, missing) &&
         resolveOne(h, "PQexecPrepared", api.PQexecPrepared, missing) &&
         resolveOne(h, "PQfinish", api.PQfinish, missing) && resolveOne(h, "PQfname", api.PQfname, missing) &&
         resolveOne(h, "PQfreemem", api.PQfreemem, missing) && resolveOne(h, "PQftype", api.PQftype, missing) &&
         resolveOne(h, "PQgetisnull", api.PQgetisnull, missing) &&
         resolveOne(h, "PQgetResult", api.PQgetResult, missing) &&
         resolveOne(h, "PQgetvalue", api.PQgetvalue, missing) && resolveOne(h, "PQnfields", api.PQnfields, missing) &&
         resolveOne(h, "PQntuples", api.PQntuples, missing) && resolveOne(h, "PQprepare", api.PQprepare, missing) &&
         resolveOne(h, "PQputCopyData", api.PQputCopyData, missing) &&
         resolveOne(h, "PQputCopyEnd", api.PQputCopyEnd, missing) &&
         resolveOne(h, "PQresultErrorMessage", api.PQresultErrorMessage, missing) &&
         resolveOne(h, "PQresultStatus", api.PQresultStatus, missing) &&
         resolveOne(h, "PQsetNoticeProcessor", api.PQsetNoticeProcessor, missing) &&
         resolveOne(h, "PQstatus", api.PQstatus, missing) &&
         resolveOne(h, "PQunescapeBytea", api.PQunescapeBytea, missing) &&
         resolveOne(h, "PQlibVersion", api.PQlibVersion, missing);
}

constexpr const char* kPqPaths[] = {"libpq.so.5", "libpq.so", "/usr/local/lib/libpq.so.5",
                                    "/usr/lib/x86_64-linux-gnu/libpq.so.5"};

}  // namespace

const PqApi& pq() { return api; }

EngineLibrary& pqLibrary() {
  static EngineLibrary library({"postgres", "QV_LIBPQ_LIB", kPqPaths, std::size(kPqPaths), resolvePq});
  return library;
}

}  // namespace qv::storage

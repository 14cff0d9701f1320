/*
 * Holds the one table of DuckDB function pointers and the library entry whose resolver fills it by
 * symbol name.
 */
#include "storage/duckdb_api.h"

#include <iterator>

namespace qv::storage {

namespace {

DkApi api;

bool resolveDuckdb(void* h, const char** missing) {
#define QV_DUCKDB_RESOLVE(name) &&resolveSymbol(h, #name, api.name, missing)
  // The && chain stops at the first name that fails to resolve, so later names are not looked up.
  return true QV_DUCKDB_FUNCTIONS(QV_DUCKDB_RESOLVE);
#undef QV_DUCKDB_RESOLVE
}

constexpr const char* kDuckdbPaths[] = {"libduckdb.so", "/usr/local/lib/libduckdb.so", "/usr/lib/libduckdb.so"};

}  // namespace

const DkApi& dk() { return api; }

EngineLibrary& duckdbLibrary() {
  static EngineLibrary library({"duckdb", "QV_DUCKDB_LIB", kDuckdbPaths, std::size(kDuckdbPaths), resolveDuckdb});
  return library;
}

}  // namespace qv::storage

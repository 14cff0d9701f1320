# SQLite 3.49.1 and zstd 1.5.7 are compiled into the library from the sources
# that scripts/deps.sh unpacks. Their C interfaces stay visible (the export
# list in src/capi/exports.map names them); everything else is hidden.

set(QV_SQLITE_DIR ${QV_DEPS_DIR}/sqlite-3.49.1/package/deps/sqlite3)
set(QV_ZSTD_DIR ${QV_DEPS_DIR}/zstd-1.5.7/package/deps/zstd/lib)
set(QV_DUCKDB_HEADER_DIR ${QV_DEPS_DIR}/duckdb-header-1.4.4)
set(QV_DUCKDB_LIBRARY ${QV_DEPS_DIR}/duckdb-lib-1.5.6/package/libduckdb.so)
set(QV_NATS_SERVER ${QV_DEPS_DIR}/nats-server-2.10.27/usr/sbin/nats-server)
foreach(required ${QV_SQLITE_DIR}/sqlite3.c ${QV_ZSTD_DIR}/zstd.h ${QV_DUCKDB_HEADER_DIR}/duckdb.h)
  if(NOT EXISTS ${required})
    message(FATAL_ERROR "${required} is missing: run scripts/deps.sh first")
  endif()
endforeach()

file(GLOB QV_ZSTD_SOURCES ${QV_ZSTD_DIR}/common/*.c ${QV_ZSTD_DIR}/compress/*.c ${QV_ZSTD_DIR}/decompress/*.c)
add_library(qv_thirdparty OBJECT ${QV_SQLITE_DIR}/sqlite3.c ${QV_ZSTD_SOURCES})
target_compile_options(qv_thirdparty PRIVATE -w -fvisibility=hidden)
target_compile_definitions(qv_thirdparty PRIVATE
  SQLITE_THREADSAFE=1
  SQLITE_DQS=0
  SQLITE_DEFAULT_FOREIGN_KEYS=0
  SQLITE_ENABLE_COLUMN_METADATA
  ZSTD_DISABLE_ASM=1
  XXH_NAMESPACE=ZSTD_
)
# sqlite3.c marks its interface with SQLITE_API; zstd's headers already mark theirs visible.
set_source_files_properties(${QV_SQLITE_DIR}/sqlite3.c PROPERTIES COMPILE_OPTIONS "-include;${CMAKE_SOURCE_DIR}/cmake/sqlite_visibility.h")
if(QV_SANITIZE OR QV_TSAN)
  # The third-party code is not ours to instrument; it runs plain.
  target_compile_options(qv_thirdparty PRIVATE -fno-sanitize=all)
endif()

add_library(qv_thirdparty_headers INTERFACE)
target_include_directories(qv_thirdparty_headers SYSTEM INTERFACE ${QV_SQLITE_DIR} ${QV_ZSTD_DIR} ${QV_DUCKDB_HEADER_DIR})

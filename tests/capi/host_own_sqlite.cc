// A host with a SQLite of its own, loaded globally before the library (as a
// program linked to the system's SQLite has it): the replica still runs on the
// SQLite built into the library, not on a copy that happens to come first.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace {

using VersionFn = const char* (*)();
using ConnectFn = uint64_t (*)(const char*);
using QueryFn = char* (*)(uint64_t, const char*, const char*);
using CloseFn = int (*)(uint64_t);
using FreeFn = void (*)(char*);

TEST(HostWithItsOwnSqlite, TheReplicaRunsOnTheLibrarysOwnSqlite) {
  void* own = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_GLOBAL);
  if (own == nullptr) GTEST_SKIP() << "no system SQLite: " << dlerror();
  const char* path = std::getenv("QV_LIBQVCORE");
  ASSERT_NE(path, nullptr) << "QV_LIBQVCORE is not set";
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  const std::string own_version = reinterpret_cast<VersionFn>(dlsym(own, "sqlite3_libversion"))();
  const std::string built_in = SQLITE_VERSION;  // the header the library was built with
  if (own_version == built_in) GTEST_SKIP() << "the system's SQLite is the built-in version " << built_in;

  auto server = qv::testing::NatsServer::start();
  qv::testing::TempDir dir("qvownsqlite");
  auto connect = reinterpret_cast<ConnectFn>(dlsym(lib, "qv_client_connect"));
  auto query = reinterpret_cast<QueryFn>(dlsym(lib, "qv_client_query"));
  auto close = reinterpret_cast<CloseFn>(dlsym(lib, "qv_client_close"));
  auto free_fn = reinterpret_cast<FreeFn>(dlsym(lib, "qv_free"));
  const std::string opts = "{\"natsUrl\":\"" + server->url() + "\",\"dbPath\":\"" + dir.file("host.db") + "\"}";
  const uint64_t h = connect(opts.c_str());
  ASSERT_NE(h, 0u);
  char* answer = query(h, "SELECT sqlite_version() AS v", nullptr);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(std::string(answer), "{\"columns\":[\"v\"],\"rows\":[[\"" + built_in + "\"]]}");
  free_fn(answer);
  EXPECT_EQ(close(h), 0);
  dlclose(lib);
  dlclose(own);
}

}  // namespace

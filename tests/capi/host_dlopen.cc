// Loads the built library with dlopen, as a host program does, and checks the
// frame functions and the exported symbol set. This binary is not linked to
// the library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "support/nats_server.h"
#include "support/temp_dir.h"

// Tests the library the way a separately built program meets it, by path and symbol name. The Host
// suite opens the file named by QV_LIBQVCORE once and shares the handle in lib_; its tests resolve
// functions through fn, or read the export table with nm, and one opens and closes a client on a
// real nats-server. The CHeader test stands apart: it calls this function, which a C file defines,
// so the declaration needs C linkage.
extern "C" int qvHeaderCompilesAsC(void);

namespace {

class Host : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* path = std::getenv("QV_LIBQVCORE");
    ASSERT_NE(path, nullptr) << "QV_LIBQVCORE is not set";
    path_ = path;
    // RTLD_NOW makes an unresolved function fail here instead of at its first call. RTLD_LOCAL
    // keeps the library's symbols out of the global scope, so lookups have to go through lib_.
    lib_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
  }
  static void TearDownTestSuite() {
    if (lib_ != nullptr) dlclose(lib_);
    lib_ = nullptr;
  }
  // F is the caller's word for the signature; nothing checks it against the library. A missing
  // symbol is reported with EXPECT because ASSERT returns void and cannot stand in a function that
  // returns a value.
  template <class F>
  static F fn(const char* name) {
    void* p = dlsym(lib_, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<F>(p);
  }
  static std::string path_;
  static void* lib_;
};
std::string Host::path_;
void* Host::lib_ = nullptr;

using IntFn = int (*)();
using StrFn = char* (*)();
using FreeFn = void (*)(char*);
using LastErrorFn = const char* (*)();

const char kGrammar[] =
    "{\n  \"streams\": {\n    \"cdc\": \"CDC\",\n    \"mutations\": \"MUTATIONS\",\n    \"verdicts\": \"VERDICTS\"\n"
    "  },\n  \"open_tenant\": \"_default\",\n  \"cdc_streams\": {\n    \"tenant_prefix\": \"CDC_\",\n"
    "    \"public\": \"CDC_PUBLIC\"\n  },\n  \"subjects\": {\n    \"cdc_prefix\": \"cdc\",\n"
    "    \"mutations_prefix\": \"mutation\",\n"
    "    \"mutation_pattern\": \"mutation.{[principal]s}.{[table]s}.{[operation]s}\",\n"
    "    \"mutation_error_prefix\": \"mutation_error\",\n"
    "    \"mutation_error_pattern\": \"mutation_error.{[table]s}\",\n"
    "    \"mutation_ack_prefix\": \"mutation_ack\",\n"
    "    \"mutation_ack_pattern\": \"mutation_ack.{[principal]s}.{[msg_id]s}\",\n"
    "    \"query_prefix\": \"query\",\n    \"query_pattern\": \"query.{[tenant]s}.{[name]s}\"\n  },\n"
    "  \"kv\": {\n    \"schemas\": \"schemas\",\n    \"tenants\": \"tenants\",\n    \"live\": \"live\"\n  },\n"
    "  \"generations\": {\n    \"kv\": \"generations\",\n    \"bucket_prefix\": \"gen-\"\n  },\n"
    "  \"results\": {\n    \"bucket_prefix\": \"res-\",\n    \"inline_max_bytes\": 262144,\n"
    "    \"max_age_seconds\": 600\n  }\n}\n";

TEST_F(Host, FrameFunctions) {
  EXPECT_EQ(fn<IntFn>("qv_abi_version")(), 6);
  auto free_fn = fn<FreeFn>("qv_free");
  free_fn(nullptr);

  char* grammar = fn<StrFn>("qv_grammar_json")();
  ASSERT_NE(grammar, nullptr);
  // 937 is the length without the terminator. The second check measures the expected text itself,
  // and the comparison of 938 bytes takes in the terminator.
  EXPECT_EQ(std::strlen(grammar), 937u);
  EXPECT_EQ(sizeof kGrammar - 1, 937u);
  EXPECT_EQ(std::memcmp(grammar, kGrammar, 938), 0);
  free_fn(grammar);

  char* hash = fn<StrFn>("qv_grammar_hash")();
  ASSERT_NE(hash, nullptr);
  EXPECT_STREQ(hash, "848d9fc837290875e2a9065e6b624e4faf9602563575e984b76c76d53ba54fe1");
  free_fn(hash);
}

// Counts on running before the connect test, as declaration order has it: that test ends with a
// failed connect on this thread, which leaves a message behind.
TEST_F(Host, NoLastErrorWithoutAFailedConnect) {
  auto last_error = fn<LastErrorFn>("qv_last_error");
  EXPECT_EQ(last_error(), nullptr);
  // Starts as non-null, so the check passes only if the new thread really stored a null.
  const char* seen = "unset";
  std::thread([&] { seen = last_error(); }).join();
  EXPECT_EQ(seen, nullptr);
}

TEST_F(Host, ExportsOnlyOwnAndCarriedInterfaces) {
  std::string cmd = "nm -D --defined-only '" + path_ + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0);
  std::istringstream lines(out);
  std::string line;
  int qv = 0, sqlite = 0, zstd = 0;
  while (std::getline(lines, line)) {
    // "<address> <type> <name>"
    std::string name = line.substr(line.rfind(' ') + 1);
    // Searching backwards from position 0 can match only there, which makes this a prefix test.
    if (name.rfind("qv_", 0) == 0) {
      ++qv;
    } else if (name.rfind("sqlite3_", 0) == 0) {
      ++sqlite;
    } else if (name.rfind("ZSTD_", 0) == 0) {
      ++zstd;
    } else {
      ADD_FAILURE() << "unexpected export: " << line;
    }
  }
  // The loop passes on an empty list, so these floors prove that nm listed something. They are
  // lower bounds to let the interfaces grow.
  EXPECT_GE(qv, 5);
  EXPECT_GT(sqlite, 100);
  EXPECT_GT(zstd, 50);
}

using ConnectFn = uint64_t (*)(const char*);
using HandleFn = int (*)(uint64_t);

TEST_F(Host, ConnectsAndClosesThroughTheLoadedLibrary) {
  auto server = qv::testing::NatsServer::start();
  qv::testing::TempDir dir("qvhost");
  auto connect = fn<ConnectFn>("qv_client_connect");
  auto close = fn<HandleFn>("qv_client_close");
  auto live = fn<IntFn>("qv_client_live");
  auto last_error = fn<LastErrorFn>("qv_last_error");
  // Left without its closing brace so that each connect below can finish the object its own way.
  const std::string opts = "{\"natsUrl\":\"" + server->url() + "\",\"dbPath\":\"" + dir.file("host.db") + "\"";
  uint64_t h = connect((opts + "}").c_str());
  ASSERT_NE(h, 0u) << (last_error() ? last_error() : "");
  EXPECT_EQ(last_error(), nullptr);
  EXPECT_EQ(live(), 1);
  EXPECT_EQ(close(h), 0);
  EXPECT_EQ(close(h), 1);
  EXPECT_EQ(live(), 0);
  // The same options connected above, so the added hash is what turns the handle into 0.
  EXPECT_EQ(connect((opts + ",\"grammarHash\":\"00\"}").c_str()), 0u);
  ASSERT_NE(last_error(), nullptr);
  EXPECT_STREQ(last_error(), "qv_client_connect failed: GrammarMismatch");
}

TEST(CHeader, CompilesAsPlainC) { EXPECT_EQ(qvHeaderCompilesAsC(), 6); }

}  // namespace

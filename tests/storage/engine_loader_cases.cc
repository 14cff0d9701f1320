// The engine loader's failure texts. Its state is process-wide and settles
// at the first attempt, so each case runs in a fresh process: this binary
// re-runs itself with a filter that selects LoaderChild.Run and names the
// case in QV_LOADER_CASE.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "storage/storage.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qv::storage {
namespace {

constexpr const char* kCase = "QV_LOADER_CASE";

// Child side: sets the environment for the case, opens twice and prints what
// it saw on standard output.
TEST(LoaderChild, Run) {
  const char* name = std::getenv(kCase);
  if (name == nullptr) GTEST_SKIP() << "run by EngineLoader tests only";
  const std::string which = name;
  const char* arg = std::getenv("QV_LOADER_ARG");
  const bool postgres = which.rfind("pq-", 0) == 0;
  const char* variable = postgres ? "QV_LIBPQ_LIB" : "QV_DUCKDB_LIB";
  if (arg != nullptr) {
    ::setenv(variable, arg, 1);
  } else {
    ::unsetenv(variable);
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    clearLastEngineFailure();
    auto opened = postgres ? Storage::openPostgres("host=127.0.0.1 port=1", false) : Storage::openDuckdb(":memory:");
    std::printf("result=%s\nfailure=%.*s\n", opened ? "ok" : errorName(opened.error()),
                static_cast<int>(lastEngineFailure().size()), lastEngineFailure().data());
  }
  std::string other_thread = "unset";
  std::thread([&] { other_thread = std::string(lastEngineFailure()); }).join();
  std::printf("other_thread=%s\n", other_thread.c_str());
  std::fflush(stdout);
}

struct Outcome {
  std::string out;
  std::string err;
};

Outcome runCase(const std::string& name, const std::string* arg, const std::string& library_path = "") {
  qv::testing::TempDir dir("qvloader");
  qv::testing::SpawnOptions options;
  options.stdout_path = dir.file("out");
  options.stderr_path = dir.file("err");
  options.env = {std::string(kCase) + "=" + name, "QV_LOG_LEVEL=info"};
  if (!library_path.empty()) options.env.push_back("LD_LIBRARY_PATH=" + library_path);
  if (arg != nullptr) options.env.push_back("QV_LOADER_ARG=" + *arg);
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = '\0';
  auto child = qv::testing::ChildProcess::spawn({self, "--gtest_filter=LoaderChild.Run"}, options);
  auto status = child.wait();
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << qv::testing::readFile(options.stdout_path);
  return {qv::testing::readFile(options.stdout_path), qv::testing::readFile(options.stderr_path)};
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Both opens fail with the same text, the info line appears once, and the
// text belongs to the thread that failed.
void expectFailure(const Outcome& outcome, const std::string& text) {
  EXPECT_EQ(countOf(outcome.out, "result=OpenFailed\nfailure=" + text + "\n"), 2u) << outcome.out;
  EXPECT_EQ(countOf(outcome.err, "info(libqv): "), 1u) << outcome.err;
  EXPECT_EQ(countOf(outcome.err, "info(libqv): " + text + "\n"), 1u) << outcome.err;
  EXPECT_NE(outcome.out.find("other_thread=\n"), std::string::npos) << outcome.out;
}

TEST(EngineLoader, MissingFileDoesNotOpen) {
  const std::string path = "/nonexistent/libpq.so.5";
  expectFailure(runCase("pq-missing", &path), "engine 'postgres': QV_LIBPQ_LIB=/nonexistent/libpq.so.5 does not open");
}

TEST(EngineLoader, OtherLibraryLacksTheFirstFunction) {
  const char* duckdb = std::getenv("QV_DUCKDB_LIB");
  ASSERT_NE(duckdb, nullptr);
  const std::string path = duckdb;
  expectFailure(runCase("pq-lacks", &path),
                "engine 'postgres': " + path + " lacks PQclear: not this engine's library, or too old for this libqv");
  const std::string libpq = "libpq.so.5";
  expectFailure(runCase("dk-lacks", &libpq),
                "engine 'duckdb': libpq.so.5 lacks duckdb_append_blob: not this engine's library, or too old for this "
                "libqv");
}

TEST(EngineLoader, OverlongPathDoesNotOpenAndTheTextIsCut) {
  const std::string path = "/" + std::string(4100, 'p');
  const std::string full = "engine 'postgres': QV_LIBPQ_LIB=" + path + " does not open";
  expectFailure(runCase("pq-long", &path), full.substr(0, 384));
}

TEST(EngineLoader, NothingInstalledNamesTheVariable) {
  expectFailure(runCase("dk-none", nullptr),
                "engine 'duckdb' asked for, but its library is not installed (looked for libduckdb.so); install it, "
                "or set QV_DUCKDB_LIB to its path");
}

TEST(EngineLoader, LoadsWithoutALine) {
  const char* duckdb = std::getenv("QV_DUCKDB_LIB");
  ASSERT_NE(duckdb, nullptr);
  const std::string path = duckdb;
  Outcome outcome = runCase("dk-loads", &path);
  EXPECT_EQ(countOf(outcome.out, "result=ok\nfailure=\n"), 2u) << outcome.out;
  EXPECT_EQ(outcome.err, "");
}

// The default list goes on past a library that lacks a function: here the
// first name, libpq.so.5, finds another library and the second, libpq.so,
// finds libpq itself. The load succeeds without a line; only the connect
// to a closed port fails, with no loader text.
TEST(EngineLoader, LaterDefaultPathWinsSilently) {
  const char* duckdb = std::getenv("QV_DUCKDB_LIB");
  ASSERT_NE(duckdb, nullptr);
  const std::string real = "/usr/lib/x86_64-linux-gnu/libpq.so.5";
  if (::access(real.c_str(), R_OK) != 0) GTEST_SKIP() << "no " << real;
  qv::testing::TempDir libs("qvlibs");
  ASSERT_EQ(::symlink(duckdb, libs.file("libpq.so.5").c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), libs.file("libpq.so").c_str()), 0);
  Outcome outcome = runCase("pq-fallback", nullptr, libs.path());
  EXPECT_EQ(countOf(outcome.out, "result=OpenFailed\nfailure=\n"), 2u) << outcome.out;
  EXPECT_EQ(outcome.err, "");
}

}  // namespace
}  // namespace qv::storage

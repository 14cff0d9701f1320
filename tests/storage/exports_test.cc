// libqvcore.so exports the qv_ functions and the C interfaces of the SQLite
// and zstd it carries, and nothing else of ours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "support/process.h"

namespace {

// Runs nm on the library named by QV_LIBQVCORE, gathers its defined dynamic symbols into a set and
// checks that set both ways: a sample of required names must be in it, and each name in it must
// start with one of three prefixes.
TEST(Exports, OnlyQvSqliteAndZstdSymbolsAreVisible) {
  const char* library = std::getenv("QV_LIBQVCORE");
  ASSERT_NE(library, nullptr) << "QV_LIBQVCORE names the built library";
  std::string output;
  ASSERT_EQ(qv::testing::runCommand({"nm", "-D", "--defined-only", library}, &output), 0) << output;
  std::set<std::string> names;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, kind, name;
    if (!(fields >> address >> kind >> name)) continue;
    // nm can print a symbol version as name@VERSION or name@@VERSION. Cutting at the first '@'
    // leaves the bare name; without one, find gives npos and substr keeps it whole.
    names.insert(name.substr(0, name.find('@')));
  }
  for (const char* wanted :
       {"sqlite3_open_v2", "sqlite3_prepare_v2", "ZSTD_decompress", "ZSTD_compress", "qv_abi_version", "qv_free"}) {
    EXPECT_TRUE(names.count(wanted)) << wanted;
  }
  for (const std::string& name : names) {
    const bool ours = name.rfind("qv_", 0) == 0 || name.rfind("sqlite3_", 0) == 0 || name.rfind("ZSTD_", 0) == 0;
    EXPECT_TRUE(ours) << "unexpected export " << name;
  }
}

}  // namespace

// docs/errors.md and the code name the same errors. The names a host can be
// answered come from the error families (each family's name function over
// every value of its enumeration) and from the names the exported functions
// spell out themselves in src/capi; the page lists each of them once, in the
// first cell of a table row, and no other name there. The server's error
// codes stand beside the names the client gives them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "capi/handle_table.h"
#include "client/error.h"
#include "core/error.h"
#include "core/literals.h"
#include "core/mutation.h"
#include "enroll/failure.h"
#include "jetstream/decode.h"
#include "jetstream/errors.h"
#include "jetstream/store_errors.h"
#include "nats/errors.h"
#include "platform/json.h"
#include "platform/msgpack.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using Names = std::set<std::string>;

std::string sourceDir() {
  const char* dir = std::getenv("QV_SOURCE_DIR");
  return dir != nullptr ? dir : "";
}

// The text before a ':' (a name with a text after it), without trailing blanks.
std::string bareName(std::string text) {
  text = text.substr(0, text.find(':'));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Every name of an enumeration whose values run from 0 to `last`. The value
// after `last` must be out of range (its name is the family's fallback, as is
// the one after it): a value added at the end would otherwise go unseen.
template <class E, class Name>
void addFamily(Names& out, E last, Name name) {
  using U = std::underlying_type_t<E>;
  const U end = static_cast<U>(last);
  for (U i = 0; i <= end; ++i) out.insert(name(static_cast<E>(i)));
  EXPECT_STREQ(name(static_cast<E>(end + 1)), name(static_cast<E>(end + 2)))
      << "a value follows " << name(last) << ": make it the family's last here";
}

// The names the exported functions answer in their own words: errJson("X"),
// errJsonDetail("X", ...), "{\"error\":\"X\"}" and the connect's last error
// "qv_client_connect failed: X". frame.cc is left out: it holds the helpers,
// whose {"error":"error"} stands for a name too long for a reply, which no
// name is.
Names spelledInCapi() {
  Names out;
  const std::regex forms[] = {
      std::regex(R"re(errJson(?:Detail)?\("([^"]+)")re"),
      std::regex(R"re(\\"error\\":\\"([^"\\]+))re"),
      std::regex(R"re(setLastError\("qv_client_connect failed: ([^"]+)")re"),
  };
  for (const auto& entry : std::filesystem::directory_iterator(sourceDir() + "/src/capi")) {
    const std::string path = entry.path().string();
    if (entry.path().filename() == "frame.cc") continue;
    if (!path.ends_with(".cc") && !path.ends_with(".h")) continue;
    const std::string text = testing::readFile(path);
    for (const std::regex& form : forms) {
      for (std::sregex_iterator m(text.begin(), text.end(), form), end; m != end; ++m) out.insert(bareName((*m)[1]));
    }
  }
  return out;
}

Names answeredByCode() {
  Names out;
#define QV_NAME_OF(name) out.insert(#name);
  QV_CLIENT_ERRORS(QV_NAME_OF)
  QV_JS_OWN_ERRORS(QV_NAME_OF)
  QV_JS_API_ERRORS(QV_NAME_OF)
#undef QV_NAME_OF
  addFamily(out, storage::Error::ReplicaInUse, [](storage::Error e) { return storage::errorName(e); });
  addFamily(out, nats::Error::UnknownServerError, [](nats::Error e) { return nats::errorName(e); });
  addFamily(out, jetstream::StoreCode::ObjectTooLarge, [](jetstream::StoreCode e) { return jetstream::errorName(e); });
  addFamily(out, jetstream::DecodeError::OutOfMemory, jetstream::decodeErrorName);
  addFamily(out, enroll::EnrollError::OutOfMemory, [](enroll::EnrollError e) { return enroll::errorName(e); });
  addFamily(out, msgpack::DecodeError::OutOfMemory, [](msgpack::DecodeError e) { return msgpack::errorName(e); });
  addFamily(out, json::ParseError::TrailingBytes, json::parseErrorName);
  addFamily(out, core::Error::OutOfMemory, [](core::Error e) { return core::errorName(e); });
  addFamily(out, core::LiteralError::OutOfMemory, [](core::LiteralError e) { return core::errorName(e); });
  addFamily(out, core::MutationError::OutOfMemory, [](core::MutationError e) { return core::errorName(e); });
  addFamily(out, capi::HandleError::Revoked, [](capi::HandleError e) { return capi::errorName(e); });
  const Names spelled = spelledInCapi();
  out.insert(spelled.begin(), spelled.end());
  return out;
}

struct Page {
  std::map<std::string, int> rows;           // each `name` of a row's first cell, and in how many rows
  std::map<std::string, std::string> codes;  // the server code written beside a name, as text
};

// A table row's cells, the text between its bars, without the outer blanks.
std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  size_t from = 1;
  for (size_t bar = line.find('|', from); bar != std::string::npos; bar = line.find('|', from)) {
    std::string cell = line.substr(from, bar - from);
    cell.erase(0, cell.find_first_not_of(' '));
    cell.erase(cell.find_last_not_of(' ') + 1);
    out.push_back(cell);
    from = bar + 1;
  }
  return out;
}

Page readPage(const std::string& page) {
  Page out;
  const std::regex quoted("`([^`]+)`");
  size_t start = 0;
  while (start < page.size()) {
    size_t end = page.find('\n', start);
    if (end == std::string::npos) end = page.size();
    const std::string line = page.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with("|")) continue;
    const std::vector<std::string> row = cells(line);
    if (row.empty()) continue;
    for (std::sregex_iterator m(row[0].begin(), row[0].end(), quoted), stop; m != stop; ++m) {
      const std::string name = bareName((*m)[1]);
      ++out.rows[name];
      if (row.size() == 2 && !row[1].empty() && std::isdigit(static_cast<unsigned char>(row[1][0]))) {
        out.codes[name] = row[1];
      }
    }
  }
  return out;
}

TEST(ErrorNames, EveryNameTheCodeAnswersHasOneRowAndEveryRowNamesOne) {
  ASSERT_FALSE(sourceDir().empty()) << "QV_SOURCE_DIR names the source tree";
  const Names answered = answeredByCode();
  const Page page = readPage(testing::readFile(sourceDir() + "/docs/errors.md"));
  const std::map<std::string, int>& listed = page.rows;
  ASSERT_GT(answered.size(), 100u);
  for (const std::string& name : answered) {
    auto it = listed.find(name);
    if (it == listed.end()) {
      ADD_FAILURE() << "docs/errors.md has no row for " << name;
    } else {
      EXPECT_EQ(it->second, 1) << name << " is listed in " << it->second << " rows";
    }
  }
  for (const auto& [name, count] : listed) {
    EXPECT_TRUE(answered.contains(name)) << "docs/errors.md lists " << name << ", which the code never answers";
  }
}

// The server's error codes 10002..10197, each beside the name the client gives it.
TEST(ErrorNames, EveryServerCodeStandsBesideItsName) {
  ASSERT_FALSE(sourceDir().empty()) << "QV_SOURCE_DIR names the source tree";
  const Page page = readPage(testing::readFile(sourceDir() + "/docs/errors.md"));
  std::map<std::string, std::string> expected;
  for (uint16_t code = 10002; code <= 10197; ++code) {
    expected[jetstream::errorName(jetstream::mapErrorCode(code))] = std::to_string(code);
  }
  EXPECT_EQ(page.codes, expected);
}

}  // namespace
}  // namespace qv

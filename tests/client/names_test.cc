/*
 * Table-driven checks of three name helpers: validTableName answers per engine,
 * subjectTokenProblem returns null for a usable token, and printableName turns a name into bounded
 * text for the log.
 */
#include "client/names.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::client {
namespace {

using storage::Engine;

TEST(Names, TableNameRule) {
  // Upper case is refused for PostgreSQL only, and 52 characters is the longest name accepted. The
  // embedded zero needs the explicit length; a plain literal would end at "a", a valid name.
  struct Case {
    std::string name;
    Engine engine;
    bool ok;
  } cases[] = {
      {"orders", Engine::sqlite, true},
      {"_x9", Engine::sqlite, true},
      {"Orders", Engine::sqlite, true},
      {"Orders", Engine::duckdb, true},
      {"Orders", Engine::postgres, false},
      {"orders", Engine::postgres, true},
      {std::string(52, 'a'), Engine::sqlite, true},
      {std::string(53, 'a'), Engine::sqlite, false},
      {"", Engine::sqlite, false},
      {"9lives", Engine::sqlite, false},
      {"a-b", Engine::sqlite, false},
      {"a.b", Engine::sqlite, false},
      {"a\"b", Engine::sqlite, false},
      {"a b", Engine::sqlite, false},
      {"t;drop", Engine::sqlite, false},
      {std::string("a\0b", 3), Engine::sqlite, false},
      {"caf\xc3\xa9", Engine::sqlite, false},
  };
  for (const auto& c : cases) EXPECT_EQ(validTableName(c.name, c.engine), c.ok) << c.name;
}

TEST(Names, SubjectTokenRule) {
  // The hyphen and the non-ASCII letter pass here, though both are refused in table names.
  for (std::string ok : std::initializer_list<std::string>{"alice", "tenant_1", "a-b", "caf\xc3\xa9"})
    EXPECT_EQ(subjectTokenProblem(ok), nullptr) << ok;
  for (const std::string& bad : std::initializer_list<std::string>{"", "a.b", "a*", "a>", "a/b", "a b", "a\tb", "a\nb",
                                                                   std::string("a\0b", 3), "a\x7f"})
    EXPECT_NE(subjectTokenProblem(bad), nullptr) << bad;
}

TEST(Names, PrintableNamesAreCutAndShowNoControlBytes) {
  const std::string at_limit(kLogNameMax, 'a');
  const std::string euro = "\xe2\x82\xac";  // three bytes
  // The limit counts bytes: 255 letters plus the three-byte euro sign make 258, over the limit of
  // 256. A cut name ends in an ellipsis and its full original length.
  struct Case {
    std::string name;
    std::string shown;
  } cases[] = {
      {"acme", "acme"},
      {"a\tb\x7f\n", "a?b??"},
      {at_limit, at_limit},
      {std::string(16 << 20, 'a'), at_limit + "\xe2\x80\xa6(16777216 bytes)"},
      // The cut never splits a character: the euro sign across the limit goes whole.
      {std::string(kLogNameMax - 1, 'a') + euro, std::string(kLogNameMax - 1, 'a') + "\xe2\x80\xa6(258 bytes)"},
      {std::string(kLogNameMax, '\n') + "b", std::string(kLogNameMax, '?') + "\xe2\x80\xa6(257 bytes)"},
  };
  // The label takes only twenty bytes, so the 16 MiB name is not repeated in it.
  for (const Case& c : cases) EXPECT_EQ(printableName(c.name), c.shown) << c.name.substr(0, 20);
}

}  // namespace
}  // namespace qv::client

#include "client/names.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::client {
namespace {

using storage::Engine;

TEST(Names, TableNameRule) {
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
  for (std::string ok : std::initializer_list<std::string>{"alice", "tenant_1", "a-b", "caf\xc3\xa9"})
    EXPECT_EQ(subjectTokenProblem(ok), nullptr) << ok;
  for (const std::string& bad : std::initializer_list<std::string>{"", "a.b", "a*", "a>", "a/b", "a b", "a\tb", "a\nb",
                                                                   std::string("a\0b", 3), "a\x7f"})
    EXPECT_NE(subjectTokenProblem(bad), nullptr) << bad;
}

}  // namespace
}  // namespace qv::client

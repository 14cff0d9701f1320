// Array literals read by a real PostgreSQL server: each literal, cast to its
// array type, must come back (as JSON) holding the values it was made from.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/literals.h"
#include "storage/engines_fixture.h"

namespace qv::core {
namespace {

class LiteralsOnPostgres : public ::testing::Test {
 protected:
  // PostgreSQL's JSON of the literal read as `type`; "error: ..." when refused.
  static std::string readBack(const std::string& literal, const char* type) {
    std::string quoted;
    for (char c : literal) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    std::string out;
    // The binary's one cluster, shared with the storage tests' fixture.
    const int rc = storage::testing::PostgresEnvironment::cluster().psql(
        "SELECT array_to_json('" + quoted + "'::" + type + ")", &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return rc == 0 ? out : "error: " + out;
  }
};

json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST_F(LiteralsOnPostgres, ServerReadsTheValuesBack) {
  struct Case {
    const char* json;
    const char* type;
    const char* server_json;
  };
  const Case cases[] = {
      {R"(["a b","","null","NULL","plain","q\"uote","back\\slash","x,y","{","}","tab\there","line\nfeed","é",null])",
       "text[]",
       R"(["a b","","null","NULL","plain","q\"uote","back\\slash","x,y","{","}","tab\there","line\nfeed","é",null])"},
      {"[1,null,-9223372036854775808]", "bigint[]", "[1,null,-9223372036854775808]"},
      {"[[1,2],[3,4]]", "int[]", "[[1,2],[3,4]]"},
      {"[true,false,null]", "boolean[]", "[true,false,null]"},
      {"[1.5,-0.25,100,0.00000015]", "float8[]", "[1.5,-0.25,100,1.5e-07]"},
      {"[123456789012345678901234567890]", "numeric[]", "[123456789012345678901234567890]"},
      {"[]", "int[]", "[]"},
  };
  for (const Case& c : cases) {
    auto literal = pgArrayLiteral(J(c.json).asArray());
    ASSERT_TRUE(literal.has_value());
    EXPECT_EQ(readBack(*literal, c.type), c.server_json) << *literal;
  }
  // An object element travels as its JSON text.
  auto object = pgArrayLiteral(J(R"([{"a":"b c","d":[1,"x"]}])").asArray());
  EXPECT_EQ(readBack(*object, "text[]"), R"(["{\"a\":\"b c\",\"d\":[1,\"x\"]}"])") << *object;
}

TEST_F(LiteralsOnPostgres, NonFiniteFloats) {
  json::Array a{json::Value(std::numeric_limits<double>::quiet_NaN()),
                json::Value(std::numeric_limits<double>::infinity()),
                json::Value(-std::numeric_limits<double>::infinity()), json::Value(2.5)};
  auto literal = pgArrayLiteral(a);
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(readBack(*literal, "float8[]"), R"(["NaN","Infinity","-Infinity",2.5])") << *literal;
}

}  // namespace
}  // namespace qv::core

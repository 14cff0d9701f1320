// The connect's options: kinds, defaults, the identity's part, the principal
// and table-name checks (resolveOptions, no server needed).
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "capi/client_connect.h"
#include "capi/client_fixture.h"

namespace qv::capi {
namespace {

// Resolves one options text and fails the test, with the refusal's reason, when it is turned down.
// It then returns default Options, so the caller's later checks still run. The text must be valid
// JSON, because the parse result is taken with value(). A null id means that no stored identity
// takes part.
client::Options resolved(const std::string& text, const enroll::Identity* id = nullptr) {
  std::string why;
  auto o = resolveOptions(json::parse(text).value(), id, why);
  EXPECT_TRUE(o) << text << ": " << (o ? "" : o.error().name()) << " " << why;
  return o ? std::move(*o) : client::Options();
}

TEST(ConnectOptions, EmptyObjectGivesTheDefaults) {
  // With no options and no identity the principal is empty. The default database name is still
  // built around it, so nothing stands between "quorvane_" and ".sqlite3".
  client::Options o = resolved("{}");
  EXPECT_EQ(o.url, "nats://127.0.0.1:4222");
  EXPECT_EQ(o.principal, "");
  EXPECT_EQ(o.db_path, "quorvane_.sqlite3");
  // The client id is checked by its shape alone, "c-" and eight lower-case hex digits, so no
  // particular id is expected here.
  EXPECT_TRUE(std::regex_match(o.client_id, std::regex("c-[0-9a-f]{8}"))) << o.client_id;
  EXPECT_EQ(o.creds, "");
  EXPECT_EQ(o.creds_path, "");
  EXPECT_FALSE(o.grammar_hash || o.js_domain || o.ca_file || o.db_url);
  EXPECT_EQ(o.engine, storage::Engine::sqlite);
  EXPECT_EQ(o.heartbeat_ms, 30000u);
  EXPECT_EQ(o.seed_chunk_rows, 50000u);
  EXPECT_EQ(o.seed_streaming_above, 8388608u);
  EXPECT_FALSE(o.seed_streaming || o.follow_all);
  EXPECT_TRUE(o.tables.empty() && o.ondemand.empty());
}

// A key whose value has the wrong kind is neither refused nor converted: the connect goes on as if
// the key were absent. So -1, 1.5, "5" and a number too large for 64 bits all leave the heartbeat
// at 30000, while 0 is a valid value and is kept. Engine names are matched with their case, so
// "DuckDB" falls back to sqlite.
TEST(ConnectOptions, KeysCountOnlyWithTheirKind) {
  struct Case {
    const char* json;
    uint64_t heartbeat;
    storage::Engine engine;
    bool streaming;
    std::string principal;
  };
  const Case cases[] = {
      {R"({"heartbeatMs":-1})", 30000, storage::Engine::sqlite, false, ""},
      {R"({"heartbeatMs":1.5})", 30000, storage::Engine::sqlite, false, ""},
      {R"({"heartbeatMs":"5"})", 30000, storage::Engine::sqlite, false, ""},
      {R"({"heartbeatMs":0})", 0, storage::Engine::sqlite, false, ""},
      {R"({"heartbeatMs":99999999999999999999999})", 30000, storage::Engine::sqlite, false, ""},
      {R"({"engine":"DuckDB"})", 30000, storage::Engine::sqlite, false, ""},
      {R"({"engine":"duckdb"})", 30000, storage::Engine::duckdb, false, ""},
      {R"({"engine":"duckdb","seedStreaming":1})", 30000, storage::Engine::duckdb, false, ""},
      {R"({"seedStreaming":true,"principal":""})", 30000, storage::Engine::sqlite, true, ""},
      {R"({"principal":7})", 30000, storage::Engine::sqlite, false, ""},
  };
  for (const Case& c : cases) {
    client::Options o = resolved(c.json);
    EXPECT_EQ(o.heartbeat_ms, c.heartbeat) << c.json;
    EXPECT_EQ(o.engine, c.engine) << c.json;
    EXPECT_EQ(o.seed_streaming, c.streaming) << c.json;
    EXPECT_EQ(o.principal, c.principal) << c.json;
  }
  // dbUrl wins over the engine; the default database name still follows the principal.
  client::Options pg = resolved(R"({"dbUrl":"host=x","engine":"duckdb","principal":"ann"})");
  EXPECT_EQ(pg.db_url, "host=x");
  EXPECT_EQ(pg.db_path, "quorvane_ann.sqlite3");
}

TEST(ConnectOptions, TableListsAreDedupedAndSplit) {
  client::Options all = resolved(R"({"tables":"*"})");
  EXPECT_TRUE(all.follow_all);
  EXPECT_TRUE(all.tables.empty());
  // The repeated "a" is dropped and the 3 is skipped because it is no string, which leaves a, b,
  // od. The on-demand names then join the same list: "od" is already there, and "x" is added once.
  // An on-demand table therefore stands in both lists.
  client::Options some = resolved(R"({"tables":["a","a",3,"b","od"],"ondemandTables":["od","x","x"]})");
  EXPECT_FALSE(some.follow_all);
  EXPECT_EQ(some.tables, (std::vector<std::string>{"a", "b", "od", "x"}));  // followed, then on demand
  EXPECT_EQ(some.ondemand, (std::vector<std::string>{"od", "x"}));
  // A string other than "*" is not taken as a one-name list. It counts as no list at all, and the
  // options still resolve.
  EXPECT_TRUE(resolved(R"({"tables":"a"})").tables.empty());
}

// A bad name fails the whole resolve, unlike a value of the wrong kind, which is passed over. Each
// refusal gives the code BadOptions and a text that starts with that name and holds the fragment
// in `why`.
TEST(ConnectOptions, BadPrincipalsAndTableNamesAreRefusedWithTheReason) {
  struct Case {
    const char* json;
    const char* why;
  };
  const Case cases[] = {
      {R"({"principal":"a.b"})", "principal holds"},
      {R"({"principal":"a*"})", "principal holds"},
      {R"({"principal":"a>"})", "principal holds"},
      {R"({"principal":"../x"})", "principal holds"},
      {R"({"principal":"a b"})", "white space"},
      {R"({"principal":"a\tb"})", "control byte"},
      {R"({"principal":"a\u0000b"})", "control byte"},
      {R"({"tables":["1abc"]})", "table name \"1abc\" begins with a digit"},
      {R"({"ondemandTables":["x;drop"]})", "table name \"x;drop\""},
      {R"({"tables":["Todo"],"dbUrl":"host=x"})", "table name \"Todo\" holds an upper-case letter"},
      {R"({"tables":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"]})", "longer than 52 bytes"},
  };
  for (const Case& c : cases) {
    std::string why;
    // Called directly, since resolved() would report the expected refusal as a failure.
    auto o = resolveOptions(json::parse(c.json).value(), nullptr, why);
    // This has to stop the test, because error() may be read only when there is no value.
    ASSERT_FALSE(o) << c.json;
    EXPECT_EQ(o.error(), client::Code::BadOptions) << c.json;
    EXPECT_EQ(why.rfind("BadOptions: ", 0), 0u) << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.json << " -> " << why;
  }
  // Upper case is fine where names are not folded; the empty principal too.
  EXPECT_EQ(resolved(R"({"tables":["Todo"]})").tables, (std::vector<std::string>{"Todo"}));
}

TEST(ConnectOptions, TheIdentityFillsWhatTheOptionsLeaveOpen) {
  enroll::Identity id;
  id.principal = "ann";
  id.creds = "creds-text";
  id.nats_url = "nats://10.0.0.1:4222";
  id.grammar_hash = "abc";
  id.js_domain = "hub";
  // With empty options each field comes from the identity, and the default database name follows
  // the identity's principal as it would follow one given as an option.
  client::Options o = resolved("{}", &id);
  EXPECT_EQ(o.url, "nats://10.0.0.1:4222");
  EXPECT_EQ(o.creds, "creds-text");
  EXPECT_EQ(o.grammar_hash, "abc");
  EXPECT_EQ(o.js_domain, "hub");
  EXPECT_EQ(o.principal, "ann");
  EXPECT_EQ(o.db_path, "quorvane_ann.sqlite3");
  // An option that is given wins over the identity's value, field by field.
  client::Options mine =
      resolved(R"({"natsUrl":"nats://h:1","grammarHash":"def","jsDomain":"d","principal":"bob"})", &id);
  EXPECT_EQ(mine.url, "nats://h:1");
  EXPECT_EQ(mine.grammar_hash, "def");
  EXPECT_EQ(mine.js_domain, "d");
  EXPECT_EQ(mine.principal, "bob");
}

TEST(ConnectOptions, ThePrincipalFallsBackToTheJwtName) {
  // Neither an option nor an identity names a principal here, so the JWT's `name` claim is the
  // last source. The exp of 2 is long past, yet the name is still taken: resolving the options
  // does not refuse an expired JWT.
  const std::string creds = testing::credsWithClaims(R"("name":"carol","iat":1,"exp":2)");
  // The helper returns an empty text when no key could be made, and the checks below would then
  // fail for the wrong reason.
  ASSERT_FALSE(creds.empty());
  json::Object o;
  o.append("creds", json::Value(creds));
  EXPECT_EQ(resolved(json::toString(json::Value(std::move(o)))).principal, "carol");
  // A JWT name that is no subject token is refused like an option would be.
  json::Object bad;
  bad.append("creds", json::Value(testing::credsWithClaims(R"("name":"a.b")")));
  std::string why;
  EXPECT_FALSE(resolveOptions(json::Value(std::move(bad)), nullptr, why));
  EXPECT_NE(why.find("principal"), std::string::npos);
}

}  // namespace
}  // namespace qv::capi

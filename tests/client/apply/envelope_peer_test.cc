// Message bodies as the JavaScript client encodes them, fetched from a real
// stream: what decodeMsgpack makes of each, and what the envelope's rules do
// to the rows once applied.
#include "client/apply/apply_fixture.h"
#include "client/apply/envelope.h"

namespace qv::client::testing {
namespace {

struct Case {
  const char* what;
  const char* body;     // as tests/peer/cdc_peer.mjs reads it
  const char* decoded;  // compact JSON, or nullptr: no value
  size_t events;        // objects among eventsOf(decoded)
};

const Case kCases[] = {
    {"array of two maps", R"([{"table": "a", "lsn": 1}, {"table": "b"}])", R"([{"table":"a","lsn":1},{"table":"b"}])",
     2},
    {"single map", R"({"table": "a", "data": {"id": 1}})", R"({"table":"a","data":{"id":1}})", 1},
    {"string", R"("text")", R"("text")", 0},
    {"number", "42", "42", 0},
    {"nil", "null", "null", 0},
    {"empty array", "[]", "[]", 0},
    {"array with a non-map", R"([7, {"table": "a"}])", R"([7,{"table":"a"}])", 1},
    {"truncated", R"({"$cut": 3, "body": {"table": "a", "data": {"id": 1, "v": "abc"}}})", nullptr, 0},
    {"depth 1000", R"({"$deep": 1000})", "", 0},
    {"depth 1001", R"({"$deep": 1001})", nullptr, 0},
    {"lower-case delete", R"({"table": "a", "operation": "delete"})", R"({"table":"a","operation":"delete"})", 1},
    {"bin value", R"({"table": "a", "data": {"b": {"$bin": "AAEC/w=="}}})",
     R"({"table":"a","data":{"b":{"$bin":"AAEC/w=="}}})", 1},
    {"integer map keys", R"({"$map": [["table", "a"], [1, "x"], ["data", {"$map": [["id", 1], [2, "gone"]]}]]})",
     R"({"table":"a","data":{"id":1}})", 1},
    {"uint above 2^63",
     R"({"table": "a", "data": {"big": {"$u64": "18446744073709551615"}, "top": {"$u64": "9223372036854775807"}}})",
     R"({"table":"a","data":{"big":18446744073709552000,"top":9223372036854775807}})", 1},
    {"lsn as text", R"({"table": "a", "lsn": "42"})", R"({"table":"a","lsn":"42"})", 1},
};

// Decoding does not depend on the engine: one run.
using DecodePeerTest = ApplyTest;

TEST_P(DecodePeerTest, BodiesDecodeByTheEnvelopeRules) {
  std::string bodies = "[";
  for (const Case& c : kCases) bodies += std::string(bodies.size() > 1 ? "," : "") + c.body;
  bodies += "]";
  CdcStream& s = stream();
  auto messages = publish(s, bodies);
  ASSERT_EQ(messages.size(), std::size(kCases));
  for (size_t i = 0; i < messages.size(); ++i) {
    const Case& c = kCases[i];
    auto decoded = decodeMsgpack(messages[i].msg->data());
    if (c.decoded == nullptr) {
      EXPECT_FALSE(decoded) << c.what;
      continue;
    }
    ASSERT_TRUE(decoded) << c.what << ": " << decoded.error().name();
    if (*c.decoded != '\0') {
      EXPECT_EQ(json::toString(*decoded), c.decoded) << c.what;
    }
    size_t objects = 0;
    for (const json::Value& ev : eventsOf(*decoded)) objects += ev.isObject() ? 1 : 0;
    EXPECT_EQ(objects, c.events) << c.what;
  }
}

using EnvelopePeerTest = ApplyTest;

// The envelope's meaning once applied: lower-case "delete" upserts, a null
// tombstone writes and a false one deletes, a text lsn is held as 0, a blob
// lands as bytes, an event of a table not followed counts nowhere, and the
// undecodable middle message is acknowledged with the rest.
TEST_P(EnvelopePeerTest, RulesOnTheRows) {
  TableState& t = follow(
      "t",
      std::string("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, gone INTEGER, b ") + (pg() ? "BYTEA)" : "BLOB)"),
      {"id"});
  t.tombstone_col = "gone";
  exec("INSERT INTO t (id, v) VALUES (1, 'one'), (2, 'two'), (3, 'three')");
  CdcStream& s = stream();
  auto messages = publish(s, R"([
    {"table": "t", "operation": "delete", "data": {"id": 1, "v": "still here"}},
    {"$cut": 1, "body": {"table": "t", "operation": "DELETE", "data": {"id": 3}}},
    [{"table": "t", "operation": "UPDATE", "data": {"id": 2, "gone": null, "v": "kept"}},
     {"table": "t", "operation": "UPDATE", "data": {"id": 3, "gone": false}},
     {"table": "elsewhere", "data": {"id": 9}},
     {"table": "t", "lsn": "42", "data": {"id": 4, "nope": 1}},
     {"table": "t", "data": {"id": 5, "b": {"$bin": "AAEC/w=="}}}]
  ])");
  ASSERT_EQ(messages.size(), 3u);
  auto offered = apply(s, messages);
  ASSERT_TRUE(offered) << offered.error().name();
  EXPECT_EQ(*offered, 5u);
  EXPECT_EQ(rows("SELECT id, v, gone FROM t ORDER BY id"),
            (std::vector<std::string>{"1|still here|-", "2|kept|-", "5|-|-"}));
  EXPECT_EQ(rows("SELECT length(b) FROM t WHERE id = 5"), std::vector<std::string>{"4"});
  EXPECT_EQ(rows("SELECT tbl, lsn, reason FROM _qvx_inbox"), std::vector<std::string>{"t|0|unknown-column"});
  EXPECT_EQ(stored(s), 3u);
  EXPECT_EQ(ackPending(s), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, DecodePeerTest, ::testing::Values(Engine::sqlite), engineParamName);
INSTANTIATE_TEST_SUITE_P(Engines, EnvelopePeerTest, ::testing::Values(Engine::sqlite, Engine::postgres),
                         engineParamName);

}  // namespace
}  // namespace qv::client::testing

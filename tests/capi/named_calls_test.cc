// qv_call and the client functions of the handle table, through the built
// library loaded with dlopen as a host would.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/json.h"
#include "support/temp_dir.h"

namespace {

// Sends function names and JSON arguments as text through the library's qv_call and compares the
// answers as text. The suite loads the library once and shares the handle and two function
// pointers in static members; call goes through them, copies the answer and releases the library's
// buffer. Most of the expectations are rows of kCases, run by one test, while the others cover
// handle functions without a client, null pointers and seed files read from disk. QV_LIBQVCORE has
// to name the library, and the seed test also needs QV_SOURCE_DIR. No test here opens a client,
// which the live count of 0 relies on.
class LoadedLibrary : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. Both entry points are looked up here and checked
  // for null, so call can use them without checks of its own.
  static void SetUpTestSuite() {
    const char* path = std::getenv("QV_LIBQVCORE");
    ASSERT_NE(path, nullptr) << "QV_LIBQVCORE names the built library";
    lib_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    // dlsym gives an untyped pointer, so the compiler cannot compare CallFn and FreeFn with the
    // library's real signatures. A change to either function has to be repeated in the aliases
    // below.
    call_ = reinterpret_cast<CallFn>(dlsym(lib_, "qv_call"));
    free_ = reinterpret_cast<FreeFn>(dlsym(lib_, "qv_free"));
    ASSERT_NE(call_, nullptr);
    ASSERT_NE(free_, nullptr);
  }
  // The handle is null if loading failed, hence the test before dlclose. call_ and free_ keep
  // their old values and must not be used after this point.
  static void TearDownTestSuite() {
    if (lib_ != nullptr) dlclose(lib_);
    lib_ = nullptr;
  }

  // The answer's bytes, or "<NULL>".
  static std::string call(const char* name, const char* args) {
    // Both pointers are passed on as they are, null included; NullArguments depends on that.
    char* out = call_(name, args);
    // Building a std::string from a null pointer is undefined, so null gets a text of its own.
    // That text is not valid JSON and differs from the answer "null", so the three outcomes of a
    // call stay apart: a value, a JSON null and no answer.
    if (out == nullptr) return "<NULL>";
    std::string text(out);
    // The text was copied above, because the buffer is gone after this call. It goes back through
    // qv_free, since the library may not share the host's allocator.
    free_(out);
    return text;
  }

  using CallFn = char* (*)(const char*, const char*);
  using FreeFn = void (*)(char*);
  // Inline static members need no definition outside the class. The setup function can use them
  // and the aliases although they are declared further down, because member function bodies are
  // compiled as if the class were complete.
  static inline void* lib_ = nullptr;
  static inline CallFn call_ = nullptr;
  static inline FreeFn free_ = nullptr;
};

// One call and its expected answer. The answer is compared as exact text, so key order, spacing
// and number format all count: {"a":1} and {"a": 1} would be different answers.
struct Case {
  const char* name;
  // Written as raw strings to keep the JSON quotes readable. Where the text itself holds a closing
  // parenthesis followed by a quote, the plain form would end too early, and the delimiter j is
  // used instead.
  const char* args;
  // A JSON document too, so a string result carries its own quotes, and SQL inside it has its
  // quotes escaped once more.
  const char* answer;
};

// Rows are independent calls and may stand in any order. Many sit on an edge. For position, stored
// 5 with batch 3, 9 and "x" gives 9, the string being passed over, and stored -4 gives 0. For
// caughtUp, -1 comes back as 18446744073709551615, its unsigned 64-bit form. For lsnToNumber,
// "1/2" is 1 times 4294967296 plus 2. For fullPredates, cutoff 40 gives true at stored 41 but
// false at 40. The error rows separate three stages: a name that matches nothing, even by case
// alone, text that does not parse, and JSON of the wrong shape, such as 7.
const Case kCases[] = {
    // Seeding and stream positions.
    {"position", R"({"stored":5,"batch":[3,9,"x"]})", "9"},
    {"position", R"({"stored":5,"batch":[]})", "5"},
    {"position", R"({"stored":-4,"batch":["x"]})", "0"},
    {"position", R"({"stored":"7"})", "0"},
    {"caughtUp", R"({"pos":10,"lastSeq":20,"firstSeq":5})", "20"},
    {"caughtUp", R"({"pos":10,"lastSeq":20,"firstSeq":5,"numPending":3})", "10"},
    {"caughtUp", R"({"pos":10,"lastSeq":20,"firstSeq":12})", "10"},
    {"caughtUp", R"({"pos":-1,"lastSeq":-1})", "18446744073709551615"},
    {"streamResume", R"({"stored":0,"cuts":[7,4]})", R"({"to":4,"blocked":false})"},
    {"streamResume", R"({"stored":0,"firstSeq":10,"cuts":[12,8]})", R"({"to":0,"blocked":true})"},
    {"streamResume", R"({"stored":0,"firstSeq":1,"cuts":[null]})", R"({"to":0,"blocked":false})"},
    {"streamResume", R"({"stored":3})", R"({"error":"dispatch failed: BadArgs"})"},
    {"streamResume", R"({"cuts":{}})", R"({"error":"dispatch failed: BadArgs"})"},
    {"streamResume", "[1]", R"({"error":"dispatch failed: BadArgs"})"},
    {"chainPlan", R"({"manifest":{"base":{"object":"f","gen":1,"sorted":true},"deltas":[{"object":"d","gen":2}]}})",
     R"([{"name":"f","kind":"full","sorted":true},{"name":"d","kind":"delta"}])"},
    {"chainPlan", R"({"manifest":{"base":{"object":"f","cutoff":"0008"}},"watermark":"0010"})", "[]"},
    {"chainPlan", "{}", "[]"},
    {"fullPredates", R"({"manifest":{"cutoff_seq":40,"cdc_stream":"S"},"plan":[{"kind":"full"}],"storedSeq":41})",
     "true"},
    {"fullPredates", R"({"manifest":{"cutoff_seq":40,"cdc_stream":"S"},"plan":[{"kind":"full"}],"storedSeq":40})",
     "false"},
    {"scope", R"({"streams":{"S":{"firstSeq":1}},"tables":{"a":{"route":"S","seeded":true},"b":{"seeded":true}}})",
     R"({"gapped":["S"],"tablesToSeed":["a"]})"},
    // Classifiers, envelopes, literals, heartbeats, batch and chain plans.
    {"fkKind", R"j({"message":"FOREIGN KEY constraint failed"})j", R"j("missing-parent")j"},
    {"fkKind", R"j({"message":"no such thing"})j", R"j(null)j"},
    {"tombstoned", R"j({"data":{"del":null},"tombstoneColumn":"del"})j", R"j(false)j"},
    {"tombstoned", R"j({"data":{"del":1},"tombstoneColumn":"del"})j", R"j(true)j"},
    {"tombstoned", R"j({"data":{"del":1}})j", R"j(false)j"},
    {"seedGate", R"j({"ev":{"stream":"S","seq":5},"anchor":{"seedStream":"S","seedSeq":9}})j", R"j(true)j"},
    {"seedGate", R"j({"ev":{"stream":"S","seq":10},"anchor":{"seedStream":"S","seedSeq":9}})j", R"j(false)j"},
    {"subjectSafe", R"j({"in":"a.b c*>"})j", R"j("a-b-c--")j"},
    {"envelope",
     R"j({"op":"insert","principal":"alice","table":"t","version":"2024-01-01T00:00:00.000000Z","key":{"id":1},"values":{"id":1,"v":"x"},"pkCols":["id"],"mutationsPrefix":"mutation","clientId":"c1"})j",
     R"j({"subject":"mutation.alice.t.insert","msgId":"c1-t-1-2024-01-01T00:00:00-000000Z","id":"1","payload":{"key":{"id":1},"version":"2024-01-01T00:00:00.000000Z","client_id":"c1","data":{"id":1,"v":"x"}},"optimistic":{"table":"t","operation":"INSERT","data":{"id":1,"v":"x"},"lsn":9007199254740991,"optimistic":true}})j"},
    {"envelope", R"j({"op":"merge"})j", R"j({"error":"dispatch failed: UnknownOperation"})j"},
    {"pgArrayLiteral", R"j({"in":[1,"a b",null,true,[2,3]]})j", R"j("{1,\"a b\",NULL,t,{2,3}}")j"},
    {"heartbeat", R"j({"principal":"p","tenant":"t","ts":5,"seqs":{"b":3,"a":0,"c":"x"},"pending":{"b":2,"a":-1}})j",
     R"j("{\"principal\":\"p\",\"tenant\":\"t\",\"ts\":5,\"streams\":{\"a\":0,\"b\":3,\"c\":0},\"pending\":{\"b\":2}}")j"},
    {"cdcBulk",
     R"j({"engine":"duckdb","tables":{"t":{"pkCols":["id"],"columns":["id","v"]}},"events":[{"table":"t","operation":"INSERT","data":{"id":1,"v":"a"}},{"table":"t","operation":"INSERT","data":{"id":2,"v":"b"}}]})j",
     R"j([{"kind":"bulk","table":"t","cols":["id","v"],"sql":"INSERT INTO t (\"id\", \"v\") SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]') FROM json_each(?) WHERE true ON CONFLICT(\"id\") DO UPDATE SET \"v\" = excluded.\"v\"","rows":[[1,"a"],[2,"b"]],"events":[0,1]}])j"},
    {"chainUpsert", R"j({"table":"t","cols":["id","v","ver"],"pkCols":["id"],"versionCol":"ver"})j",
     R"j("INSERT INTO t (\"id\", \"v\", \"ver\") VALUES (?, ?, ?) ON CONFLICT(\"id\") DO UPDATE SET \"v\" = excluded.\"v\", \"ver\" = excluded.\"ver\" WHERE excluded.\"ver\" > t.\"ver\"")j"},
    {"chainRowParams", R"j({"row":[1,{"a":1},{"$bin":"AAEC"},"2024-01-02 03:04:05+00"]})j",
     R"j([1,"{\"a\":1}",{"$bin":"AAEC"},"2024-01-02T03:04:05Z"])j"},
    {"outboxWatermark",
     R"j({"entries":[{"msgId":"m1","version":"2024-01-01T00:00:00Z"},{"msgId":"m2","version":"2025-01-01T00:00:00Z"}],"watermark":"2024-06-01T00:00:00Z"})j",
     R"j({"send":["m2"],"refuse":["m1"]})j"},
    {"mergeRegisters",
     R"j({"a":{"x":{"v":1,"t":"2024-01-01T00:00:00Z","w":"n1"}},"b":{"x":{"v":2,"t":"2025-01-01T00:00:00Z","w":"n2"}}})j",
     R"j({"x":{"v":2,"t":"2025-01-01T00:00:00Z","w":"n2"}})j"},
    {"readOnlySql", R"j({"sql":"SELECT 1;;  "})j", R"j(true)j"},
    {"readOnlySql", R"j({"sql":"DELETE FROM t"})j", R"j(false)j"},
    // Versions.
    {"pgTsToWire", R"({"in":"2024-01-02 03:04:05.123+00"})", R"("2024-01-02T03:04:05.123Z")"},
    {"pgTsToWire", R"({"in":"nope"})", R"("nope")"},
    {"lsnToNumber", R"({"in":"1/2"})", "4294967298"},
    {"normalizeVersion", R"({"in":"2024-01-02T03:04:05.1Z"})", R"("2024-01-02T03:04:05.100000Z")"},
    {"nextVersion", R"({"now":"2024-01-02T03:04:05.000001Z","last":"2024-01-02T03:04:05.000001000Z"})",
     R"("2024-01-02T03:04:05.000001001Z")"},
    {"hlcVersion", R"({"now":"2024-01-02T03:04:05Z","floor":"2025-01-01T00:00:00.000000000Z"})",
     R"("2025-01-01T00:00:00.000000001Z")"},
    // Row-write plans.
    {"keyChange", "{}", "null"},
    {"keyChange", R"({"table":"t","pkCols":["id"],"data":{"id":2,"old.id":1}})",
     R"({"sql":"DELETE FROM t WHERE \"id\" = ?","params":[1],"oldKey":[1],"newKey":[2]})"},
    {"upsert", R"({"table":"t","pkCols":["id"],"data":{"id":1,"v":"x"}})",
     R"({"sql":"INSERT INTO t (\"id\", \"v\") VALUES (?, ?) ON CONFLICT(\"id\") DO UPDATE SET \"v\" = )"
     R"(excluded.\"v\"","params":[1,"x"]})"},
    {"update", R"({"table":"t","pkCols":["id"],"data":{"id":1,"v":"x"}})",
     R"({"sql":"UPDATE t SET \"v\" = ? WHERE \"id\" = ?","params":["x",1]})"},
    {"update", R"({"table":"t","pkCols":["id"],"data":{"id":1}})", "null"},
    {"exists", R"({"table":"t","pkCols":["id"],"data":{"id":1}})",
     R"({"sql":"SELECT 1 FROM t WHERE \"id\" = ? LIMIT 1","params":[1]})"},
    {"delete", R"({"table":"t","pkCols":["id"],"data":{"id":1}})",
     R"({"sql":"DELETE FROM t WHERE \"id\" = ?","params":[1]})"},
    {"delete", R"({"table":"t","pkCols":["id"],"data":{}})", "null"},
    // Table selection.
    {"tableSet", R"({"tables":["a","b","a",""],"ondemand":["b","c","c"]})", R"({"follow":["a"],"ondemand":["b","c"]})"},
    {"tableSet", R"({"tables":"*","keys":["x","y"],"ondemand":["y"]})", R"({"follow":["x"],"ondemand":["y"]})"},
    {"tableSet", R"({"tables":7,"keys":["x"]})", R"({"follow":[],"ondemand":[]})"},
    // Table DDL, shapes, rebuilds and indexes.
    {"columnDdl", R"({"col":{"name":"id","type":"INTEGER"},"pkCols":["id"]})",
     R"("\"id\" INTEGER NOT NULL PRIMARY KEY")"},
    {"columnDdl", "{}", R"("\"\" ")"},
    {"fkClauses", R"({"fks":[{"columns":["p"],"references":"par","parent_columns":["id"]}]})",
     R"j(", FOREIGN KEY (\"p\") REFERENCES par (\"id\")")j"},
    {"fkClauses", R"({"fks":"x"})", R"("")"},
    {"createTable", R"({"table":"t","cols":[{"name":"a","type":"TEXT"}],"pkCols":["a"],"strict":true})",
     R"([{"sql":"DROP TABLE IF EXISTS t;","params":[]},)"
     R"({"sql":"CREATE TABLE t (\"a\" TEXT NOT NULL PRIMARY KEY) STRICT;","params":[]}])"},
    {"createTable", R"({"table":"t","cols":[{"name":"a","type":"TEXT"}],"strict":1})",
     R"([{"sql":"DROP TABLE IF EXISTS t;","params":[]},{"sql":"CREATE TABLE t (\"a\" TEXT);","params":[]}])"},
    {"rebuildSteps", R"({"table":"t","cols":[{"name":"id","type":"INTEGER"}],"pkCols":["id"],"existing":["id"]})",
     R"([{"sql":"DROP TABLE IF EXISTS t__migrating;","params":[]},)"
     R"({"sql":"CREATE TABLE t__migrating (\"id\" INTEGER NOT NULL PRIMARY KEY);","params":[]},)"
     R"({"sql":"INSERT INTO t__migrating (\"id\") SELECT \"id\" FROM t;","params":[]},)"
     R"({"sql":"DROP TABLE IF EXISTS t;","params":[]},{"sql":"ALTER TABLE t__migrating RENAME TO t;","params":[]}])"},
    {"shape", R"({"cols":[{"name":"v","type":"TEXT"},{"name":"id","type":"INTEGER"}],"pkCols":["id"]})",
     R"({"key":"[[\"id\",\"INTEGER\"]]","types":"[[\"id\",\"INTEGER\"],[\"v\",\"TEXT\"]]"})"},
    {"shape", "{}", R"({"key":"[]","types":"[]"})"},
    {"retyped", R"({"stored":"[[\"id\",\"INTEGER\"],[\"v\",\"TEXT\"]]","cols":[{"name":"v","type":"INTEGER"}]})",
     R"(["v"])"},
    {"retyped", R"({"cols":[{"name":"v","type":"INTEGER"}]})", "[]"},
    {"diffColumns", R"({"existing":["a","b"],"wanted":["a","c"],"renamed":{"c":"b"}})",
     R"({"renames":[["b","c"]],"added":[],"removed":[]})"},
    {"fkDiffer", R"j({"ddl":"CREATE TABLE t (a INT, FOREIGN KEY (a) REFERENCES p (id))"})j", "true"},
    {"fkDiffer",
     R"j({"ddl":"CREATE TABLE t (a INT, FOREIGN KEY (a)\n REFERENCES p (id))",)j"
     R"j("want":", FOREIGN KEY (a) REFERENCES p (id)"})j",
     "false"},
    {"viewSteps", R"({"table":"orders","names":["id","uid"]})",
     R"([{"sql":"DROP VIEW IF EXISTS orders_view;","params":[]},)"
     R"({"sql":"CREATE VIEW orders_view AS SELECT \"id\" FROM orders;","params":[]}])"},
    {"indexPlan",
     R"({"table":"t","have":["a","b"],"want":[{"name":"b","columns":["x"]},)"
     R"({"name":"c","columns":["y"],"unique":true}]})",
     R"({"drops":[{"sql":"DROP INDEX IF EXISTS \"a\";","params":[]}],)"
     R"("creates":[{"sql":"CREATE UNIQUE INDEX IF NOT EXISTS \"c\" ON t (\"y\");","params":[]}]})"},
    // Error answers.
    {"Position", R"({"stored":1})", R"({"error":"unknown fn"})"},
    {"", "{}", R"({"error":"unknown fn"})"},
    {"position", "{", R"({"error":"bad args json"})"},
    {"position", "", R"({"error":"bad args json"})"},
    {"position", "{} x", R"({"error":"bad args json"})"},
    {"position", "7", R"({"error":"dispatch failed: BadArgs"})"},
};

TEST_F(LoadedLibrary, Table) {
  // call returns a std::string, so this compares contents and not pointers. EXPECT lets the
  // remaining rows run after a mismatch, and the name and arguments in the message identify the
  // row, since many rows share a name.
  for (const auto& c : kCases) EXPECT_EQ(call(c.name, c.args), c.answer) << c.name << " " << c.args;
}

// The client functions whose table side is whole are exported; with no client
// open every handle names nothing.
TEST_F(LoadedLibrary, ClientFunctionsOfTheHandleTable) {
  using Count = int (*)();
  using OnHandle = int (*)(uint64_t);
  auto live = reinterpret_cast<Count>(dlsym(lib_, "qv_client_live"));
  ASSERT_NE(live, nullptr);
  // Holds in any test order, as the count belongs to the loaded library and nothing in this binary
  // connects.
  EXPECT_EQ(live(), 0);
  // Pairs each function with its answer for a handle that names nothing. The value is not the same
  // throughout: qv_client_revoked answers -1 where the other three answer 1.
  const std::pair<const char*, int> unknown[] = {
      {"qv_client_close", 1}, {"qv_client_wipe", 1}, {"qv_client_wake", 1}, {"qv_client_revoked", -1}};
  for (const auto& [name, answer] : unknown) {
    auto fn = reinterpret_cast<OnHandle>(dlsym(lib_, name));
    ASSERT_NE(fn, nullptr) << name;
    // 0 is also what a failed qv_client_connect returns, so a host that passes it on gets the
    // ordinary answer for an unknown handle.
    EXPECT_EQ(fn(0), answer) << name;
    // 4294967296 has only zeros in its low 32 bits, so a lookup that cut the handle to 32 bits
    // would see 0.
    EXPECT_EQ(fn(uint64_t{1} << 32), answer) << name;
    // 4294967360: both halves are now non-zero, the low one being 64.
    EXPECT_EQ(fn((uint64_t{1} << 32) | 64), answer) << name;
  }
}

// A null pointer for either argument gives a null answer, not an error document. Empty strings are
// another matter: in kCases an empty name gets "unknown fn" and empty arguments get "bad args
// json".
TEST_F(LoadedLibrary, NullArguments) {
  EXPECT_EQ(call(nullptr, "{}"), "<NULL>");
  EXPECT_EQ(call("position", nullptr), "<NULL>");
  // With "{}" the same function answers the JSON text null, which call returns as "null". The
  // marker here shows that no text came back at all.
  EXPECT_EQ(call("keyChange", nullptr), "<NULL>");
}

// The fuzzer's seed corpus as an ordinary test: first line the name, the
// rest the arguments; every answer is one valid JSON document.
TEST_F(LoadedLibrary, FuzzSeedsAnswerJson) {
  const char* source = std::getenv("QV_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  int seen = 0;
  // Takes the directory's entries in no fixed order and does not descend into subdirectories. A
  // directory that cannot be opened throws, which also fails the test.
  for (const auto& entry : std::filesystem::directory_iterator(std::string(source) + "/fuzz/corpus/qv_call")) {
    std::string input = qv::testing::readFile(entry.path().string());
    size_t nl = input.find('\n');
    // Without a newline nl would be npos, and nl + 1 would wrap to 0, so the whole file would
    // serve as both name and arguments.
    ASSERT_NE(nl, std::string::npos) << entry.path();
    // Only the first newline splits: a file holding position, a newline and {"stored":5} becomes
    // the name "position" and the arguments {"stored":5}, and later newlines stay in the
    // arguments. The temporary strings live until the full expression ends, so both pointers stay
    // valid during the call.
    std::string answer = call(input.substr(0, nl).c_str(), input.substr(nl + 1).c_str());
    // A null answer fails here as well, because its marker does not parse.
    EXPECT_TRUE(qv::json::parse(answer).has_value()) << entry.path() << ": " << answer;
    // Looks for the quoted word anywhere in the text, not just as a top-level key. A seed
    // therefore has to be a call that succeeds and whose answer does not contain that word in
    // quotes.
    EXPECT_EQ(answer.find("\"error\""), std::string::npos) << entry.path() << ": " << answer;
    ++seen;
  }
  // An empty directory would otherwise pass without a single call.
  EXPECT_GT(seen, 0);
}

}  // namespace

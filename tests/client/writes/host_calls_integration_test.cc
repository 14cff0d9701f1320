// The host's calls: qv_client_query on the three engines (the column and row
// documents, the parameter mapping, the read-only gates) and the frames of
// qv_client_mutate, qv_client_mutate_at and qv_client_query on a connected
// handle.
#include <gtest/gtest.h>

#include <cstdlib>

#include "capi/handle_table.h"
#include "capi/sync_box.h"
#include "client/values.h"
#include "client/writes/writes_fixture.h"
#include "core/json_helpers.h"
#include "platform/heap_text.h"
#include "qvcore.h"

namespace qv::client {
namespace {

using namespace testing;
using qv::testing::TempDir;

// Null until the environment below starts a server, so it may be read from fixtures and test
// bodies but not while test parameters or other globals are being initialised.
qv::testing::NatsServer* server = nullptr;

class Environment : public ::testing::Environment {
 public:
  // Runs once before the first test. release() moves ownership from the smart pointer to the
  // global, so the delete in TearDown is what ends the server after the last test, and both
  // fixtures connect to the same one.
  void SetUp() override { server = qv::testing::NatsServer::start().release(); }
  void TearDown() override { delete server; }
};
// Initialising this global registers the environment before main runs the tests. GoogleTest owns
// and deletes the object, so nothing here may delete it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// The reply text of a qv_ call, freed.
std::string take(char* reply) {
  // A null reply becomes text that is not JSON, so a test can compare it like any other reply and
  // cannot mistake it for a document. Building a std::string from null would be undefined.
  if (reply == nullptr) return "<null>";
  std::string out(reply);
  // The text is copied before the buffer is released; the returned string stays valid afterwards.
  qv_free(reply);
  return out;
}

// Calls the client object directly instead of the exported functions, once per engine, each time
// with a new directory and the same two rows.
class Query : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    c_ = connectClient(clientOptions(GetParam(), dir_, server->url()));
    ASSERT_TRUE(c_);
    // The second body is NULL so that a null cell from a real column is covered. Tests below count
    // on exactly these two rows.
    ASSERT_TRUE(c_->st->execSimple("INSERT INTO notes (id, body) VALUES (1, 'one'), (2, NULL)"));
  }
  // Gives either the reply document or "error " and the error's name, so one string comparison
  // covers success and failure. A null params passes no parameter value at all, which differs from
  // passing an empty array.
  std::string run(const char* sql, const char* params = nullptr) {
    std::optional<json::Value> p;
    if (params != nullptr) p = parse(params);
    platform::HeapText reply;
    auto r = c_->query(sql, p ? &*p : nullptr, reply);
    if (!r) return std::string("error ") + r.error().name();
    return std::string(reply.view());
  }
  // The reply as it was made before the rows were written as they came: the
  // whole result read first, then one JSON tree of it written.
  std::string materialised(const char* sql, const char* params = nullptr) {
    // The expected side of the byte comparison. Params must be a JSON array whose elements convert
    // to storage values, since each conversion is dereferenced unchecked.
    std::vector<storage::Value> values;
    if (params != nullptr) {
      const json::Value list = parse(params);
      for (const json::Value& p : list.asArray()) values.push_back(*jsonToStorage(p));
    }
    // Reads through the read-only handle and holds the names and the rows in memory before any
    // JSON is built.
    auto result = c_->ro->queryNamedReadOnly(sql, values);
    if (!result) return std::string("error ") + storage::errorName(result.error());
    json::Array columns;
    for (const std::string& name : result->names) columns.emplace_back(name);
    json::Array rows;
    for (const storage::Row& row : result->rows) {
      json::Array cells;
      for (const storage::Value& cell : row) cells.push_back(*core::storageToJson(cell));
      rows.emplace_back(std::move(cells));
    }
    // The order of these appends is the order in the text; putting rows first would break the
    // comparison although the content was the same.
    json::Object doc;
    doc.append("columns", json::Value(std::move(columns)));
    doc.append("rows", json::Value(std::move(rows)));
    return json::toString(json::Value(std::move(doc)));
  }
  // Declared before the client, so it is destroyed after it: the database is let go before its
  // directory object.
  TempDir dir_{"qvquery"};
  std::unique_ptr<SyncClient> c_;
};

TEST_P(Query, ColumnsAndRows) {
  EXPECT_EQ(run("SELECT 1 AS a, NULL AS b"), R"({"columns":["a","b"],"rows":[[1,null]]})");
  EXPECT_EQ(run("SELECT id, body FROM notes WHERE id > ? ORDER BY id", "[0]"),
            R"({"columns":["id","body"],"rows":[[1,"one"],[2,null]]})");
  // A result without rows still names its columns and carries an empty array.
  EXPECT_EQ(run("SELECT id FROM notes WHERE id = 99"), R"({"columns":["id"],"rows":[]})");
  // An object binds nothing: the statement runs as with no parameters.
  EXPECT_EQ(run("SELECT count(*) AS n FROM notes", R"({"a":1})"), R"({"columns":["n"],"rows":[[2]]})");
}

TEST_P(Query, ParametersBindByTheirJson) {
  // PostgreSQL types an untyped parameter as text whatever is bound to it.
  if (GetParam() == Engine::postgres) GTEST_SKIP() << "untyped parameters are text there";
  // Numbers and text come back as they are, while an array comes back as its JSON text.
  // 12345678901234567890 exceeds the signed 64-bit maximum of 9223372036854775807, so it comes
  // back as text with its digits intact. An object is a blob when $bin is its sole key and holds
  // valid base64; with "%%" or a further key x, it is bound as JSON text.
  const struct {
    const char* param;
    const char* sql;
    const char* rows;
  } cases[] = {
      {"1.5", "SELECT ? AS v", "[[1.5]]"},
      {R"("text")", "SELECT ? AS v", R"([["text"]])"},
      {"[1,2]", "SELECT ? AS v", R"([["[1,2]"]])"},
      {"12345678901234567890", "SELECT ? AS v", R"([["12345678901234567890"]])"},
      {R"({"$bin":"AAEC"})", "SELECT ? AS v", R"([[{"$bin":"AAEC"}]])"},
      {R"({"$bin":"%%"})", "SELECT ? AS v", R"([["{\"$bin\":\"%%\"}"]])"},
      {R"({"$bin":"AAEC","x":1})", "SELECT ? AS v", R"([["{\"$bin\":\"AAEC\",\"x\":1}"]])"},
  };
  for (const auto& c : cases) {
    // The wrapping makes each case one parameter: [1,2] is sent as [[1,2]], which fills the single
    // placeholder with an array instead of offering two values.
    const std::string params = std::string("[") + c.param + "]";
    EXPECT_EQ(run(c.sql, params.c_str()), std::string(R"({"columns":["v"],"rows":)") + c.rows + "}") << c.param;
  }
}

TEST_P(Query, OnlyReadingStatementsRun) {
  EXPECT_EQ(run("INSERT INTO notes (id) VALUES (3)"), "error ReadOnlyQuery");
  EXPECT_EQ(run("SELECT 1; DELETE FROM notes"), "error ReadOnlyQuery");
  // The count is read through the writable store. It would be 3 had the INSERT run and 0 had the
  // DELETE behind the SELECT run, so 2 shows that both were refused before any effect.
  EXPECT_EQ(rowsOf(*c_->st, "SELECT count(*) FROM notes"), (std::vector<std::string>{"2"}));
  if (GetParam() == Engine::duckdb) {
    // A SELECT is a SELECT to DuckDB even when it calls a writing function.
    ASSERT_TRUE(c_->st->execSimple("CREATE SEQUENCE seq"));
    // The statement passes the check that yields ReadOnlyQuery and is stopped while it executes,
    // hence the different error name.
    EXPECT_EQ(run("SELECT nextval('seq') AS n"), "error StepFailed");
    // A new sequence starts at 1, so getting 1 here shows that the refused call did not advance
    // it. The query after it shows that the reading side still works following a failed step.
    EXPECT_EQ(rowsOf(*c_->st, "SELECT nextval('seq')"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(run("SELECT 2 AS n"), R"({"columns":["n"],"rows":[[2]]})");
  }
}

// A table of every kind of value each engine hands back (edge numbers, text
// that needs escaping, blobs, nulls, and the engine's own types), with
// generated rows past DuckDB's chunk of 2,048: the reply written row by row
// equals, byte for byte, the one written from the whole result.
std::vector<std::string> kindsTable(Engine e) {
  // An SQL expression, not a plain literal: control characters are joined in by code because JSON
  // must escape them. SQLite calls the function char, the other two chr.
  const std::string awkward =
      e == Engine::sqlite
          ? "'quote \" backslash \\ tab' || char(9) || 'nl' || char(10) || 'cr' || char(13) || 'ctl' || char(1) || "
            "char(127)"
          : "'quote \" backslash \\ tab' || chr(9) || 'nl' || chr(10) || 'cr' || chr(13) || 'ctl' || chr(1) || "
            "chr(127)";
  switch (e) {
    // SQLite types values, not columns, so row 5 puts text into INTEGER and REAL columns and a
    // real into the BLOB column. 9e999 overflows to infinity. The generated ids run from 101 to
    // 3100, clear of the handwritten 1 to 6.
    case Engine::sqlite:
      return {"CREATE TABLE kinds (id INTEGER PRIMARY KEY, i INTEGER, r REAL, t TEXT, b BLOB)",
              "INSERT INTO kinds VALUES (1, 0, 0.0, '', x''), (2, -9223372036854775808, -2.5e-8, " + awkward +
                  ", x'00ff10'), (3, 9223372036854775807, 1e21, 'ünïcødé ✓ </script>', NULL), (4, NULL, 9e999, "
                  "NULL, x'deadbeef'), (5, 'text in an integer column', 'not a real', 5, 6.5), (6, 7, "
                  "1.7976931348623157e308, '{\"json\":[1,2]}', x'ff')",
              "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 3000) INSERT INTO kinds "
              "SELECT 100 + i, i * 7919, i / 7.0, 'row ' || i, CASE WHEN i % 3 = 0 THEN x'0102' END FROM s"};
    case Engine::postgres:
      // Covers a NUMERIC with more digits than a double can hold, NaN and Infinity, and a JSONB
      // null beside an SQL NULL.
      return {"CREATE TABLE kinds (id BIGINT PRIMARY KEY, i BIGINT, s SMALLINT, r DOUBLE PRECISION, f REAL, n "
              "NUMERIC, t TEXT, b BYTEA, ok BOOLEAN, ts TIMESTAMPTZ, j JSONB)",
              "INSERT INTO kinds VALUES (1, 0, 0, 0, 0, 0, '', '', false, '2024-01-02 03:04:05.678+00', '{}'), "
              "(2, -9223372036854775808, -32768, -2.5e-8, 1.5, 12345678901234567890.123, " +
                  awkward +
                  ", '\\x00ff10', true, '1970-01-01 00:00:00+00', '{\"a\":[1,2,\"x\"]}'), (3, "
                  "9223372036854775807, 32767, 1e21, 'Infinity', -0.5, 'ünïcødé ✓', NULL, NULL, NULL, 'null'), "
                  "(4, NULL, NULL, 'NaN', NULL, NULL, NULL, '\\xdeadbeef', NULL, NULL, NULL)",
              "INSERT INTO kinds SELECT 100 + i, i * 7919, i % 100, i / 7.0, i / 4.0, i / 3.0, 'row ' || i, CASE "
              "WHEN i % 3 = 0 THEN '\\x0102'::bytea END, i % 2 = 0, NULL, NULL FROM generate_series(1, 3000) i"};
    case Engine::duckdb:
      // Adds integers beyond 64 bits and nested lists and structs with null members. The end of
      // range is exclusive, so range(1, 3001) gives the same 3,000 rows as the other engines.
      return {"CREATE TABLE kinds (id BIGINT PRIMARY KEY, i BIGINT, h HUGEINT, r DOUBLE, d DECIMAL(18,3), t "
              "VARCHAR, b BLOB, ok BOOLEAN, ts TIMESTAMP, dt DATE, l INTEGER[], st STRUCT(a INTEGER, b VARCHAR), "
              "u UUID)",
              "INSERT INTO kinds VALUES (1, 0, 0, 0, 0, '', ''::BLOB, false, '2024-01-02 03:04:05.678', "
              "'2024-01-02', [], {'a': 1, 'b': 'x'}, '00000000-0000-0000-0000-000000000000'), (2, "
              "-9223372036854775808, -170141183460469231731687303715884105727, -2.5e-8, -123456789012345.678, " +
                  awkward +
                  ", '\\x00\\xFF\\x10'::BLOB, true, '1970-01-01 00:00:00', '1970-01-01', [1, NULL, 3], {'a': "
                  "NULL, 'b': 'q\"'}, 'ffffffff-ffff-ffff-ffff-ffffffffffff'), (3, 9223372036854775807, "
                  "170141183460469231731687303715884105727, 1e21, 0.5, 'ünïcødé ✓', NULL, NULL, NULL, NULL, NULL, "
                  "NULL, NULL), (4, NULL, NULL, 'inf'::DOUBLE, NULL, NULL, '\\xDE\\xAD'::BLOB, NULL, NULL, NULL, "
                  "NULL, NULL, NULL)",
              "INSERT INTO kinds SELECT 100 + i, i * 7919, i, i / 7.0, i / 3.0, 'row ' || i, CASE WHEN i % 3 = 0 "
              "THEN '\\x01\\x02'::BLOB END, i % 2 = 0, NULL, NULL, [i, i + 1], NULL, NULL FROM range(1, 3001) "
              "t(i)"};
  }
  // Reached only for a value outside the three cases, as each of them returns.
  return {};
}

TEST_P(Query, RepliesWrittenRowByRowEqualTheWholeResultsReply) {
  // Order matters: the table must exist before the two inserts.
  for (const std::string& sql : kindsTable(GetParam())) ASSERT_TRUE(c_->st->execSimple(sql)) << c_->st->errMsg();
  // Besides the full table, these cover a bound parameter, an empty result, and column names that
  // need escaping themselves. The doubled quotes in the third alias stand for one quote in the
  // name.
  const struct {
    const char* sql;
    const char* params;
  } cases[] = {
      {"SELECT * FROM kinds ORDER BY id", nullptr},
      {"SELECT * FROM kinds WHERE id > ? ORDER BY id", "[3]"},
      {"SELECT * FROM kinds WHERE id < 0", nullptr},
      {"SELECT 1 AS a, NULL AS \"we\"\"ird \\ name\", '' AS \"ünï ✓\"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string reply = run(c.sql, c.params);
    // Without this check the comparison could pass on two equal failures, since both helpers
    // return the same form of error text.
    ASSERT_EQ(reply.rfind("{\"columns\":[", 0), 0u) << reply;
    EXPECT_EQ(reply, materialised(c.sql, c.params));
  }
  // Every row made it: the generated ones and the four to six written by hand.
  EXPECT_GT(run("SELECT * FROM kinds ORDER BY id").size(), size_t{3000} * 20);
}

// The engine's name becomes the test's suffix, so it must be unique and a valid GoogleTest name.
INSTANTIATE_TEST_SUITE_P(All, Query, ::testing::Values(Engine::sqlite, Engine::postgres, Engine::duckdb),
                         [](const auto& info) { return std::string(storage::testing::engineName(info.param)); });

// ---- the exported frames ----

class HostCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string options = R"({"natsUrl":")" + server->url() + R"(","dbPath":")" + dir_.file("host.db") +
                                R"(","principal":"alice","clientId":"c1","tables":["todos","notes"]})";
    handle_ = qv_client_connect(options.c_str());
    ASSERT_NE(handle_, 0u) << qv_last_error();
    // Looks up the client behind the handle, so that tests can inspect the database the exported
    // calls write to. The pointer is borrowed and must not be used after the handle is closed.
    auto* box = static_cast<capi::SyncBox*>(capi::clients().get(handle_));
    c_ = box->c.get();
    addTables(*c_);
  }
  void TearDown() override { qv_client_close(handle_); }
  TempDir dir_{"qvhost"};
  uint64_t handle_ = 0;
  SyncClient* c_ = nullptr;
};

TEST_F(HostCalls, MutateFrames) {
  // The id joins client id, table, key and version. The version is generated here, so only the
  // part before it is compared.
  const std::string reply = take(qv_client_mutate(handle_, "notes", "insert", R"({"id":1})", R"({"body":"b"})"));
  ASSERT_EQ(reply.rfind(R"({"msgId":"c1-notes-1-)", 0), 0u) << reply;
  // The row is readable at once, without a sync or flush in between.
  EXPECT_EQ(rowsOf(*c_->st, "SELECT id, body FROM notes"), (std::vector<std::string>{"1|b"}));

  EXPECT_EQ(take(qv_client_mutate(handle_, nullptr, "insert", "{}", nullptr)), "<null>");
  EXPECT_EQ(take(qv_client_mutate(handle_, "notes", "insert", "{", nullptr)), R"({"error":"Syntax"})");
  EXPECT_EQ(take(qv_client_mutate(handle_, "notes", "insert", R"({"id":2})", "[")), R"({"error":"Syntax"})");
  EXPECT_EQ(take(qv_client_mutate(handle_, "notes", "upsert", R"({"id":2})", nullptr)),
            R"({"error":"UnknownOperation"})");
  // This test opens one handle, so the next number belongs to no client.
  EXPECT_EQ(take(qv_client_mutate(handle_ + 1, "notes", "insert", "{}", nullptr)), R"({"error":"UnknownHandle"})");
  // An empty values text is no values; an empty version text is a version.
  EXPECT_EQ(take(qv_client_mutate_at(handle_, "notes", "update", R"({"id":3})", "", "")), R"({"msgId":"c1-notes-3-"})");
  // The queued payload shows both rules: absent values are stored as an empty data object, and the
  // empty version is kept, which is why the message id ends in a dash.
  EXPECT_EQ(rowsOf(*c_->st, "SELECT payload FROM _quorvane_outbox WHERE msg_id = 'c1-notes-3-'"),
            (std::vector<std::string>{R"({"key":{"id":3},"version":"","client_id":"c1","data":{}})"}));
}

TEST_F(HostCalls, QueryFrames) {
  EXPECT_EQ(take(qv_client_query(handle_, "SELECT 1 AS a, NULL AS b", nullptr)),
            R"({"columns":["a","b"],"rows":[[1,null]]})");
  EXPECT_EQ(take(qv_client_query(handle_, nullptr, nullptr)), "<null>");
  // The read-only check comes before the parameters are read.
  for (const char* params : {static_cast<const char*>(nullptr), "", "[1]", "{", "[1,"}) {
    // Even malformed parameters such as "{" give ReadOnlyQuery here, whereas the SELECT with "["
    // at the end of this test gets as far as parsing and gives Syntax.
    EXPECT_EQ(take(qv_client_query(handle_, "INSERT INTO notes VALUES (1, 'x')", params)),
              R"({"error":"ReadOnlyQuery"})")
        << (params != nullptr ? params : "NULL");
  }
  EXPECT_EQ(take(qv_client_query(handle_, "SELECT nope FROM notes", "")),
            R"({"error":"PrepareFailed","detail":"no such column: nope"})");
  // Two values for one placeholder fail at binding. The detail is the engine's own wording, so the
  // comparison stops before it.
  EXPECT_EQ(take(qv_client_query(handle_, "SELECT ?", "[1,2]")).rfind(R"({"error":"BindFailed","detail":)", 0), 0u);
  EXPECT_EQ(take(qv_client_query(handle_, "SELECT 1", "[")), R"({"error":"Syntax"})");
}

}  // namespace
}  // namespace qv::client

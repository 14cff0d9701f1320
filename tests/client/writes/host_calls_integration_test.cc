// The host's calls: qv_client_query on the three engines (the column and row
// documents, the parameter mapping, the read-only gates) and the frames of
// qv_client_mutate, qv_client_mutate_at and qv_client_query on a connected
// handle.
#include <gtest/gtest.h>

#include <cstdlib>

#include "capi/handle_table.h"
#include "capi/sync_box.h"
#include "client/writes/writes_fixture.h"
#include "qvcore.h"

namespace qv::client {
namespace {

using namespace testing;
using qv::testing::TempDir;

qv::testing::NatsServer* server = nullptr;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override { server = qv::testing::NatsServer::start().release(); }
  void TearDown() override { delete server; }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// The reply text of a qv_ call, freed.
std::string take(char* reply) {
  if (reply == nullptr) return "<null>";
  std::string out(reply);
  qv_free(reply);
  return out;
}

class Query : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    c_ = connectClient(clientOptions(GetParam(), dir_, server->url()));
    ASSERT_TRUE(c_);
    ASSERT_TRUE(c_->st->execSimple("INSERT INTO notes (id, body) VALUES (1, 'one'), (2, NULL)"));
  }
  std::string run(const char* sql, const char* params = nullptr) {
    std::optional<json::Value> p;
    if (params != nullptr) p = parse(params);
    auto r = c_->query(sql, p ? &*p : nullptr);
    if (!r) return std::string("error ") + r.error().name();
    return json::toString(*r);
  }
  TempDir dir_{"qvquery"};
  std::unique_ptr<SyncClient> c_;
};

TEST_P(Query, ColumnsAndRows) {
  EXPECT_EQ(run("SELECT 1 AS a, NULL AS b"), R"({"columns":["a","b"],"rows":[[1,null]]})");
  EXPECT_EQ(run("SELECT id, body FROM notes WHERE id > ? ORDER BY id", "[0]"),
            R"({"columns":["id","body"],"rows":[[1,"one"],[2,null]]})");
  EXPECT_EQ(run("SELECT id FROM notes WHERE id = 99"), R"({"columns":["id"],"rows":[]})");
  // An object binds nothing: the statement runs as with no parameters.
  EXPECT_EQ(run("SELECT count(*) AS n FROM notes", R"({"a":1})"), R"({"columns":["n"],"rows":[[2]]})");
}

TEST_P(Query, ParametersBindByTheirJson) {
  // PostgreSQL types an untyped parameter as text whatever is bound to it.
  if (GetParam() == Engine::postgres) GTEST_SKIP() << "untyped parameters are text there";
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
    const std::string params = std::string("[") + c.param + "]";
    EXPECT_EQ(run(c.sql, params.c_str()), std::string(R"({"columns":["v"],"rows":)") + c.rows + "}") << c.param;
  }
}

TEST_P(Query, OnlyReadingStatementsRun) {
  EXPECT_EQ(run("INSERT INTO notes (id) VALUES (3)"), "error ReadOnlyQuery");
  EXPECT_EQ(run("SELECT 1; DELETE FROM notes"), "error ReadOnlyQuery");
  EXPECT_EQ(rowsOf(*c_->st, "SELECT count(*) FROM notes"), (std::vector<std::string>{"2"}));
  if (GetParam() == Engine::duckdb) {
    // A SELECT is a SELECT to DuckDB even when it calls a writing function.
    ASSERT_TRUE(c_->st->execSimple("CREATE SEQUENCE seq"));
    EXPECT_EQ(run("SELECT nextval('seq') AS n"), "error StepFailed");
    EXPECT_EQ(rowsOf(*c_->st, "SELECT nextval('seq')"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(run("SELECT 2 AS n"), R"({"columns":["n"],"rows":[[2]]})");
  }
}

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
  const std::string reply = take(qv_client_mutate(handle_, "notes", "insert", R"({"id":1})", R"({"body":"b"})"));
  ASSERT_EQ(reply.rfind(R"({"msgId":"c1-notes-1-)", 0), 0u) << reply;
  EXPECT_EQ(rowsOf(*c_->st, "SELECT id, body FROM notes"), (std::vector<std::string>{"1|b"}));

  EXPECT_EQ(take(qv_client_mutate(handle_, nullptr, "insert", "{}", nullptr)), "<null>");
  EXPECT_EQ(take(qv_client_mutate(handle_, "notes", "insert", "{", nullptr)), R"({"error":"Syntax"})");
  EXPECT_EQ(take(qv_client_mutate(handle_, "notes", "insert", R"({"id":2})", "[")), R"({"error":"Syntax"})");
  EXPECT_EQ(take(qv_client_mutate(handle_, "notes", "upsert", R"({"id":2})", nullptr)),
            R"({"error":"UnknownOperation"})");
  EXPECT_EQ(take(qv_client_mutate(handle_ + 1, "notes", "insert", "{}", nullptr)), R"({"error":"UnknownHandle"})");
  // An empty values text is no values; an empty version text is a version.
  EXPECT_EQ(take(qv_client_mutate_at(handle_, "notes", "update", R"({"id":3})", "", "")), R"({"msgId":"c1-notes-3-"})");
  EXPECT_EQ(rowsOf(*c_->st, "SELECT payload FROM _quorvane_outbox WHERE msg_id = 'c1-notes-3-'"),
            (std::vector<std::string>{R"({"key":{"id":3},"version":"","client_id":"c1","data":{}})"}));
}

TEST_F(HostCalls, QueryFrames) {
  EXPECT_EQ(take(qv_client_query(handle_, "SELECT 1 AS a, NULL AS b", nullptr)),
            R"({"columns":["a","b"],"rows":[[1,null]]})");
  EXPECT_EQ(take(qv_client_query(handle_, nullptr, nullptr)), "<null>");
  // The read-only check comes before the parameters are read.
  for (const char* params : {static_cast<const char*>(nullptr), "", "[1]", "{", "[1,"}) {
    EXPECT_EQ(take(qv_client_query(handle_, "INSERT INTO notes VALUES (1, 'x')", params)),
              R"({"error":"ReadOnlyQuery"})")
        << (params != nullptr ? params : "NULL");
  }
  EXPECT_EQ(take(qv_client_query(handle_, "SELECT nope FROM notes", "")),
            R"({"error":"PrepareFailed","detail":"no such column: nope"})");
  EXPECT_EQ(take(qv_client_query(handle_, "SELECT ?", "[1,2]")).rfind(R"({"error":"BindFailed","detail":)", 0), 0u);
  EXPECT_EQ(take(qv_client_query(handle_, "SELECT 1", "[")), R"({"error":"Syntax"})");
}

}  // namespace
}  // namespace qv::client

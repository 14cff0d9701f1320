// Ingest of answers on the three engines: the version guard, overwrites
// without a version column, the scope's delete of unseen rows, composite
// keys, the whole ingest rolled back on a failing row or a scope holding a
// second statement, and the checks made before any database work.
#include <gtest/gtest.h>

#include "client/requests/requests_fixture.h"
#include "client/seeding/seed_fixture.h"
#include "client/sync_client.h"
#include "platform/json.h"
#include "storage/engines_fixture.h"
#include "support/temp_dir.h"

namespace qv::client {
namespace {

using qv::testing::TempDir;
using storage::Engine;

class Ingest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    const Engine e = GetParam();
    std::unique_ptr<storage::Storage> st;
    Options o;
    o.principal = "alice";
    o.client_id = "c1";
    o.engine = e;
    if (e == Engine::postgres) {
      st = storage::testing::EnginePair::take(
          storage::Storage::openPostgres(storage::testing::freshPostgresUrl().c_str(), false));
    } else {
      o.db_path = dir_.file(e == Engine::sqlite ? "ingest.db" : "ingest.duckdb");
      st = storage::testing::EnginePair::take(e == Engine::sqlite ? storage::Storage::open(o.db_path.c_str())
                                                                  : storage::Storage::openDuckdb(o.db_path.c_str()));
    }
    ASSERT_TRUE(st);
    auto c = SyncClient::offlineForTest(o, std::move(st));
    ASSERT_TRUE(c) << c.error().name();
    c_ = std::move(*c);
    const char* i = e == Engine::sqlite ? "INTEGER" : "BIGINT";
    for (const std::string& ddl :
         {std::string("CREATE TABLE items (id ") + i +
              " PRIMARY KEY, name TEXT CHECK (name <> 'boom'), grp TEXT, v TEXT)",
          std::string("CREATE TABLE pairs (a ") + i + ", b " + i + ", note TEXT, PRIMARY KEY (a, b))",
          std::string("INSERT INTO items VALUES (1, 'one', 'g', '2024-02-01T00:00:00.000000Z'), ") +
              "(2, 'two', 'g', '2024-02-01T00:00:00.000000Z'), (3, 'three', 'g', NULL), (4, 'four', 'h', NULL)",
          std::string("INSERT INTO pairs VALUES (1, 1, 'x'), (1, 2, 'y')")}) {
      ASSERT_TRUE(c_->st->execSimple(ddl)) << ddl << ": " << c_->st->errMsg();
    }
    TableState items;
    items.pk = {"id"};
    items.cols = {"id", "name", "grp", "v"};
    items.version_col = "v";
    c_->states.put("items", items);
    TableState pairs;
    pairs.pk = {"a", "b"};
    pairs.cols = {"a", "b", "note"};
    c_->states.put("pairs", pairs);
  }

  // The reply a host would see: {"applied":n} or the error's name.
  std::string ingest(const char* table, const char* answer, const char* scope = nullptr) {
    auto a = json::parse(answer);
    EXPECT_TRUE(a) << answer;
    std::optional<json::Value> s;
    if (scope != nullptr) s = std::move(*json::parse(scope));
    detail_.clear();
    auto r = c_->ingest(table, *a, s ? &*s : nullptr, detail_);
    if (!r) return std::string("error ") + r.error().name();
    return "applied " + std::to_string(*r);
  }
  std::vector<std::string> items() {
    return seeding::testing::dump(*c_->st, "SELECT id, name, grp FROM items ORDER BY id");
  }

  TempDir dir_{"qvingest"};
  std::unique_ptr<SyncClient> c_;
  std::string detail_;
};

TEST_P(Ingest, VersionGuardAndOverwrites) {
  // Row 1 is older than the local one: counted, not written. Row 5 is new; a
  // row that is no array is skipped; a short row gets nulls, extra cells go.
  EXPECT_EQ(ingest("items", R"({"columns":["id","name","v"],"rows":[
                [1,"stale","2024-01-01T00:00:00.000000Z"],
                [2,"newer","2024-03-01T00:00:00.000000Z"],
                "skip", [5], [6,"six","2024-01-01T00:00:00.000000Z","extra"]],"other":1})"),
            "applied 4");
  EXPECT_EQ(items(), (std::vector<std::string>{"1|one|g", "2|newer|g", "3|three|g", "4|four|h", "5|-|-", "6|six|-"}));
  // Without the version column there is no guard.
  EXPECT_EQ(ingest("items", R"({"columns":["id","name"],"rows":[[1,"forced"]]})"), "applied 1");
  EXPECT_EQ(items().front(), "1|forced|g");
  EXPECT_EQ(ingest("items", R"({"columns":[],"rows":[]})"), "applied 0");
}

TEST_P(Ingest, ScopeDeletesOnlyUnseenRowsOfTheScope) {
  // Rows 1 and 2 come back, 3 is in the scope but absent, 4 is outside it.
  // A ";" inside a literal is no second statement.
  EXPECT_EQ(ingest("items", R"({"columns":["id","name"],"rows":[[1,"one"],[2,"two"]]})",
                   R"({"where":"grp = ? AND name <> 'a;b'","params":["g"]})"),
            "applied 2");
  EXPECT_EQ(items(), (std::vector<std::string>{"1|one|g", "2|two|g", "4|four|h"}));
  // No rows, the key column named: every row of the scope goes.
  EXPECT_EQ(ingest("items", R"({"columns":["id"],"rows":[]})", R"({"where":"grp = ?","params":["g"]})"), "applied 0");
  EXPECT_EQ(items(), (std::vector<std::string>{"4|four|h"}));
  // Parameters are bound, never spliced; a where that is no string, or a
  // key column the answer lacks, leaves the scope out.
  EXPECT_EQ(ingest("items", R"({"columns":["id"],"rows":[]})", R"({"where":"grp = ?","params":["h' OR '1' = '1"]})"),
            "applied 0");
  EXPECT_EQ(ingest("items", R"({"columns":["id"],"rows":[]})", R"({"where":1})"), "applied 0");
  EXPECT_EQ(ingest("items", R"({"columns":["name"],"rows":[]})", R"({"where":"1 = 1"})"), "applied 0");
  EXPECT_EQ(items(), (std::vector<std::string>{"4|four|h"}));
}

TEST_P(Ingest, CompositeKeyIgnoresTheScope) {
  EXPECT_EQ(ingest("pairs", R"({"columns":["a","b","note"],"rows":[[1,1,"z"]]})", R"({"where":"1 = 1"})"), "applied 1");
  EXPECT_EQ(seeding::testing::dump(*c_->st, "SELECT a, b, note FROM pairs ORDER BY a, b"),
            (std::vector<std::string>{"1|1|z", "1|2|y"}));
}

TEST_P(Ingest, AFailureRollsEverythingBack) {
  const auto before = items();
  // A row the table refuses: the rows before it and the scope go too.
  EXPECT_EQ(ingest("items", R"({"columns":["id","name"],"rows":[[7,"seven"],[8,"boom"]]})",
                   R"({"where":"grp = ?","params":["g"]})"),
            "error StepFailed");
  EXPECT_FALSE(detail_.empty());
  // A scope holding a second statement: refused, not run.
  for (const char* where : {"1 = 1); DELETE FROM pairs; --", "1 = 1); SELECT (1"}) {
    json::Object scope;
    scope.append("where", json::Value(where));
    const std::string text = json::toString(json::Value(std::move(scope)));
    EXPECT_EQ(ingest("items", R"({"columns":["id","name"],"rows":[[7,"seven"]]})", text.c_str()),
              "error MultipleStatements")
        << where;
  }
  // A scope the engine cannot prepare: its message comes as the detail.
  EXPECT_EQ(ingest("items", R"({"columns":["id"],"rows":[[9]]})", R"({"where":"nope = 1"})"), "error PrepareFailed");
  EXPECT_FALSE(detail_.empty());
  EXPECT_EQ(items(), before);
  EXPECT_EQ(seeding::testing::dump(*c_->st, "SELECT count(*) FROM pairs"), (std::vector<std::string>{"2"}));
}

TEST_P(Ingest, ChecksComeBeforeAnyDatabaseWork) {
  TableState odd;
  odd.pk = {"id"};
  odd.cols = {"id"};
  c_->states.put("odd name", odd);
  TableState bare;
  bare.pk = {"id"};
  c_->states.put("bare", bare);
  const struct {
    const char* table;
    const char* answer;
    const char* reply;
  } cases[] = {
      {"nope", R"({"columns":[],"rows":[]})", "error UnknownTable"},
      {"odd name", R"({"columns":[],"rows":[]})", "error InvalidName"},
      {"items", "[]", "error Malformed"},
      {"items", R"({"columns":["id"]})", "error Malformed"},
      {"items", R"({"columns":{},"rows":[]})", "error Malformed"},
      {"items", R"({"columns":["id","Name"],"rows":[[1,"x"]]})", "error SchemaBehind"},
      {"items", R"({"columns":["id",3],"rows":[[1,"x"]]})", "error SchemaBehind"},
      {"bare", R"({"columns":["id"],"rows":[[1]]})", "error SchemaBehind"},
  };
  for (const auto& k : cases) EXPECT_EQ(ingest(k.table, k.answer), k.reply) << k.table << " " << k.answer;
}

// The export's frame on a connected handle.
TEST(IngestFrame, RepliesOfTheExport) {
  TempDir dir("qvingestframe");
  testing::Handle c(dir, "ingester");
  ASSERT_TRUE(c->st->execSimple("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT CHECK (body <> 'boom'))"));
  TableState notes;
  notes.pk = {"id"};
  notes.cols = {"id", "body"};
  c->states.put("notes", notes);
  const uint64_t h = c.id();
  const struct {
    const char* table;
    const char* answer;
    const char* scope;
    const char* reply;
  } cases[] = {
      {nullptr, "{}", nullptr, "<null>"},
      {"notes", nullptr, nullptr, "<null>"},
      {"notes", "{", nullptr, R"({"error":"MalformedAnswer"})"},
      {"notes", R"({"columns":[],"rows":[]})", "{", R"({"error":"MalformedScope"})"},
      {"notes", R"({"columns":["id","body"],"rows":[[1,"a"],[2,"b"]]})", "", R"({"applied":2})"},
      {"notes", R"({"columns":["id","body"],"rows":[[3,"boom"]]})", nullptr,
       R"({"error":"StepFailed","detail":"CHECK constraint failed: body <> 'boom'"})"},
      {"notes", R"({"columns":["id"],"rows":[[1]]})", R"({"where":"id > ?","params":[0]})", R"({"applied":1})"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(testing::take(qv_client_ingest(h, k.table, k.answer, k.scope)), k.reply) << (k.answer ? k.answer : "");
  }
  EXPECT_EQ(seeding::testing::dump(*c->st, "SELECT id, body FROM notes"), (std::vector<std::string>{"1|a"}));
  EXPECT_EQ(testing::take(qv_client_ingest(testing::staleHandle(h), "notes", "{}", nullptr)),
            R"({"error":"UnknownHandle"})");
}

INSTANTIATE_TEST_SUITE_P(All, Ingest, ::testing::Values(Engine::sqlite, Engine::postgres, Engine::duckdb),
                         [](const auto& info) { return std::string(storage::testing::engineName(info.param)); });

}  // namespace
}  // namespace qv::client

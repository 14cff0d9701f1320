// The write path on real databases: versions, the local change and its
// outbox row in one transaction on every engine, the verdict effects that
// must leave a newer row alone, the rebase of stale updates, and the outbox
// flush against a real nats-server (hold, resend grace, the GC watermark, a
// payload that does not read, a verdict stored while the client was away).
#include <gtest/gtest.h>

#include <functional>

#include "client/writes/writes_fixture.h"
#include "jetstream/stderr_capture.h"
#include "jetstream/stream.h"
#include "nats/connection.h"

namespace qv::client {
namespace {

using namespace testing;
using qv::testing::TempDir;

json::Value key(int id) { return parse("{\"id\":" + std::to_string(id) + "}"); }
json::Value values(const std::string& text) { return parse(text); }

// ---- versions and the local change, offline on SQLite ----

class WritePath : public ::testing::Test {
 protected:
  void SetUp() override { c_ = offlineClient(dir_); }
  std::string write(const char* table, const char* op, int id, const char* vals,
                    std::optional<std::string_view> version = std::nullopt) {
    json::Value v = vals != nullptr ? values(vals) : json::Value();
    auto r = c_->mutateAt(table, op, key(id), vals != nullptr ? &v : nullptr, version);
    EXPECT_TRUE(r) << r.error().name();
    return r ? *r : "";
  }
  TempDir dir_{"qvwrites"};
  std::unique_ptr<SyncClient> c_;
};

TEST_F(WritePath, OperationIsCheckedBeforeTheTable) {
  for (const char* op : {"Update", "DELETE", "insert"}) EXPECT_TRUE(c_->mutateAt("todos", op, key(1), nullptr, {}));
  for (const char* op : {"upsert", "ins", "", "inserts"}) {
    auto r = c_->mutateAt("nope", op, key(1), nullptr, {});
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error(), Error(core::MutationError::UnknownOperation)) << op;
  }
  auto r = c_->mutateAt("nope", "insert", key(1), nullptr, {});
  EXPECT_EQ(r.error(), Error(Code::UnknownTable));
}

TEST_F(WritePath, StampedVersionsRiseAboveEverythingSeen) {
  const std::string a = queuedVersion(*c_, write("todos", "insert", 1, R"({"title":"a"})"));
  const std::string b = queuedVersion(*c_, write("todos", "update", 1, R"({"title":"b"})"));
  EXPECT_LT(a, b);
  c_->seen_floor = "2999-01-01T00:00:00.000000Z";
  const std::string c = queuedVersion(*c_, write("todos", "update", 1, R"({"title":"c"})"));
  EXPECT_GT(c, c_->seen_floor);
  EXPECT_EQ(c_->last_version, c);

  // A given version below last_version is used and leaves it; 64 bytes pass, 65 do not.
  write("todos", "update", 1, R"({"title":"d"})", "2000-01-01T00:00:00Z");
  EXPECT_EQ(c_->last_version, c);
  EXPECT_TRUE(c_->mutateAt("todos", "update", key(1), nullptr, std::string(64, '9')));
  auto r = c_->mutateAt("todos", "update", key(1), nullptr, std::string(65, '9'));
  EXPECT_EQ(r.error(), Error(Code::VersionTooLong));
  // Text that is no version is sent as given but lifts no later stamp; a
  // version above the clock does.
  EXPECT_EQ(c_->last_version, c);
  write("todos", "update", 1, R"({"title":"e"})", "3000-01-01T00:00:00.5Z");
  EXPECT_EQ(c_->last_version, "3000-01-01T00:00:00.5Z");
}

TEST_F(WritePath, LocalChangeOutboxRowAndBeforeImage) {
  const std::string id = write("todos", "insert", 1, R"({"title":"a"})", "2024-01-01T00:00:00Z");
  // The version column is set locally, not in the payload sent.
  EXPECT_EQ(rowsOf(*c_->st, "SELECT id, title, v FROM todos"), (std::vector<std::string>{"1|a|2024-01-01T00:00:00Z"}));
  EXPECT_EQ(rowsOf(*c_->st, "SELECT subject, payload, tbl, row_id, before, attempts FROM _quorvane_outbox"),
            (std::vector<std::string>{"mutation.alice.todos.insert|{\"key\":{\"id\":1},\"version\":\"2024-01-01T00:"
                                      "00:00Z\",\"client_id\":\"c1\",\"data\":{\"title\":\"a\"}}|todos|1|-|0"}));
  // The same key and given version again: one row, counted.
  EXPECT_EQ(write("todos", "insert", 1, R"({"title":"x"})", "2024-01-01T00:00:00Z"), id);
  EXPECT_EQ(rowsOf(*c_->st, "SELECT attempts, before FROM _quorvane_outbox"), (std::vector<std::string>{"1|-"}));

  const std::string up = write("todos", "update", 1, R"({"note":"n"})");
  EXPECT_EQ(rowsOf(*c_->st, "SELECT before FROM _quorvane_outbox WHERE msg_id = '" + up + "'"),
            (std::vector<std::string>{R"({"id":1,"title":"x","note":null,"v":"2024-01-01T00:00:00Z","gone":null})"}));
  // An update of a missing key inserts it; a tombstone of false deletes.
  write("todos", "update", 2, R"({"title":"new"})");
  write("todos", "insert", 1, R"({"gone":false})");
  EXPECT_EQ(todos(*c_), (std::vector<std::string>{"2|new|-"}));
}

// A failure between the local change and the outbox insert leaves neither.
TEST_F(WritePath, RefusedOutboxInsertUndoesTheLocalChange) {
  ASSERT_TRUE(c_->ensureOutbox());
  ASSERT_TRUE(
      c_->st->execSimple("CREATE TRIGGER refuse BEFORE INSERT ON _quorvane_outbox WHEN NEW.payload LIKE '%marker%' "
                         "BEGIN SELECT RAISE(ABORT, 'injected'); END"));
  json::Value v = values(R"({"title":"marker"})");
  auto r = c_->mutateAt("todos", "insert", key(1), &v, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error(storage::Error::StepFailed));
  EXPECT_TRUE(todos(*c_).empty());
  EXPECT_TRUE(queued(*c_).empty());
}

// ---- the same on every engine ----

class EngineWrites : public ::testing::TestWithParam<Engine> {
 protected:
  static void SetUpTestSuite() { server_ = qv::testing::NatsServer::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    c_ = connectClient(clientOptions(GetParam(), dir_, server_->url()));
    ASSERT_TRUE(c_);
    for (auto [name, subject] : {std::pair{"MUTATIONS", "mutation.>"}, {"VERDICTS", "mutation_ack.>"}}) {
      jetstream::StreamConfig config;
      config.name = name;
      config.subjects = {subject};
      config.allow_direct = true;
      config.storage = jetstream::StorageType::memory;
      ASSERT_TRUE(c_->t->js().addStream(config));
    }
  }
  void TearDown() override {
    if (c_ != nullptr && c_->t != nullptr) {
      (void)c_->t->js().sendRequest("STREAM.DELETE.MUTATIONS", "");
      (void)c_->t->js().sendRequest("STREAM.DELETE.VERDICTS", "");
    }
    c_.reset();
  }
  TempDir dir_{"qvwrites"};
  std::unique_ptr<SyncClient> c_;
  static qv::testing::NatsServer* server_;
};
qv::testing::NatsServer* EngineWrites::server_ = nullptr;

// A local change the engine refuses is logged and still queued: on the server
// engines the refused statement aborts the transaction, so the outbox row is
// written on its own.
TEST_P(EngineWrites, RefusedLocalChangeIsStillQueued) {
  json::Value v = values(R"({"title":"boom"})");
  auto r = c_->mutateAt("todos", "insert", key(1), &v, {});
  ASSERT_TRUE(r) << r.error().name();
  EXPECT_TRUE(todos(*c_).empty());
  EXPECT_EQ(queued(*c_), (std::vector<std::string>{*r}));
}

TEST_P(EngineWrites, RejectedWriteRestoresOnlyARowThatStillShowsIt) {
  json::Value a = values(R"({"title":"a"})"), b = values(R"({"title":"b"})");
  ASSERT_TRUE(c_->mutateAt("todos", "insert", key(1), &a, "2024-01-01T00:00:00Z"));
  auto mine = c_->mutateAt("todos", "update", key(1), &b, "2024-02-01T00:00:00Z");
  ASSERT_TRUE(mine);
  ASSERT_TRUE(c_->settleVerdict(*mine, R"({"status":"rejected"})"));
  EXPECT_EQ(todos(*c_), (std::vector<std::string>{"1|a|-"}));

  // A newer change reached the row before the verdict: it stays.
  auto again = c_->mutateAt("todos", "update", key(1), &b, "2024-03-01T00:00:00Z");
  ASSERT_TRUE(again);
  ASSERT_TRUE(c_->st->execSimple("UPDATE todos SET title = 'server', v = '2024-04-01T00:00:00Z' WHERE id = 1"));
  ASSERT_TRUE(c_->settleVerdict(*again, R"({"status":"rejected"})"));
  EXPECT_EQ(todos(*c_), (std::vector<std::string>{"1|server|-"}));

  // Without a version column the written values decide; row_deleted likewise.
  json::Value n = values(R"({"body":"mine"})");
  auto note = c_->mutateAt("notes", "insert", key(5), &n, {});
  ASSERT_TRUE(note);
  ASSERT_TRUE(c_->st->execSimple("UPDATE notes SET body = 'server' WHERE id = 5"));
  ASSERT_TRUE(c_->settleVerdict(*note, R"({"status":"row_deleted"})"));
  EXPECT_EQ(rowsOf(*c_->st, "SELECT id, body FROM notes"), (std::vector<std::string>{"5|server"}));
  auto note2 = c_->mutateAt("notes", "update", key(5), &n, {});
  ASSERT_TRUE(note2);
  ASSERT_TRUE(c_->settleVerdict(*note2, R"({"status":"row_deleted"})"));
  EXPECT_TRUE(rowsOf(*c_->st, "SELECT id FROM notes").empty());
}

// A key must name every key column with a value: the server matches the row by
// it and a revert deletes by it, so a key that leaves one out would strand an
// engine-numbered local row. A scalar stands for the value of a single key column.
TEST_P(EngineWrites, KeyNamesEveryKeyColumn) {
  ASSERT_TRUE(c_->st->execSimple(std::string("CREATE TABLE pairs (a ") +
                                 (GetParam() == Engine::sqlite ? "INTEGER" : "BIGINT") +
                                 " NOT NULL, b TEXT NOT NULL, x TEXT, PRIMARY KEY (a, b))"));
  TableState pairs;
  pairs.pk = {"a", "b"};
  pairs.cols = {"a", "b", "x"};
  c_->states.put("pairs", pairs);

  json::Value n = values(R"({"body":"five"})");
  auto scalar = c_->mutateAt("notes", "insert", json::Value(5), &n, {});
  ASSERT_TRUE(scalar) << scalar.error().name();
  auto text = c_->mutateAt("notes", "update", json::Value("6"), &n, {});
  ASSERT_TRUE(text) << text.error().name();
  EXPECT_EQ(rowsOf(*c_->st, "SELECT id, body FROM notes ORDER BY id"), (std::vector<std::string>{"5|five", "6|five"}));
  EXPECT_EQ(rowsOf(*c_->st, "SELECT row_id FROM _quorvane_outbox WHERE msg_id = '" + *scalar + "'"),
            (std::vector<std::string>{"5"}));
  auto full = c_->mutateAt("pairs", "insert", parse(R"({"a":1,"b":"x"})"), nullptr, {});
  ASSERT_TRUE(full) << full.error().name();

  const std::string stamped = c_->last_version;
  const struct {
    const char* table;
    const char* op;
    const char* key;
  } refused[] = {
      {"notes", "update", "{}"},         {"notes", "insert", R"({"id":null})"},      {"notes", "insert", "null"},
      {"notes", "insert", "[5]"},        {"notes", "delete", R"({"body":"five"})"},  {"pairs", "insert", "5"},
      {"pairs", "insert", R"({"a":1})"}, {"pairs", "update", R"({"a":1,"b":null})"},
  };
  for (const auto& k : refused) {
    SCOPED_TRACE(std::string(k.table) + " " + k.op + " " + k.key);
    auto r = c_->mutateAt(k.table, k.op, parse(k.key), &n, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error(Code::BadKey));
  }
  EXPECT_EQ(rowsOf(*c_->st, "SELECT id, body FROM notes ORDER BY id"), (std::vector<std::string>{"5|five", "6|five"}));
  EXPECT_EQ(rowsOf(*c_->st, "SELECT a, b, x FROM pairs"), (std::vector<std::string>{"1|x|-"}));
  EXPECT_EQ(queued(*c_).size(), 3u);
  EXPECT_EQ(c_->last_version, stamped);
}

// A newer row that holds the edit's own value, in the form the engine keeps it
// (an integer in a text column, a boolean as 0 or 1, a numeric as its text),
// agrees with the edit: the edit is rebased, not lost.
TEST_P(EngineWrites, RebaseReadsCellsAsTheEngineKeepsThem) {
  const Engine e = GetParam();
  const std::string ddl = e == Engine::sqlite ? "id INTEGER PRIMARY KEY, qty TEXT, done INTEGER, price NUMERIC, v TEXT"
                          : e == Engine::postgres
                              ? "id BIGINT PRIMARY KEY, qty TEXT, done BOOLEAN, price NUMERIC(10,2), v TEXT"
                              : "id BIGINT PRIMARY KEY, qty VARCHAR, done BOOLEAN, price DECIMAL(10,2), v VARCHAR";
  ASSERT_TRUE(c_->st->execSimple("CREATE TABLE items (" + ddl + ")"));
  TableState items;
  items.pk = {"id"};
  items.cols = {"id", "qty", "done", "price", "v"};
  items.version_col = "v";
  c_->states.put("items", items);
  const char* no = e == Engine::sqlite ? "0" : "false";
  const char* yes = e == Engine::sqlite ? "1" : "true";

  const struct {
    const char* edit;   // the held values
    std::string newer;  // the newer row's SET list, in the engine's own terms
    const char* outcome;
  } cases[] = {
      {R"({"qty":5})", "qty = '5'", "rebased"},        {R"({"done":true})", std::string("done = ") + yes, "rebased"},
      {R"({"price":1.5})", "price = 1.50", "rebased"}, {R"({"price":2})", "price = 2.00", "rebased"},
      {R"({"price":1.5})", "price = 1.25", "lost"},    {R"({"qty":5})", "qty = '50'", "lost"},
  };
  int id = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.edit) + " then " + k.newer);
    const std::string where = " WHERE id = " + std::to_string(++id);
    ASSERT_TRUE(c_->st->execSimple("INSERT INTO items (id, qty, done, price, v) VALUES (" + std::to_string(id) +
                                   ", 'a', " + no + ", 0, '2024-01-01T00:00:00.000000Z')"));
    json::Value edit = values(k.edit);
    auto mine = c_->mutateAt("items", "update", key(id), &edit, {});
    ASSERT_TRUE(mine) << mine.error().name();
    ASSERT_TRUE(c_->settleVerdict(*mine, R"({"status":"stale"})"));
    ASSERT_TRUE(c_->rebase.contains(*mine));
    ASSERT_TRUE(c_->st->execSimple("UPDATE items SET " + k.newer + ", v = '2999-01-01T00:00:00.000000Z'" + where));
    c_->rebase_due = true;
    c_->drainRebase();
    auto out = takeOutcomes(*c_);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(parse(out[0]).find("outcome")->asString(), k.outcome) << out[0];
  }
}

// A restore the engine refuses is passed over: the verdict still settles
// (on PostgreSQL and DuckDB the refused statement has aborted the settle's
// transaction, so the queued row is deleted on its own).
TEST_P(EngineWrites, RefusedRestoreStillSettles) {
  ASSERT_TRUE(c_->st->execSimple("INSERT INTO notes (id, body) VALUES (5, 'x')"));
  auto gone = c_->mutateAt("notes", "delete", key(5), nullptr, {});
  ASSERT_TRUE(gone);
  ASSERT_TRUE(c_->st->execSimple("CREATE UNIQUE INDEX notes_body ON notes (body)"));
  ASSERT_TRUE(c_->st->execSimple("INSERT INTO notes (id, body) VALUES (6, 'x')"));
  auto settled = c_->settleVerdict(*gone, R"({"status":"rejected"})");
  ASSERT_TRUE(settled) << settled.error().name();
  EXPECT_TRUE(*settled);
  EXPECT_TRUE(queued(*c_).empty());
  EXPECT_EQ(rowsOf(*c_->st, "SELECT id, body FROM notes"), std::vector<std::string>{"6|x"});
  EXPECT_EQ(takeOutcomes(*c_).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(All, EngineWrites, ::testing::Values(Engine::sqlite, Engine::postgres, Engine::duckdb),
                         [](const auto& info) { return std::string(storage::testing::engineName(info.param)); });

// ---- stale updates and their rebase, offline ----

TEST_F(WritePath, StaleUpdateIsRebasedLostOrDeleted) {
  struct Case {
    const char* name;
    const char* before;  // the row before the edit, or null: not in the replica
    const char* newer;   // the newer row's title and note, or null: row gone
    const char* outcome;
  };
  const Case cases[] = {
      {"other column changed", "a", "'a', 'server note'", "rebased"},
      {"same column, other value", "a", "'server', NULL", "lost"},
      {"same column, same value", "a", "'mine', NULL", "rebased"},
      {"no before-image", nullptr, "'server', NULL", "rebased"},
      {"row gone", "a", nullptr, "deleted"},
  };
  int id = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ++id;
    if (k.before != nullptr) {
      ASSERT_TRUE(c_->st->execSimple("INSERT INTO todos (id, title, v) VALUES (" + std::to_string(id) + ", '" +
                                     k.before + "', '2024-01-01T00:00:00.000000Z')"));
    }
    const std::string mine = write("todos", "update", id, R"({"title":"mine"})");
    ASSERT_TRUE(c_->settleVerdict(mine, R"({"status":"stale"})"));
    ASSERT_TRUE(c_->rebase.contains(mine));
    EXPECT_TRUE(takeOutcomes(*c_).empty());

    // The newer row has not arrived: the entry waits.
    c_->drainRebase();
    ASSERT_TRUE(c_->rebase.contains(mine) || k.newer == nullptr);
    if (k.newer != nullptr) {
      // As the change apply would: the newer row lands, and a pass is due.
      ASSERT_TRUE(c_->st->execSimple("DELETE FROM todos WHERE id = " + std::to_string(id)));
      ASSERT_TRUE(c_->st->execSimple("INSERT INTO todos (id, title, note, v) VALUES (" + std::to_string(id) + ", " +
                                     k.newer + ", '2999-01-01T00:00:00.000000Z')"));
    } else {
      ASSERT_TRUE(c_->st->execSimple("DELETE FROM todos WHERE id = " + std::to_string(id)));
    }
    c_->rebase_due = true;
    c_->drainRebase();
    EXPECT_FALSE(c_->rebase.contains(mine));
    auto out = takeOutcomes(*c_);
    ASSERT_EQ(out.size(), 1u);
    json::Value o = parse(out[0]);
    EXPECT_EQ(o.find("outcome")->asString(), k.outcome);
    EXPECT_EQ(o.find("msgId")->asString(), mine);
    if (std::string(k.outcome) == "lost") {
      EXPECT_EQ(json::toString(*o.find("lostColumns")), R"(["title"])");
    }
    if (std::string(k.outcome) == "rebased") {
      const std::string again = o.find("rebasedAs")->asString();
      EXPECT_NE(again, mine);
      EXPECT_EQ(rowsOf(*c_->st, "SELECT title FROM todos WHERE id = " + std::to_string(id)),
                (std::vector<std::string>{"mine"}));
      EXPECT_FALSE(queuedVersion(*c_, again).empty());
    }
  }
}

// The outcome is kept in the settle's transaction: when it cannot be kept,
// the revert and the queued row's delete roll back with it, and a later
// settle takes the whole again.
TEST_F(WritePath, ASettleWhoseOutcomeCannotBeKeptLeavesTheWriteQueued) {
  const std::string mine = write("todos", "insert", 1, R"({"title":"mine"})");
  ASSERT_TRUE(c_->settleVerdict("other", R"({"status":"accepted"})"));  // makes the outcomes table
  ASSERT_TRUE(c_->st->execSimple(
      "CREATE TRIGGER no_outcome BEFORE INSERT ON _qvx_outcomes BEGIN SELECT RAISE(ABORT, 'no room'); END"));
  EXPECT_FALSE(c_->settleVerdict(mine, R"({"status":"rejected"})"));
  EXPECT_EQ(queued(*c_), std::vector<std::string>{mine});
  EXPECT_EQ(todos(*c_), std::vector<std::string>{"1|mine|-"});
  ASSERT_TRUE(c_->st->execSimple("DROP TRIGGER no_outcome"));
  EXPECT_EQ(c_->settleVerdict(mine, R"({"status":"rejected"})").value_or(false), true);
  EXPECT_TRUE(queued(*c_).empty());
  EXPECT_TRUE(todos(*c_).empty());
  auto out = takeOutcomes(*c_);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parse(out[0]).find("outcome")->asString(), "rejected");
}

// A rebased edit whose outcome cannot be kept stays held; the next pass keeps
// the outcome and writes nothing again.
TEST_F(WritePath, ARebasedEditIsWrittenOnceWhenItsOutcomeMustWait) {
  ASSERT_TRUE(c_->st->execSimple("INSERT INTO todos (id, title, v) VALUES (1, 'a', '2024-01-01T00:00:00.000000Z')"));
  const std::string mine = write("todos", "update", 1, R"({"title":"mine"})");
  ASSERT_TRUE(c_->settleVerdict(mine, R"({"status":"stale"})"));
  ASSERT_TRUE(c_->st->execSimple(
      "UPDATE todos SET title = 'a', note = 'server note', v = '2999-01-01T00:00:00.000000Z' WHERE id = 1"));
  ASSERT_TRUE(c_->st->execSimple(
      "CREATE TRIGGER no_outcome BEFORE INSERT ON _qvx_outcomes BEGIN SELECT RAISE(ABORT, 'no room'); END"));
  c_->rebase_due = true;
  c_->drainRebase();
  EXPECT_TRUE(c_->rebase.contains(mine));
  const std::vector<std::string> again = queued(*c_);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(takeOutcomes(*c_).empty());

  ASSERT_TRUE(c_->st->execSimple("DROP TRIGGER no_outcome"));
  c_->drainRebase();
  EXPECT_TRUE(c_->rebase.empty());
  EXPECT_EQ(queued(*c_), again);
  auto out = takeOutcomes(*c_);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parse(out[0]).find("rebasedAs")->asString(), again[0]);
}

// Held edits outlive their process: the next one on the replica loads them
// with its bookkeeping and goes on. One whose new write committed while its
// outcome could not be kept only keeps that outcome: the edit is written once.
TEST_F(WritePath, HeldEditsAreTakenUpByTheNextProcess) {
  for (int id : {1, 2}) {
    ASSERT_TRUE(c_->st->execSimple("INSERT INTO todos (id, title, v) VALUES (" + std::to_string(id) +
                                   ", 'a', '2024-01-01T00:00:00.000000Z')"));
  }
  const std::string waiting = write("todos", "update", 1, R"({"title":"mine"})");
  const std::string written = write("todos", "update", 2, R"({"title":"mine"})");
  for (const std::string& id : {waiting, written}) ASSERT_TRUE(c_->settleVerdict(id, R"({"status":"stale"})"));
  const auto newerRow = [&](int id) {
    ASSERT_TRUE(c_->st->execSimple(
        "UPDATE todos SET note = 'server note', v = '2999-01-01T00:00:00.000000Z' WHERE id = " + std::to_string(id)));
  };
  newerRow(2);
  ASSERT_TRUE(c_->st->execSimple(
      "CREATE TRIGGER no_outcome BEFORE INSERT ON _qvx_outcomes BEGIN SELECT RAISE(ABORT, 'no room'); END"));
  c_->rebase_due = true;
  c_->drainRebase();
  const std::vector<std::string> again = queued(*c_);
  ASSERT_EQ(again.size(), 1u);

  c_ = offlineClient(dir_);
  ASSERT_TRUE(c_->ensureBookkeeping());
  EXPECT_EQ(c_->rebase.size(), 2u);
  ASSERT_TRUE(c_->st->execSimple("DROP TRIGGER no_outcome"));
  c_->drainRebase();
  EXPECT_EQ(queued(*c_), again);
  auto out = takeOutcomes(*c_);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parse(out[0]).find("msgId")->asString(), written);
  EXPECT_EQ(parse(out[0]).find("rebasedAs")->asString(), again[0]);

  // The other waited for its newer row; it is rebased once that row is there.
  EXPECT_EQ(rowsOf(*c_->st, "SELECT msg_id FROM _qvx_rebase"), std::vector<std::string>{waiting});
  newerRow(1);
  c_->rebase_due = true;
  c_->drainRebase();
  EXPECT_TRUE(c_->rebase.empty());
  EXPECT_TRUE(rowsOf(*c_->st, "SELECT msg_id FROM _qvx_rebase").empty());
  EXPECT_EQ(queued(*c_).size(), 2u);
  out = takeOutcomes(*c_);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parse(out[0]).find("msgId")->asString(), waiting);
  EXPECT_EQ(parse(out[0]).find("outcome")->asString(), "rebased");
}

TEST_F(WritePath, TwoEntriesDoneInOnePass) {
  for (int id : {1, 2}) {
    const std::string mine = write("todos", "update", id, R"({"title":"mine"})");
    ASSERT_TRUE(c_->settleVerdict(mine, R"({"status":"stale"})"));
    ASSERT_TRUE(c_->st->execSimple("DELETE FROM todos WHERE id = " + std::to_string(id)));
  }
  c_->drainRebase();
  EXPECT_TRUE(c_->rebase.empty());
  EXPECT_EQ(takeOutcomes(*c_).size(), 2u);
}

// A stale update of a table without a version column cannot wait for a newer
// row it could recognise: it is lost at once, every written column named.
TEST_F(WritePath, StaleUpdateWithoutVersionColumnIsLost) {
  const std::string mine = write("notes", "update", 1, R"({"body":"x"})");
  ASSERT_TRUE(c_->settleVerdict(mine, R"({"status":"stale"})"));
  EXPECT_TRUE(c_->rebase.empty());
  auto out = takeOutcomes(*c_);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "{\"msgId\":\"" + mine + "\",\"version\":\"" + c_->last_version +
                        R"(","table":"notes","columns":["body"],"outcome":"lost","lostColumns":["body"]})");
}

// Whatever the verdict, an outcome names the columns written except the
// version column; a lost write's lostColumns name every one.
TEST_F(WritePath, OutcomesNameTheWrittenColumnsButTheVersion) {
  const struct {
    const char* op;
    const char* status;
    const char* tail;
  } cases[] = {
      {"insert", "accepted", R"("columns":["title"],"outcome":"applied"})"},
      {"insert", "rejected", R"("columns":["title"],"outcome":"rejected"})"},
      {"update", "row_deleted", R"("columns":["title"],"outcome":"deleted"})"},
      {"insert", "stale", R"("columns":["title"],"outcome":"lost","lostColumns":["title","v"]})"},
  };
  int id = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.status);
    const std::string mine = write("todos", k.op, ++id, R"({"title":"x","v":"2024-01-01T00:00:00Z"})");
    ASSERT_TRUE(c_->settleVerdict(mine, std::string(R"({"status":")") + k.status + "\"}"));
    auto out = takeOutcomes(*c_);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].ends_with(std::string(R"("table":"todos",)") + k.tail)) << out[0];
  }
}

// A held edit whose table is no longer followed is reported lost, not dropped.
TEST_F(WritePath, HeldEditOfADroppedTableIsLost) {
  const std::string mine = write("todos", "update", 1, R"({"title":"mine"})");
  ASSERT_TRUE(c_->settleVerdict(mine, R"({"status":"stale"})"));
  ASSERT_TRUE(c_->rebase.contains(mine));
  const std::string version = c_->last_version;
  c_->states.erase("todos");
  c_->rebase_due = true;
  c_->drainRebase();
  EXPECT_TRUE(c_->rebase.empty());
  EXPECT_EQ(takeOutcomes(*c_), std::vector<std::string>{
                                   "{\"msgId\":\"" + mine + "\",\"version\":\"" + version +
                                   R"(","table":"todos","columns":["title"],"outcome":"lost","reason":"table_dropped",)"
                                   R"("lostColumns":["title"]})"});
}

// A write given a version older than the row it overwrote: on "stale" the
// server's row comes back, and the edit is then rebased on top of it.
TEST_F(WritePath, StaleWriteOlderThanTheLocalRowRestoresIt) {
  ASSERT_TRUE(c_->st->execSimple(
      "INSERT INTO todos (id, title, note, v) VALUES (1, 'server', 'kept', '2024-06-01T00:00:00.000000Z')"));
  const std::string mine = write("todos", "update", 1, R"({"note":"old edit"})", "2024-01-01T00:00:00Z");
  EXPECT_EQ(todos(*c_), (std::vector<std::string>{"1|server|old edit"}));
  ASSERT_TRUE(c_->settleVerdict(mine, R"({"status":"stale"})"));
  EXPECT_EQ(todos(*c_), (std::vector<std::string>{"1|server|kept"}));
  c_->drainRebase();
  auto out = takeOutcomes(*c_);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parse(out[0]).find("outcome")->asString(), "rebased");
  EXPECT_EQ(todos(*c_), (std::vector<std::string>{"1|server|old edit"}));
}

// ---- the flush against a real server ----

class Flush : public EngineWrites {
 protected:
  void SetUp() override {
    EngineWrites::SetUp();
    now_ = 1'000'000;
    if (c_ != nullptr) c_->wall_ms = [this] { return now_; };
  }
  uint64_t published() {
    auto info = c_->t->js().getStreamInfo("MUTATIONS");
    EXPECT_TRUE(info);
    return info ? info->state.messages : 0;
  }
  std::string write(int id, const char* vals, std::optional<std::string_view> version = std::nullopt) {
    json::Value v = values(vals);
    auto r = c_->mutateAt("todos", "insert", key(id), &v, version);
    EXPECT_TRUE(r) << r.error().name();
    return r ? *r : "";
  }
  int64_t now_ = 0;
};

TEST_P(Flush, HoldAndResendGrace) {
  write(1, R"({"title":"a"})");
  EXPECT_EQ(published(), 1u);
  // Sent 4999 ms ago: left alone; at 5000 ms sent again with the same id,
  // which the stream's duplicate window drops.
  now_ += 4999;
  EXPECT_EQ(c_->flushOutbox().value_or(99), 0u);
  now_ += 1;
  EXPECT_EQ(c_->flushOutbox().value_or(99), 1u);
  EXPECT_EQ(published(), 1u);
  // A rate-limit hold one millisecond ahead stops even a new write.
  now_ += 10000;
  c_->hold_until_ms = now_ + 1;
  write(2, R"({"title":"b"})");
  EXPECT_EQ(published(), 1u);
  now_ += 1;
  EXPECT_EQ(c_->flushOutbox().value_or(99), 2u);
  EXPECT_EQ(published(), 2u);
}

TEST_P(Flush, AWriteDiscardedUnsentIsForgotten) {
  c_->hold_until_ms = now_ + 1;
  write(1, R"({"title":"a"})");
  EXPECT_EQ(c_->outbox_sends.unpublished.size(), 1u);
  ASSERT_TRUE(c_->st->execSimple("DELETE FROM _quorvane_outbox"));
  EXPECT_EQ(c_->flushOutbox().value_or(99), 0u);
  EXPECT_TRUE(c_->outbox_sends.unpublished.empty());
}

TEST_P(Flush, WatermarkRefusesOldWritesAndReportsThemLost) {
  ASSERT_TRUE(c_->st->execSimple("CREATE TABLE quorvane_gc_watermark (watermark TEXT)"));
  ASSERT_TRUE(c_->st->execSimple("INSERT INTO quorvane_gc_watermark VALUES ('2024-01-01T00:00:00.000000Z')"));
  const std::string old = write(1, R"({"title":"old"})", "2024-01-01T00:00:00Z");
  write(2, R"({"title":"new"})");
  EXPECT_EQ(published(), 1u);
  EXPECT_EQ(todos(*c_), (std::vector<std::string>{"2|new|-"}));
  EXPECT_EQ(queued(*c_).size(), 1u);
  auto out = takeOutcomes(*c_);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "{\"msgId\":\"" + old +
                        R"(","version":"2024-01-01T00:00:00Z","table":"todos","columns":["title"],"outcome":"lost",)"
                        R"("reason":"gc_watermark","lostColumns":["title"]})");
}

TEST_P(Flush, UnreadablePayloadDoesNotBlockTheRest) {
  ASSERT_TRUE(c_->ensureOutbox());
  ASSERT_TRUE(
      c_->st->execSimple("INSERT INTO _quorvane_outbox (msg_id, subject, payload, tbl, row_id, created_at) "
                         "VALUES ('poison', 'mutation.alice.todos.insert', 'not json', 'todos', '9', 1)"));
  write(1, R"({"title":"a"})");
  EXPECT_EQ(published(), 1u);
  now_ += 5000;
  EXPECT_EQ(c_->flushOutbox().value_or(99), 1u);
  EXPECT_EQ(queued(*c_).size(), 2u);
}

TEST_P(Flush, VerdictStoredWhileAwaySettlesWithoutAResend) {
  const std::string id = write(1, R"({"title":"a"})");
  ASSERT_TRUE(c_->t->js().publish("mutation_ack.alice." + id, R"({"status":"accepted"})"));
  now_ += 5000;
  EXPECT_EQ(c_->flushOutbox().value_or(99), 0u);
  EXPECT_EQ(published(), 1u);
  EXPECT_TRUE(queued(*c_).empty());
  EXPECT_EQ(c_->verdict_counts.accepted, 1u);
}

TEST_P(Flush, EveryPublishFailingFailsTheFlush) {
  (void)c_->t->js().sendRequest("STREAM.DELETE.MUTATIONS", "");
  for (int id = 1; id <= 3; ++id) write(id, R"({"title":"a"})");
  jetstream::testing::StderrCapture err;
  auto r = c_->flushOutbox();
  EXPECT_FALSE(r);
  EXPECT_EQ(queued(*c_).size(), 3u);
  // No stream takes the first row, so none would take the next: one wait.
  const std::string log = err.text();
  size_t tried = 0;
  for (size_t at = 0; (at = log.find(" not sent (", at)) != std::string::npos; ++at) ++tried;
  EXPECT_EQ(tried, 1u) << log;
}

// A settle that cannot finish (the restore finds the disk full, another
// connection holds the write lock) lists no outcome and leaves the write
// queued, its verdict waiting without failing the flush; once the database
// takes it, the next flush settles it, listed once.
TEST_P(Flush, AnOutcomeIsListedOnceWhenTheSettleCannotFinish) {
  if (GetParam() != Engine::sqlite) GTEST_SKIP() << "SQLite's full disk and lock";
  const std::string big(200'000, 'n');
  ASSERT_TRUE(c_->st->execSimple("CREATE TABLE filler (b BLOB)"));
  struct Case {
    const char* name;
    const char* op;
    const char* verdict;
    std::function<void()> fault, mend;
    std::vector<std::string> row_after;  // the local row once settled: id and the note's length
  };
  std::unique_ptr<storage::Storage> other;
  const Case cases[] = {
      {"disk full",
       "delete",
       R"({"status":"rejected"})",
       [&] {
         const int64_t pages = std::stoll(rowsOf(*c_->st, "PRAGMA page_count")[0]);
         ASSERT_TRUE(c_->st->execSimple("PRAGMA max_page_count = " + std::to_string(pages)));
         while (c_->st->execSimple("INSERT INTO filler VALUES (zeroblob(8000))")) {
         }
       },
       [&] { ASSERT_TRUE(c_->st->execSimple("PRAGMA max_page_count = 1073741823")); },
       {"1|200000"}},
      {"locked",
       "insert",
       R"({"status":"accepted"})",
       [&] {
         auto second = storage::Storage::open(c_->opts.db_path.c_str());
         ASSERT_TRUE(second);
         other = std::move(*second);
         ASSERT_TRUE(other->execSimple("BEGIN EXCLUSIVE"));
       },
       [&] {
         ASSERT_TRUE(other->execSimple("ROLLBACK"));
         other.reset();
       },
       {"1|4"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(c_->st->execSimple("DELETE FROM todos"));
    ASSERT_TRUE(c_->st->execSimple("INSERT INTO todos (id, note, v) VALUES (1, '" + big + "', '2024-01-01')"));
    json::Value v = values(R"({"note":"mine"})");
    auto id = c_->mutateAt("todos", k.op, key(1), &v, {});
    ASSERT_TRUE(id);
    ASSERT_TRUE(c_->t->js().publish("mutation_ack.alice." + *id, k.verdict));
    now_ += 5000;
    k.fault();
    EXPECT_EQ(c_->flushOutbox().value_or(99), 0u);
    EXPECT_TRUE(c_->waiting_verdicts.contains(*id));
    EXPECT_TRUE(takeOutcomes(*c_).empty());
    k.mend();
    EXPECT_EQ(queued(*c_), std::vector<std::string>{*id});
    auto flushed = c_->flush(0);
    ASSERT_TRUE(flushed) << flushed.error().name();
    EXPECT_EQ(flushed->sent, 0u);
    EXPECT_EQ(flushed->settled, 1u);
    EXPECT_TRUE(queued(*c_).empty());
    EXPECT_EQ(takeOutcomes(*c_).size(), 1u);
    EXPECT_EQ(rowsOf(*c_->st, "SELECT id, length(note) FROM todos"), k.row_after);
  }
  EXPECT_EQ(c_->verdict_counts.accepted + c_->verdict_counts.rejected, 2u);
}

// A verdict the flush took from the verdicts stream also waits on the live
// subscription: that second sighting counts for nothing.
TEST_P(Flush, AVerdictSeenTwiceCountsOnce) {
  if (GetParam() != Engine::sqlite) GTEST_SKIP() << "engine-independent";
  ASSERT_TRUE(c_->subscribeVerdicts());
  const std::string id = write(1, R"({"title":"a"})");
  ASSERT_TRUE(c_->t->js().publish("mutation_ack.alice." + id, R"({"status":"accepted"})"));
  now_ += 5000;
  EXPECT_EQ(c_->flushOutbox().value_or(99), 0u);
  EXPECT_EQ(takeOutcomes(*c_).size(), 1u);
  EXPECT_EQ(c_->drainVerdictsWith(0, 500).value_or(99), 0u);
  EXPECT_TRUE(takeOutcomes(*c_).empty());
  EXPECT_EQ(c_->verdict_counts.accepted, 1u);
}

// A settled write's outcome waits in the replica until the host holds the
// reply that listed it and makes another call: within the process a reply
// lists it once, also when its delete then fails; a client started over on
// the replica lists it again until a delete succeeds.
TEST_P(Flush, AKeptOutcomeIsListedOnceAndDeletedWhenHandedOver) {
  if (GetParam() != Engine::sqlite) GTEST_SKIP() << "engine-independent; SQLite's query_only";
  const std::string id = write(1, R"({"title":"a"})");
  ASSERT_TRUE(c_->t->js().publish("mutation_ack.alice." + id, R"({"status":"accepted"})"));
  now_ += 5000;
  EXPECT_EQ(c_->flushOutbox().value_or(99), 0u);
  const char* kept = "SELECT json_extract(outcome, '$.msgId') FROM _qvx_outcomes";
  EXPECT_EQ(rowsOf(*c_->st, kept), std::vector<std::string>{id});
  auto listed = c_->unlistedOutcomes();
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ(parse((*listed)[0].text).find("msgId")->asString(), id);
  c_->markListed(listed->back().id);
  EXPECT_TRUE(c_->unlistedOutcomes().value().empty());

  ASSERT_TRUE(c_->st->execSimple("PRAGMA query_only = 1"));
  c_->handOverListed();
  EXPECT_EQ(rowsOf(*c_->st, kept), std::vector<std::string>{id});
  EXPECT_TRUE(c_->unlistedOutcomes().value().empty());
  {
    auto st = storage::Storage::open(c_->opts.db_path.c_str());
    ASSERT_TRUE(st);
    auto next = SyncClient::offlineForTest(c_->opts, std::move(*st));
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)->unlistedOutcomes().value().size(), 1u);
  }
  ASSERT_TRUE(c_->st->execSimple("PRAGMA query_only = 0"));
  c_->handOverListed();
  EXPECT_TRUE(rowsOf(*c_->st, kept).empty());
  EXPECT_TRUE(c_->unlistedOutcomes().value().empty());
}

INSTANTIATE_TEST_SUITE_P(All, Flush, ::testing::Values(Engine::sqlite, Engine::postgres, Engine::duckdb),
                         [](const auto& info) { return std::string(storage::testing::engineName(info.param)); });

// ---- verdict drain and revocation on the subscription ----

TEST_P(EngineWrites, DrainSettlesQueuedVerdictsAndStopsAtRevocation) {
  if (GetParam() != Engine::sqlite) GTEST_SKIP() << "engine-independent";
  ASSERT_TRUE(c_->ensureOutbox());
  ASSERT_TRUE(c_->subscribeVerdicts());
  EXPECT_EQ(c_->drainVerdictsWith(0, 1).value_or(99), 0u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c_->t->publishCore("mutation_ack.alice.m" + std::to_string(i), R"({"status":"accepted"})"));
  }
  EXPECT_EQ(c_->drainVerdictsWith(0, 1000).value_or(99), 3u);
  EXPECT_EQ(c_->verdict_counts.accepted, 3u);

  ASSERT_TRUE(c_->t->publishCore("mutation_ack.alice.revoked", R"({"purge":"yes"})"));
  auto r = c_->drainVerdictsWith(0, 1000);
  EXPECT_EQ(r.error(), Error(Code::Revoked));
  EXPECT_TRUE(c_->isRevoked());
  EXPECT_FALSE(c_->purge_requested);
  // The first refusal hangs up; later ones only refuse.
  EXPECT_EQ(c_->refuseIfRevoked().error(), Error(Code::Revoked));
  EXPECT_EQ(c_->t->conn().getStatus(), nats::ConnectionStatus::closed);
  EXPECT_TRUE(c_->hung_up);
  EXPECT_EQ(c_->refuseIfRevoked().error(), Error(Code::Revoked));
}

// The server's rate-limit hold lasts at most an hour, whatever it asks for.
TEST_F(WritePath, RateLimitHoldIsClampedToAnHour) {
  const int64_t now = c_->wall_ms();
  const struct {
    const char* retry;
    int64_t hold;  // after now
  } cases[] = {{"2500", 2500},
               {"3600000", 3600000},
               {"3600001", 3600000},
               {"9223372036854775807", 3600000},
               {"-9223372036854775808", 0},
               {"-5", 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.retry);
    c_->hold_until_ms = 0;
    auto settled = c_->settleVerdict(
        "m1", std::string(R"({"status":"failed","reason":"rate_limited","retry_after_ms":)") + k.retry + "}");
    ASSERT_TRUE(settled);
    EXPECT_FALSE(*settled);
    EXPECT_EQ(c_->hold_until_ms, now + k.hold);
  }
}

TEST_F(WritePath, PurgeOnlyForTheBooleanTrue) {
  for (auto [body, purge] :
       {std::pair{R"({"purge":true})", true}, {R"({"purge":"true"})", false}, {"", false}, {"[true]", false}}) {
    c_->purge_requested = false;
    c_->notePurge(body);
    EXPECT_EQ(c_->purge_requested, purge) << body;
  }
}

}  // namespace
}  // namespace qv::client

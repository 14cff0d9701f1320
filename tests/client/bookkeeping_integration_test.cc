// The bookkeeping tables, stream positions, planned steps and the outbox
// table on the three engines: SQLite and DuckDB files, PostgreSQL 15.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/offline_client.h"
#include "client/sync_client.h"
#include "jetstream/stderr_capture.h"
#include "storage/engines_fixture.h"

namespace qv::client {
namespace {

using jetstream::testing::StderrCapture;
using storage::Engine;
using storage::Value;

// Runs each test on a client of its own, made by SetUp for the engine under test. The tests call
// the client's methods and then read the tables back with plain SQL through rows(), so what was
// stored is checked apart from the code that stored it.
class Bookkeeping : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    // The counter gives each call another name: replica1 at first, replica2 if a test calls SetUp
    // again, as GenerationsConversion does once per case to start on a database without tables.
    c_ = testing::offlineClient(GetParam(), dir_, "replica" + std::to_string(++opened_));
    ASSERT_TRUE(c_);
  }

  // A failed query marks the test as failed, with the SQL and the engine's message, and yields no
  // rows instead of ending the test.
  storage::Rows rows(const std::string& sql) {
    auto r = c_->st->query(sql);
    EXPECT_TRUE(r) << sql << ": " << c_->st->errMsg();
    return r ? std::move(*r) : storage::Rows();
  }

  // Declared before c_, because members are destroyed in reverse order: the client closes its
  // database before the directory object goes away.
  qv::testing::TempDir dir_{"qvclient"};
  int opened_ = 0;
  std::unique_ptr<SyncClient> c_;
};

TEST_P(Bookkeeping, TablesAreMadeOnceAndRerunSilently) {
  // The capture starts before the first call, so a line printed by either the creating pass or the
  // repeated one fails the test.
  StderrCapture err;
  ASSERT_TRUE(c_->ensureBookkeeping());
  ASSERT_TRUE(c_->ensureBookkeeping());
  ASSERT_TRUE(c_->ensureOutbox());
  ASSERT_TRUE(c_->ensureOutbox());
  EXPECT_EQ(err.text(), "");

  // Names are compared in table order, so a column that is added, renamed or moved has to be
  // changed here as well.
  auto cols = [&](const char* table) { return c_->st->tableColumns(table).value(); };
  using Names = std::vector<std::string>;
  EXPECT_EQ(cols("_qvx_stream_seq"), (Names{"stream", "last_seq", "created"}));
  EXPECT_EQ(cols("_qvx_inbox"), (Names{"id", "tbl", "lsn", "ev", "reason", "held_at", "attempts"}));
  EXPECT_EQ(cols("_qvx_generations"), (Names{"tbl", "tenant", "watermark", "cutoff_lsn", "seed_epoch", "anchor_stream",
                                             "anchor_seq", "shared_seq"}));
  EXPECT_EQ(cols("_qvx_shape"), (Names{"tbl", "key_shape", "type_shape"}));
  EXPECT_EQ(cols("_quorvane_outbox"),
            (Names{"msg_id", "subject", "payload", "tbl", "row_id", "before", "created_at", "attempts"}));
  EXPECT_EQ(c_->st->indexNames("_qvx_inbox").value(), (Names{"_qvx_inbox_tbl"}));
  EXPECT_EQ(c_->st->tablePkColumns("_qvx_generations").value(), (Names{"tbl", "tenant"}));

  // Held events take ascending ids from the engine's own key source; the
  // integer columns hold 64-bit values on every engine.
  ASSERT_TRUE(c_->st->execSimple(
      "INSERT INTO _qvx_inbox (tbl, lsn, ev, reason, held_at) VALUES ('t', 9007199254740993, '{}', 'r', 1)"));
  // The second event has the lower lsn, 2, so the ascending ids checked below can only follow the
  // order of insertion.
  ASSERT_TRUE(
      c_->st->execSimple("INSERT INTO _qvx_inbox (tbl, lsn, ev, reason, held_at) VALUES ('t', 2, '{}', 'r', 2)"));
  auto held = rows("SELECT id, lsn, attempts FROM _qvx_inbox ORDER BY id");
  ASSERT_EQ(held.size(), 2u);
  EXPECT_LT(held[0][0].asInt(), held[1][0].asInt());
  // This is 2^53 + 1, which a double cannot hold: a path through floating point would give back
  // 9007199254740992.
  EXPECT_EQ(held[0][1].asInt(), 9007199254740993);
  // The INSERT statements leave attempts out, so this 0 is the column's default.
  EXPECT_EQ(held[0][2].asInt(), 0);
}

TEST_P(Bookkeeping, PositionsRoundTripAndKeepTheirCreationTime) {
  // Before the table exists a read is an error, never position 0.
  auto missing = c_->storedSeq("CDC_PUBLIC");
  ASSERT_FALSE(missing);
  ASSERT_TRUE(c_->ensureBookkeeping());

  // Once the table exists, a stream without a row reads as position 0 with no creation time, and
  // neither counts as an error.
  EXPECT_EQ(c_->storedSeq("CDC_never").value(), 0u);
  EXPECT_EQ(c_->storedCreated("CDC_never").value(), std::nullopt);
  // The second and third values lie above INT64_MAX (2^63 - 1), so they must survive a signed
  // 64-bit column unchanged. The 0 after UINT64_MAX shows that a write replaces the position even
  // when it goes down.
  for (uint64_t seq : {uint64_t{1}, uint64_t{1} << 63, UINT64_MAX, uint64_t{0}}) {
    ASSERT_TRUE(c_->persistSeq("CDC_a", seq));
    EXPECT_EQ(c_->storedSeq("CDC_a").value(), seq);
  }
  EXPECT_EQ(c_->storedCreated("CDC_a").value(), std::nullopt);  // written by persistSeq alone

  // The creation time comes first here, so it has to make the row itself, with position 0. From
  // then on each write must leave the other's column alone: 42 outlives the second creation time,
  // and that time outlives the return to 0.
  ASSERT_TRUE(c_->persistCreated("CDC_b", "2026-01-01T00:00:00Z"));
  EXPECT_EQ(c_->storedSeq("CDC_b").value(), 0u);
  ASSERT_TRUE(c_->persistSeq("CDC_b", 42));
  ASSERT_TRUE(c_->persistCreated("CDC_b", "2026-02-02T00:00:00Z"));
  EXPECT_EQ(c_->storedSeq("CDC_b").value(), 42u);
  ASSERT_TRUE(c_->persistSeq("CDC_b", 0));
  EXPECT_EQ(c_->storedCreated("CDC_b").value(), "2026-02-02T00:00:00Z");

  // A position written inside a transaction that rolls back is not seen.
  ASSERT_TRUE(c_->persistSeq("CDC_c", 7));
  // The body writes through c_ and not through the handle it is given. The write still has to
  // belong to the transaction, or 99 would remain after the rollback.
  auto tx = c_->st->transaction([&](storage::Storage&) -> Res<void> {
    if (auto r = c_->persistSeq("CDC_c", 99); !r) return r;
    return fail(Code::SchemaBehind);  // the body fails after the write
  });
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error(), Code::SchemaBehind);  // the body's own error comes out
  EXPECT_EQ(c_->storedSeq("CDC_c").value(), 7u);
}

TEST_P(Bookkeeping, PlannedStepsBindJsonAndChooseUpdateOrUpsert) {
  // PostgreSQL calls its binary column type BYTEA and has no BLOB.
  const std::string blob = GetParam() == Engine::postgres ? "BYTEA" : "BLOB";
  ASSERT_TRUE(
      c_->st->execSimple("CREATE TABLE todo (id INTEGER PRIMARY KEY, title TEXT, done BOOLEAN, img " + blob + ")"));
  auto plan = [](const char* text) { return json::parse(text).value(); };
  // Covers the JSON kinds that need converting when bound: the array is stored as its compact JSON
  // text, [1,2], and the $bin object as the raw bytes that its base64 text stands for.
  const json::Value insert = plan(
      R"j({"sql":"INSERT INTO todo (id, title, done, img) VALUES (?, ?, ?, ?)","params":[1,[1,2],true,{"$bin":"AAE="}]})j");
  ASSERT_TRUE(c_->stepExec(insert));
  auto got = c_->stepExec(plan(R"({"sql":"SELECT title, img FROM todo WHERE id = ?","params":[1]})"));
  ASSERT_TRUE(got) << got.error().name();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0][0], Value::text("[1,2]"));
  // The length is given because the first byte is NUL; a string built from the literal alone would
  // be empty.
  EXPECT_EQ((*got)[0][1], Value::blob(std::string("\x00\x01", 2)));
  // No params: none bound; no sql: the engine refuses the empty text.
  EXPECT_EQ(c_->stepExec(plan(R"({"sql":"SELECT count(*) FROM todo"})")).value()[0][0], Value::integer(1));
  EXPECT_FALSE(c_->stepExec(plan(R"({"params":[]})")));

  const std::vector<std::string> pk{"id"};
  auto sqlOf = [](const json::Value& p) { return p.find("sql")->asString(); };
  // updateOrUpsert only plans: it returns a step with its SQL and leaves running it to stepExec.
  // Row 1 was inserted above, so an UPDATE of it stays an UPDATE.
  auto existing = c_->updateOrUpsert("todo", pk, "UPDATE", plan(R"({"id":1,"title":"x"})"));
  ASSERT_TRUE(existing);
  // rfind with position 0 matches only at the start, so this tests for a prefix.
  EXPECT_EQ(sqlOf(*existing).rfind("UPDATE", 0), 0u) << sqlOf(*existing);
  // An UPDATE of a key the replica lacks, and any other operation, upsert.
  for (const char* op : {"UPDATE", "INSERT", "update"}) {
    // None of these steps is run, so key 2 is still absent in each round of the loop.
    auto step = c_->updateOrUpsert("todo", pk, op, plan(R"({"id":2,"title":"y"})"));
    ASSERT_TRUE(step);
    EXPECT_EQ(sqlOf(*step).rfind("INSERT", 0), 0u) << op << ": " << sqlOf(*step);
  }
  // Now the planned upsert does run, and the UPDATE of an absent key leaves a row behind.
  ASSERT_TRUE(c_->stepExec(*c_->updateOrUpsert("todo", pk, "UPDATE", plan(R"({"id":2,"title":"y"})"))));
  EXPECT_EQ(rows("SELECT title FROM todo WHERE id = 2")[0][0], Value::text("y"));
}

TEST_P(Bookkeeping, DropStatementsCascadeOverDependentViews) {
  ASSERT_TRUE(c_->execSql(*c_->st, "CREATE TABLE t (a INTEGER)"));
  ASSERT_TRUE(c_->execSql(*c_->st, "CREATE VIEW t_view AS SELECT a FROM t"));
  // PostgreSQL refuses to drop a table that a view depends on unless the statement says CASCADE.
  // This one does not, and it ends in a semicolon, so execSql has to deal with both.
  ASSERT_TRUE(c_->execSql(*c_->st, "DROP TABLE IF EXISTS t;"));
  // A table that does not exist gives an empty column list and not an error, so this shows that t
  // is gone.
  EXPECT_TRUE(c_->st->tableColumns("t").value().empty());
}

// The ledger answers from memory what the bookkeeping tables hold, and a
// write that does not stand must not live on there: after each step below
// every answer it gives equals the table's. Each step first has the copy
// read, so a stale copy would answer.
TEST_P(Bookkeeping, TheLedgerAnswersWhatTheTablesHoldWhateverBecameOfAWrite) {
  ASSERT_TRUE(c_->ensureBookkeeping());
  ASSERT_TRUE(c_->ensureOutbox());
  storage::Storage& st = *c_->st;
  Ledger& ledger = c_->ledger;
  // Reads one integer. No row, or a NULL such as max(id) over an empty table, counts as 0, which
  // is also what the ledger must answer then.
  auto cell = [&](const std::string& sql) -> int64_t {
    auto r = rows(sql);
    return r.empty() || r[0].empty() || r[0][0].tag() != Value::Tag::Integer ? 0 : r[0][0].asInt();
  };
  // Puts each question to the ledger and to the table itself. It compares the two with each other
  // and not with fixed numbers, so a step can be added without working out the totals.
  auto same = [&] {
    EXPECT_EQ(ledger.seq(st, "S").value(),
              static_cast<uint64_t>(cell("SELECT last_seq FROM _qvx_stream_seq WHERE stream = 'S'")));
    EXPECT_EQ(ledger.created(st, "S").value().has_value(),
              cell("SELECT count(*) FROM _qvx_stream_seq WHERE stream = 'S' AND created IS NOT NULL") > 0);
    EXPECT_EQ(ledger.holdsGeneration(st, "t", "_default").value(),
              cell("SELECT count(*) FROM _qvx_generations WHERE tbl = 't'") > 0);
    EXPECT_EQ(ledger.outboxRows(st).value(), static_cast<uint64_t>(cell("SELECT count(*) FROM _quorvane_outbox")));
    EXPECT_EQ(ledger.topOutcome(st).value(), cell("SELECT max(id) FROM _qvx_outcomes"));
    EXPECT_EQ(ledger.inboxHolds(st).value(), cell("SELECT count(*) FROM _qvx_inbox") > 0);
  };
  int n = 0;
  // Rows in every watched table, written by statements of others.
  auto others = [&](storage::Storage& on) -> Res<void> {
    // Counts up even if the write is later rolled back, so no msg_id is used twice.
    ++n;
    const std::string id = std::to_string(n);
    // The DELETE lets the same (tbl, tenant) pair be inserted on every call. The UPDATE adds 100
    // to positions that already exist, so it moves S behind the ledger's back but never creates
    // it.
    const std::string texts[] = {
        "INSERT INTO _quorvane_outbox (msg_id, subject, payload, tbl, row_id, created_at) VALUES ('m" + id +
            "', 's', 'p', 't', 'r', 1)",
        std::string("INSERT INTO _qvx_outcomes (outcome) VALUES ('o')"),
        "INSERT INTO _qvx_inbox (tbl, lsn, ev, reason, held_at) VALUES ('t', " + id + ", '{}', 'r', 1)",
        "DELETE FROM _qvx_generations",
        "INSERT INTO _qvx_generations (tbl, tenant) VALUES ('t', '_default')",
        "UPDATE _qvx_stream_seq SET last_seq = last_seq + 100"};
    for (const std::string& sql : texts) {
      if (auto r = on.query(sql); !r) return fail(r.error());
    }
    return {};
  };
  // The body's writes succeed first and only then is an error returned, so the rollback takes back
  // statements the ledger saw go through.
  auto failing = [&](auto body) {
    auto r = st.transaction([&](storage::Storage& on) -> Res<void> {
      if (auto done = body(on); !done) return done;
      return fail(storage::Error::StepFailed);
    });
    EXPECT_FALSE(r);
  };
  // A transaction of its own, outside transaction().
  auto opened = [&](const char* end, uint64_t seq) {
    // Since others() runs after writeSeq, the committed position is not the one the ledger wrote:
    // with 8 the table ends at 108, and a copy kept from the ledger's own write would be wrong.
    ASSERT_TRUE(st.execSimple("BEGIN"));
    ASSERT_TRUE(ledger.writeSeq(st, "S", seq));
    ASSERT_TRUE(others(st));
    ASSERT_TRUE(st.execSimple(end));
  };
  // DuckDB has no savepoints, so that step does nothing there.
  const bool savepoints = GetParam() != Engine::duckdb;
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  // The steps build on each other and their order matters: the first creates the row for S, which
  // the later +100 updates need. The position goes from 5 to 105, stays there through the failed
  // transaction, becomes 7, survives two rollbacks and ends at 108.
  const Step steps[] = {
      {"the ledger's writes committed",
       [&] {
         ASSERT_TRUE(st.transaction([&](storage::Storage& on) -> Res<void> {
           if (auto r = ledger.writeCreated(on, "S", "c1"); !r) return r;
           return ledger.writeSeq(on, "S", 5);
         }));
       }},
      {"others' writes outside a transaction", [&] { ASSERT_TRUE(others(st)); }},
      {"the ledger's and others' writes in a transaction that failed",
       [&] {
         failing([&](storage::Storage& on) -> Res<void> {
           if (auto r = ledger.writeSeq(on, "S", 900); !r) return r;
           return others(on);
         });
       }},
      {"others' writes, then the ledger's, committed",
       [&] {
         // The reverse order of the step before: the +100 gives 205 and the ledger's 7 then
         // replaces it, so here the ledger's own value is the one that stands.
         ASSERT_TRUE(st.transaction([&](storage::Storage& on) -> Res<void> {
           if (auto r = others(on); !r) return r;
           return ledger.writeSeq(on, "S", 7);
         }));
       }},
      {"the ledger's write taken back to a savepoint",
       [&] {
         if (!savepoints) return;
         // The transaction as a whole commits although the writes inside it were undone, so a
         // successful commit alone does not prove that the ledger's 901 stood.
         ASSERT_TRUE(st.transaction([&](storage::Storage& on) -> Res<void> {
           if (auto r = on.execSimple("SAVEPOINT sp"); !r) return fail(r.error());
           if (auto r = ledger.writeSeq(on, "S", 901); !r) return r;
           if (auto r = others(on); !r) return r;
           if (auto r = on.execSimple("ROLLBACK TO SAVEPOINT sp"); !r) return fail(r.error());
           return {};
         }));
       }},
      {"a transaction opened with BEGIN and rolled back", [&] { opened("ROLLBACK", 902); }},
      {"a transaction opened with BEGIN and committed", [&] { opened("COMMIT", 8); }},
  };
  // Compares once on empty tables, which also makes the ledger read its first copies before any
  // step writes.
  same();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    same();
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, Bookkeeping, ::testing::Values(Engine::sqlite, Engine::postgres, Engine::duckdb),
                         [](const auto& info) { return std::string(storage::testing::engineName(info.param)); });

// The old generations table, keyed by table alone, is converted once: its
// rows of followed tables carry over under the open tenant (no tenant
// column) or the client's only tenant.
class GenerationsConversion : public Bookkeeping {};

TEST_P(GenerationsConversion, CarriesRowsOfFollowedTables) {
  struct Case {
    std::vector<std::string> tenants;
    std::vector<std::string> want;  // "tbl/tenant/watermark/cutoff/epoch"
  };
  // pub has no tenant column and goes to _default in both cases. ten has one, so it needs a single
  // tenant to belong to: acme in the first case, while with acme and beta its row is left out.
  // gone is not followed and is left out in both.
  const Case cases[] = {{{"acme"}, {"pub/_default/w1/10/0", "ten/acme/w2/20/0"}},
                        {{"acme", "beta"}, {"pub/_default/w1/10/0"}}};
  for (const Case& k : cases) {
    SetUp();
    ASSERT_TRUE(
        c_->st->execSimple("CREATE TABLE _qvx_generations (tbl TEXT PRIMARY KEY, watermark TEXT, cutoff_lsn "
                           "INTEGER)"));
    ASSERT_TRUE(c_->st->execSimple(
        "INSERT INTO _qvx_generations VALUES ('pub', 'w1', 10), ('ten', 'w2', 20), ('gone', 'w3', 30)"));
    // Followed tables and tenants must be set before ensureBookkeeping, since the conversion
    // decides from them which rows to keep and under which tenant.
    c_->states.put("pub", TableState{});
    TableState scoped;
    scoped.tenant_col = "org";
    c_->states.put("ten", scoped);
    c_->tenants = k.tenants;

    StderrCapture err;
    auto done = c_->ensureBookkeeping();
    ASSERT_TRUE(done) << done.error().name() << ": " << c_->st->errMsg();
    EXPECT_TRUE(err.contains("_qvx_generations: keyed by (table, tenant) now \xe2\x80\x94 3 watermark(s) carried over"))
        << err.text();
    std::vector<std::string> got;
    for (const auto& r : rows("SELECT tbl, tenant, watermark, cutoff_lsn, seed_epoch FROM _qvx_generations ORDER BY "
                              "tbl")) {
      // The old table had no seed_epoch, so the trailing 0 in each wanted string is what the
      // conversion gives that column.
      got.push_back(r[0].bytes() + "/" + r[1].bytes() + "/" + r[2].bytes() + "/" + std::to_string(r[3].asInt()) + "/" +
                    std::to_string(r[4].asInt()));
    }
    EXPECT_EQ(got, k.want);
    // The old table is set aside under this name during the conversion and must not remain after
    // it.
    EXPECT_TRUE(c_->st->tableColumns("_qvx_generations_v1").value().empty());
    // Once converted, a later pass finds the tenant column and does nothing.
    StderrCapture again;
    ASSERT_TRUE(c_->ensureBookkeeping());
    EXPECT_EQ(again.text(), "");
  }
}

// A conversion that fails after the rename leaves the old table as it was,
// watermarks and all, for a later pass to convert: SQLite at its page limit
// (the new table needs pages; the other tables exist already), DuckDB at a
// cutoff it cannot take as a number.
TEST_P(GenerationsConversion, AFailedConversionLeavesTheOldTable) {
  const bool duck = GetParam() == Engine::duckdb;
  ASSERT_TRUE(c_->ensureBookkeeping());
  ASSERT_TRUE(c_->st->execSimple("DROP TABLE _qvx_generations"));
  if (!duck) {
    // The dropped table's pages stay in the SQLite file as free pages that a new table could
    // reuse. VACUUM gives them back, so the page limit set below really leaves no room.
    ASSERT_TRUE(c_->st->execSimple("VACUUM"));
  }
  // On DuckDB the cutoff column is TEXT so that it can hold the word 'ten', which the conversion
  // then fails to turn into an integer.
  ASSERT_TRUE(c_->st->execSimple(std::string("CREATE TABLE _qvx_generations (tbl TEXT PRIMARY KEY, watermark TEXT, ") +
                                 "cutoff_lsn " + (duck ? "TEXT" : "INTEGER") + ")"));
  ASSERT_TRUE(c_->st->execSimple(std::string("INSERT INTO _qvx_generations VALUES ('pub', 'w1', ") +
                                 (duck ? "'ten'" : "10") + ")"));
  c_->states.put("pub", TableState{});
  if (!duck) {
    // Set only after the old table and its row are in place: the limit equals the current page
    // count, so anything that needs one more page fails.
    ASSERT_TRUE(
        c_->st->execSimple("PRAGMA max_page_count = " + std::to_string(rows("PRAGMA page_count").at(0).at(0).asInt())));
  }
  ASSERT_FALSE(c_->ensureBookkeeping());
  // No table under the interim name means that the rename was undone together with the rest.
  EXPECT_TRUE(c_->st->tableColumns("_qvx_generations_v1").value().empty());
  const auto cols = c_->st->tableColumns("_qvx_generations").value();
  EXPECT_EQ(std::count(cols.begin(), cols.end(), "tenant"), 0) << "converted in part";
  EXPECT_EQ(rows("SELECT tbl, watermark FROM _qvx_generations").size(), 1u);
  // The DuckDB case ends here, because its cutoff would fail again on every pass.
  if (duck) return;

  // With the limit lifted, the same call converts the table that was left behind, and the
  // watermark and cutoff arrive unchanged.
  ASSERT_TRUE(c_->st->execSimple("PRAGMA max_page_count = 1000000000"));
  ASSERT_TRUE(c_->ensureBookkeeping());
  const auto carried = rows("SELECT tbl, tenant, watermark, cutoff_lsn FROM _qvx_generations");
  ASSERT_EQ(carried.size(), 1u);
  EXPECT_EQ(carried[0][1].bytes(), "_default");
  EXPECT_EQ(carried[0][2].bytes(), "w1");
  EXPECT_EQ(carried[0][3].asInt(), 10);
}

// PostgreSQL has no pragma_table_info: no conversion ever runs there.
INSTANTIATE_TEST_SUITE_P(FileEngines, GenerationsConversion, ::testing::Values(Engine::sqlite, Engine::duckdb),
                         [](const auto& info) { return std::string(storage::testing::engineName(info.param)); });

}  // namespace
}  // namespace qv::client

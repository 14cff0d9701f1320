// The PostgreSQL engine against a real cluster: the placeholder rewrite,
// statement names, the stale-plan retry, type OIDs, COPY and error texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/engines_fixture.h"

namespace qv::storage {
namespace {

// Each test gets a fresh schema and a read-write session on it, and drives the engine through
// query, execSimple, pgCopy and transaction. Stored rows are read back with rows(), while
// prepared() asks the server's own catalog which statements the session holds, so the tests on
// naming and re-preparing check what the server sees and not just the client's cache. Tests that
// need a read-only session open a second one from url_, which shares the schema and so the tables.
// Tables need no clean-up, since no schema is used twice.
class PostgresStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = testing::freshPostgresUrl();
    auto opened = Storage::openPostgres(url_.c_str(), false);
    // A fatal failure in SetUp makes gtest skip the test body, so no body runs with a null pg_.
    ASSERT_TRUE(opened) << lastEngineFailure();
    pg_ = std::move(*opened);
  }
  Rows rows(Storage& s, const std::string& sql, const std::vector<Value>& params = {}) {
    auto r = s.query(sql, params);
    // A failed query marks the test as failed but does not stop it; the caller then gets empty
    // Rows.
    EXPECT_TRUE(r) << sql << ": " << s.errMsg();
    return r ? std::move(*r) : Rows{};
  }
  // name -> statement text of this session's prepared statements.
  std::vector<std::pair<std::string, std::string>> prepared(Storage& s) {
    std::vector<std::pair<std::string, std::string>> out;
    // Names look like qv_12, and substr counts from 1, so position 4 starts at the digits. The
    // cast sorts by number: as text, qv_10 would come before qv_2. This query is itself prepared,
    // so it shows up in its own result.
    for (Row& row : rows(s, "SELECT name, statement FROM pg_prepared_statements ORDER BY substr(name, 4)::int")) {
      out.emplace_back(row[0].bytes(), row[1].bytes());
    }
    return out;
  }
  std::string url_;
  std::unique_ptr<Storage> pg_;
};

TEST_F(PostgresStorage, QuestionMarksInsideQuotesStayText) {
  // Three of the five question marks are placeholders. The ones in the quoted alias and in the
  // literal '?' must neither be rewritten nor use up a number, or the values would shift; as it
  // is, the sum is 2 + 3 = 5.
  auto named = pg_->queryNamed("SELECT ?::text AS \"who?\", '?' AS q, ?::int + ? AS total",
                               std::vector<Value>{Value::text("x"), Value::integer(2), Value::integer(3)});
  ASSERT_TRUE(named) << pg_->errMsg();
  EXPECT_EQ(named->names, (std::vector<std::string>{"who?", "q", "total"}));
  ASSERT_EQ(named->rows.size(), 1u);
  EXPECT_EQ(named->rows[0], (Row{Value::text("x"), Value::text("?"), Value::integer(5)}));
}

TEST_F(PostgresStorage, StatementsAreNamedInOrderAndNeverReused) {
  rows(*pg_, "SELECT ?::int", {Value::integer(1)});
  auto names = prepared(*pg_);
  ASSERT_GE(names.size(), 3u);
  // Opening the session has already run SET timezone as qv_0, so the first statement of the test
  // gets qv_1.
  EXPECT_EQ(names[0], (std::pair<std::string, std::string>{"qv_0", "SET timezone TO 'UTC'"}));
  EXPECT_EQ(names[1], (std::pair<std::string, std::string>{"qv_1", "SELECT $1::int"}));
  EXPECT_EQ(names[2].first, "qv_2");  // the catalog query itself

  // Pragmas never reach the server; begin immediate becomes BEGIN.
  auto pragma = pg_->query("PRAGMA foreign_keys = ON;");
  ASSERT_TRUE(pragma);
  EXPECT_TRUE(pragma->empty());
  ASSERT_TRUE(pg_->execSimple("CREATE TABLE t(a INTEGER)"));
  // The ROLLBACK below shows that this padded, mixed-case text really opened a transaction:
  // otherwise the INSERT would commit on its own and the count would be 1.
  ASSERT_TRUE(pg_->execSimple("  begin IMMEDIATE ;"));
  ASSERT_TRUE(pg_->execSimple("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(pg_->execSimple("ROLLBACK;"));
  EXPECT_EQ(rows(*pg_, "SELECT COUNT(*) FROM t")[0][0], Value::integer(0));

  pg_->clearStmtCache();
  EXPECT_EQ(pg_->cachedStatementsForTest(), 0u);
  auto after = prepared(*pg_);
  ASSERT_EQ(after.size(), 1u);  // only the catalog query, under a fresh number
  // names is sorted by number, so its last entry has the highest number seen before the clearing.
  // A larger one now shows that emptying the cache does not restart the counter.
  EXPECT_GT(std::stoi(after[0].first.substr(3)), std::stoi(names.back().first.substr(3)));
}

TEST_F(PostgresStorage, StalePlanIsPreparedAgainOnce) {
  ASSERT_TRUE(pg_->execSimple("CREATE TABLE t(a INTEGER, b TEXT)"));
  ASSERT_TRUE(pg_->execSimple("INSERT INTO t VALUES (1, 'x')"));
  const std::string select = "SELECT * FROM t WHERE a = ?";
  EXPECT_EQ(rows(*pg_, select, {Value::integer(1)}).size(), 1u);
  // Finds the server's name for a statement, or an empty string if there is none. The text must be
  // the rewritten one, with $1 in place of the question mark.
  auto nameOf = [&](const std::string& text) {
    for (auto& [name, statement] : prepared(*pg_)) {
      if (statement == text) return name;
    }
    return std::string();
  };
  const std::string first_name = nameOf("SELECT * FROM t WHERE a = $1");
  ASSERT_FALSE(first_name.empty());
  // SELECT * now returns an integer for b, and PostgreSQL refuses to run a prepared statement
  // whose result type has changed. The next call can therefore succeed only with a newly prepared
  // statement. USING 7 gives the old row a value that tells the new column from the old 'x'.
  ASSERT_TRUE(pg_->execSimple("ALTER TABLE t ALTER COLUMN b TYPE INTEGER USING 7"));
  Rows again = rows(*pg_, select, {Value::integer(1)});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0][1], Value::integer(7));
  int named = 0;
  for (auto& [name, text] : prepared(*pg_)) {
    if (text == "SELECT * FROM t WHERE a = $1") ++named;
  }
  EXPECT_EQ(named, 1);  // the stale one was deallocated
  EXPECT_NE(nameOf("SELECT * FROM t WHERE a = $1"), first_name);
}

TEST_F(PostgresStorage, ColumnsMapByTypeOid) {
  Rows got = rows(*pg_,
                  "SELECT true, 1::int2, 2::int4, 3::int8, 1.5::float4, 2.5::float8, 1.25::numeric, "
                  "'2024-03-01 12:00:00+00'::timestamptz, '\\x00ff'::bytea, ''::bytea, 'x'::text, NULL::int, "
                  "'{1,2}'::int[], ?::bytea",
                  {Value::blob(std::string("\0\x01", 2))});
  ASSERT_EQ(got.size(), 1u);
  // numeric and int[] arrive as text, so 1.25 keeps its decimal spelling. The +00 of the timestamp
  // relies on the session's UTC time zone. An empty bytea is an empty blob, distinct from NULL.
  // Blobs with a zero byte are built with an explicit length, because a plain C string would end
  // at that byte.
  const Row expected = {Value::boolean(true),
                        Value::integer(1),
                        Value::integer(2),
                        Value::integer(3),
                        Value::real(1.5),
                        Value::real(2.5),
                        Value::text("1.25"),
                        Value::text("2024-03-01 12:00:00+00"),
                        Value::blob(std::string("\0\xff", 2)),
                        Value::blob(""),
                        Value::text("x"),
                        Value::null(),
                        Value::text("{1,2}"),
                        Value::blob(std::string("\0\x01", 2))};
  EXPECT_EQ(got[0], expected);
  // Bound doubles must survive the trip to the server and back. Formatting with six fixed
  // decimals, for example, would turn 1e-7 into 0.000000.
  Rows reals = rows(*pg_, "SELECT ?::float8, ?::float8, ?::bool",
                    {Value::real(1e-7), Value::real(-123456.75), Value::boolean(false)});
  ASSERT_EQ(reals.size(), 1u);
  EXPECT_EQ(reals[0], (Row{Value::real(1e-7), Value::real(-123456.75), Value::boolean(false)}));
}

TEST_F(PostgresStorage, CopyLoadsRowsOrFailsCleanly) {
  ASSERT_TRUE(pg_->execSimple("CREATE TABLE c(a INTEGER, b TEXT)"));
  ASSERT_TRUE(pg_->pgCopy("COPY c(a, b) FROM STDIN", "1\tone\n2\ttwo\n"));
  EXPECT_EQ(rows(*pg_, "SELECT COUNT(*) FROM c")[0][0], Value::integer(2));

  // The COPY command itself is accepted here, and the server refuses the data because x is no
  // integer. For the missing table below it refuses the command. Both must surface as ExecFailed
  // with the server's text.
  auto bad_data = pg_->pgCopy("COPY c(a, b) FROM STDIN", "x\ty\n");
  ASSERT_FALSE(bad_data);
  EXPECT_EQ(bad_data.error(), Error::ExecFailed);
  EXPECT_NE(pg_->errMsg().find("invalid input syntax"), std::string_view::npos) << pg_->errMsg();

  auto no_table = pg_->pgCopy("COPY nope FROM STDIN", "1\n");
  ASSERT_FALSE(no_table);
  EXPECT_EQ(no_table.error(), Error::ExecFailed);
  EXPECT_NE(pg_->errMsg().find("nope"), std::string_view::npos) << pg_->errMsg();

  // The connection is usable afterwards, also for an empty COPY.
  ASSERT_TRUE(pg_->pgCopy("COPY c(a, b) FROM STDIN", ""));
  // Still the two rows of the first COPY: neither the refused line nor the empty input has added
  // one.
  EXPECT_EQ(rows(*pg_, "SELECT COUNT(*) FROM c")[0][0], Value::integer(2));
}

TEST_F(PostgresStorage, ReadOnlyConnectionRefusesInsert) {
  ASSERT_TRUE(pg_->execSimple("CREATE TABLE t(a INTEGER)"));
  auto ro = Storage::openPostgres(url_.c_str(), true);
  ASSERT_TRUE(ro);
  auto r = (*ro)->execSimple("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::StepFailed);
  EXPECT_NE((*ro)->errMsg().find("read-only transaction"), std::string_view::npos) << (*ro)->errMsg();
}

// A session that cannot write (a standby, a database whose sessions are
// read-only by default) is no read-write replica: the open says why. A write
// such a session refuses is a failure of the database, never of the row.
TEST_F(PostgresStorage, AReadOnlySessionIsNoReadWriteReplica) {
  ASSERT_TRUE(pg_->execSimple("CREATE TABLE t(a INTEGER)"));
  ASSERT_EQ(url_.back(), '\'');
  // The URL ends with the quote that closes options='...'. Dropping it lets a second setting join
  // the same value, as in options='-c search_path=s0 -c default_transaction_read_only=on'.
  const std::string read_only = url_.substr(0, url_.size() - 1) + " -c default_transaction_read_only=on'";
  clearLastEngineFailure();
  auto rw = Storage::openPostgres(read_only.c_str(), false);
  ASSERT_FALSE(rw);
  EXPECT_EQ(rw.error(), Error::OpenFailed);
  EXPECT_EQ(lastEngineFailure(), "the replica database cannot be written: its PostgreSQL sessions are read-only");

  auto ro = Storage::openPostgres(url_.c_str(), true);
  ASSERT_TRUE(ro);
  EXPECT_FALSE((*ro)->execSimple("INSERT INTO t VALUES (1)"));
  EXPECT_TRUE((*ro)->storageFailed()) << (*ro)->failureText();
}

TEST_F(PostgresStorage, ErrorTextsAreCapped) {
  // The server quotes the bad input in its error, so 600 characters of x push the text past the
  // 512-byte cap.
  auto r = pg_->query("SELECT repeat('x', 600)::int");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::StepFailed);
  EXPECT_EQ(pg_->errMsg().size(), 512u);

  // A COMMIT refused by a deferred constraint keeps 255 bytes of its text.
  ASSERT_TRUE(pg_->execSimple("CREATE TABLE p(id TEXT PRIMARY KEY)"));
  ASSERT_TRUE(pg_->execSimple("CREATE TABLE c(pid TEXT REFERENCES p DEFERRABLE INITIALLY DEFERRED)"));
  // The deferred check runs at COMMIT, so the body succeeds and only the commit fails. The
  // server's detail repeats the 400-byte key, which makes the text longer than 255 bytes.
  auto outcome = pg_->transaction(
      [](Storage& s) { return s.execSimple("INSERT INTO c VALUES ('" + std::string(400, 'k') + "')"); });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), Error::StepFailed);
  EXPECT_EQ(pg_->commitErr().size(), 255u);
  EXPECT_EQ(pg_->commitErr().rfind("ERROR:  insert or update on table \"c\" violates foreign key", 0), 0u)
      << pg_->commitErr();
  EXPECT_EQ(rows(*pg_, "SELECT COUNT(*) FROM c")[0][0], Value::integer(0));
}

// A failure the body recovered from with a savepoint leaves the transaction
// standing: it commits as usual.
TEST_F(PostgresStorage, RecoveredFailureStillCommits) {
  ASSERT_TRUE(pg_->execSimple("CREATE TABLE t(id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(pg_->execSimple("INSERT INTO t VALUES (1)"));
  auto outcome = pg_->transaction([](Storage& s) -> Result<void, Error> {
    if (auto r = s.execSimple("SAVEPOINT before_insert"); !r) return r;
    EXPECT_FALSE(s.execSimple("INSERT INTO t VALUES (1)"));
    // After a failed statement PostgreSQL refuses further work in the transaction until it is
    // rolled back to a savepoint. Without this step the insert of 2 would fail too.
    if (auto r = s.execSimple("ROLLBACK TO SAVEPOINT before_insert"); !r) return r;
    return s.execSimple("INSERT INTO t VALUES (2)");
  });
  ASSERT_TRUE(outcome) << pg_->errMsg();
  EXPECT_EQ(rows(*pg_, "SELECT COUNT(*) FROM t")[0][0], Value::integer(2));
}

TEST_F(PostgresStorage, ConnectFailureAndClosedHandle) {
  auto refused = Storage::openPostgres("host=127.0.0.1 port=1 connect_timeout=2", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::OpenFailed);
  // A closed handle must answer calls with an error. cacheStats has no error to return, so its
  // counters must add up to zero.
  pg_->close();
  EXPECT_EQ(pg_->query("SELECT 1").error(), Error::ExecFailed);
  EXPECT_EQ(pg_->pgCopy("COPY c FROM STDIN", "").error(), Error::ExecFailed);
  CacheStats stats = pg_->cacheStats();
  EXPECT_EQ(stats.hit + stats.miss + stats.write, 0);
}

}  // namespace
}  // namespace qv::storage

// The DuckDB engine on the real libduckdb (QV_DUCKDB_LIB): rewrites, the
// trace, the statement cache, the appender and the result types.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/duckdb_read.h"
#include "storage/engines_fixture.h"
#include "support/small_disk.h"

namespace qv::storage {
namespace {

using testing::EnginePair;

// Sends standard error to a file for the object's life.
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    return qv::testing::readFile(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

class DuckdbStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair_.rw && pair_.ro);
    rw_ = pair_.rw.get();
  }
  Rows rows(const std::string& sql, std::vector<Value> params = {}) {
    auto r = rw_->query(sql, params);
    EXPECT_TRUE(r) << sql << ": " << rw_->errMsg();
    return r ? std::move(*r) : Rows{};
  }
  EnginePair pair_{Engine::duckdb};
  Storage* rw_ = nullptr;
};

TEST_F(DuckdbStorage, TraceShowsRewrittenStatements) {
  ::setenv("NO_COLOR", "1", 1);  // lines compared byte for byte
  ::setenv("QV_DEBUG_SQL", "1", 1);
  StderrCapture capture(pair_.dir.file("stderr.txt"));
  ASSERT_TRUE(rw_->execSimple("CREATE TABLE t(a INTEGER)"));
  ASSERT_TRUE(rw_->execSimple("  begin IMMEDIATE ;\n"));
  ASSERT_TRUE(rw_->execSimple("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(rw_->execSimple("COMMIT;"));
  auto pragma = rw_->query("PRAGMA foreign_keys = ON;");
  ASSERT_TRUE(pragma);
  EXPECT_TRUE(pragma->empty());
  std::string long_sql = "SELECT ?, ?, ? -- ";
  long_sql.append(1000 - long_sql.size(), 'x');
  const std::vector<Value> three = {Value::integer(1), Value::text("b"), Value::null()};
  ASSERT_TRUE(rw_->query(long_sql, three));
  ::unsetenv("QV_DEBUG_SQL");
  ASSERT_TRUE(rw_->execSimple("SELECT 'untraced'"));

  const std::string expected =
      "info(libqv): SQL[0] CREATE TABLE t(a INTEGER)\n"
      "info(libqv): SQL[0] BEGIN TRANSACTION\n"
      "info(libqv): SQL[0] INSERT INTO t VALUES (1)\n"
      "info(libqv): SQL[0] COMMIT\n"
      "info(libqv): SQL[3] " +
      long_sql.substr(0, 300) + "\n";
  EXPECT_EQ(capture.text(), expected);
}

// Row writes and transaction control are kept prepared, parameters or not;
// other texts without parameters are not: DDL varies with what it makes, and
// a catalog read prepared once would read a table dropped since.
TEST_F(DuckdbStorage, RowWritesAndParameterisedTextsAreCached) {
  const size_t before = rw_->cachedStatementsForTest();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(rw_->execSimple("CREATE TABLE IF NOT EXISTS c(a INTEGER)"));
    EXPECT_EQ(rows("SELECT name FROM pragma_table_info('c')")[0][0], Value::text("a"));
  }
  EXPECT_EQ(rw_->cachedStatementsForTest(), before);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(rw_->execSimple("BEGIN TRANSACTION"));
    ASSERT_TRUE(rw_->execSimple("INSERT INTO c VALUES (7)"));
    ASSERT_TRUE(rw_->execSimple("COMMIT"));
  }
  EXPECT_EQ(rw_->cachedStatementsForTest(), before + 3);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(rows("SELECT ? + 1", {Value::integer(i)})[0][0], Value::integer(i + 1));
  EXPECT_EQ(rw_->cachedStatementsForTest(), before + 4);
  // The kept insert finds the table made again.
  ASSERT_TRUE(rw_->execSimple("DROP TABLE c"));
  ASSERT_TRUE(rw_->execSimple("CREATE TABLE c(a INTEGER)"));
  ASSERT_TRUE(rw_->execSimple("INSERT INTO c VALUES (7)"));
  EXPECT_EQ(rows("SELECT count(*) FROM c")[0][0], Value::integer(1));
}

// A parameter is given in its column's own type where the value fits; one
// that does not fit fails as DuckDB's cast fails, and writes nothing.
TEST_F(DuckdbStorage, ParametersTakeTheirColumnsTypeOrFail) {
  struct Case {
    const char* type;
    Value value;
    std::optional<Value> stored;  // none: refused
  };
  const std::vector<Case> cases = {
      {"TINYINT", Value::integer(-128), Value::integer(-128)},
      {"TINYINT", Value::integer(128), std::nullopt},
      {"SMALLINT", Value::integer(-32768), Value::integer(-32768)},
      {"SMALLINT", Value::integer(40000), std::nullopt},
      {"INTEGER", Value::integer(INT32_MAX), Value::integer(INT32_MAX)},
      {"INTEGER", Value::integer(int64_t{INT32_MAX} + 1), std::nullopt},
      {"INTEGER", Value::integer(INT32_MIN), Value::integer(INT32_MIN)},
      {"UTINYINT", Value::integer(255), Value::integer(255)},
      {"UTINYINT", Value::integer(-1), std::nullopt},
      {"USMALLINT", Value::integer(65535), Value::integer(65535)},
      {"UINTEGER", Value::integer(4294967295), Value::integer(4294967295)},
      {"UINTEGER", Value::integer(4294967296), std::nullopt},
      {"UBIGINT", Value::integer(INT64_MAX), Value::integer(INT64_MAX)},
      {"UBIGINT", Value::integer(-1), std::nullopt},
      {"BIGINT", Value::integer(INT64_MIN), Value::integer(INT64_MIN)},
      {"FLOAT", Value::real(1.5), Value::real(1.5)},
      {"FLOAT", Value::real(0.1), Value::real(static_cast<double>(0.1f))},
      {"FLOAT", Value::real(1e39), std::nullopt},
      {"DOUBLE", Value::real(0.1), Value::real(0.1)},
      {"DOUBLE", Value::integer(3), Value::real(3)},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string table = "p" + std::to_string(n++);
    ASSERT_TRUE(rw_->execSimple("CREATE TABLE " + table + " (v " + c.type + ")"));
    const std::string insert = "INSERT INTO " + table + " (v) VALUES (?)";
    // Twice: the second run uses the statement kept from the first.
    for (int i = 0; i < 2; ++i) {
      const std::vector<Value> params{c.value};
      auto r = rw_->query(insert, params);
      EXPECT_EQ(r.has_value(), c.stored.has_value()) << c.type << " " << c.value.bytes() << ": " << rw_->errMsg();
    }
    const Rows stored = rows("SELECT v FROM " + table);
    if (!c.stored) {
      EXPECT_TRUE(stored.empty()) << c.type;
      continue;
    }
    ASSERT_EQ(stored.size(), 2u) << c.type;
    EXPECT_EQ(stored[0][0], *c.stored) << c.type;
  }
}

// Names and types that reach DDL come from outside: one text, one statement.
TEST_F(DuckdbStorage, TextWithSeveralStatementsIsRefused) {
  ASSERT_TRUE(rw_->execSimple("CREATE TABLE keep(a INTEGER)"));
  auto r = rw_->execSimple("CREATE TABLE other(a INTEGER); DROP TABLE keep");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::PrepareFailed);
  EXPECT_NE(rw_->errMsg().find("multiple statements"), std::string_view::npos) << rw_->errMsg();
  EXPECT_EQ(rows("SELECT COUNT(*) FROM keep")[0][0], Value::integer(0));
  EXPECT_FALSE(rw_->execSimple("SELECT * FROM other"));
  // A single statement ending in ";" is one statement.
  EXPECT_TRUE(rw_->execSimple("SELECT 1;"));
}

// A statement DuckDB could not prepare does not abort the transaction, so
// the commit goes ahead.
TEST_F(DuckdbStorage, PrepareFailureInsideTransactionStillCommits) {
  ASSERT_TRUE(rw_->execSimple("CREATE TABLE t(a INTEGER)"));
  auto outcome = rw_->transaction([](Storage& s) -> Result<void, Error> {
    EXPECT_FALSE(s.execSimple("SELECT * FROM no_such_table"));
    return s.execSimple("INSERT INTO t VALUES (1)");
  });
  ASSERT_TRUE(outcome) << rw_->errMsg();
  EXPECT_EQ(rows("SELECT COUNT(*) FROM t")[0][0], Value::integer(1));
}

TEST_F(DuckdbStorage, LongErrorTextIsCutAt511Bytes) {
  auto r = rw_->query("SELECT * FROM \"" + std::string(600, 'n') + "\"");
  ASSERT_FALSE(r);
  EXPECT_EQ(rw_->errMsg().size(), 511u);
  EXPECT_EQ(rw_->errMsg().rfind("Catalog Error", 0), 0u) << rw_->errMsg();
  const Value long_text = Value::text(std::string(700, 'z'));
  auto step = rw_->query("SELECT CAST(? AS INTEGER)", std::span<const Value>(&long_text, 1));
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), Error::StepFailed);
  EXPECT_EQ(rw_->errMsg().size(), 511u);
}

TEST_F(DuckdbStorage, SharedHandleClosesWithoutTheDatabase) {
  ASSERT_TRUE(rw_->execSimple("CREATE TABLE t(a INTEGER)"));
  ASSERT_TRUE(pair_.ro->execSimple("INSERT INTO t VALUES (7)"));
  pair_.ro.reset();
  EXPECT_EQ(rows("SELECT a FROM t")[0][0], Value::integer(7));
  pair_.rw.reset();
  // Closing the owner released the file: it opens again with the data.
  auto again = Storage::openDuckdb(pair_.dir.file("replica.duckdb").c_str());
  ASSERT_TRUE(again);
  auto r = (*again)->query("SELECT a FROM t");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0][0], Value::integer(7));
}

TEST_F(DuckdbStorage, AppenderWritesInTheCallersTransaction) {
  ASSERT_TRUE(rw_->execSimple("CREATE TABLE t(i BIGINT, r DOUBLE, s VARCHAR, b BLOB, f BOOLEAN)"));
  EXPECT_TRUE(rw_->dkAppend("t", {}));
  const std::vector<Row> batch = {
      {Value::integer(1), Value::real(1.5), Value::text("one"), Value::blob(std::string("\0\1", 2)),
       Value::boolean(true)},
      {Value::integer(2), Value::null(), Value::null(), Value::null(), Value::boolean(false)},
  };
  auto undone = rw_->transaction([&](Storage& s) -> Result<void, Error> {
    if (auto r = s.dkAppend("t", batch); !r) return r;
    return unexpected(Error::ExecFailed);
  });
  EXPECT_FALSE(undone);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM t")[0][0], Value::integer(0));

  ASSERT_TRUE(rw_->transaction([&](Storage& s) { return s.dkAppend("t", batch); }));
  Rows got = rows("SELECT * FROM t ORDER BY i");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], batch[0]);
  EXPECT_EQ(got[1], batch[1]);

  auto missing = rw_->dkAppend("no_such_table", batch);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error::ExecFailed);
  auto short_row = rw_->dkAppend("t", std::vector<Row>{{Value::integer(3)}});
  ASSERT_FALSE(short_row);
  EXPECT_EQ(short_row.error(), Error::StepFailed);
  EXPECT_FALSE(rw_->errMsg().empty());
  auto wrong_engine = pair_.dir.file("x.db");
  auto sqlite = Storage::open(wrong_engine.c_str());
  ASSERT_TRUE(sqlite);
  EXPECT_EQ((*sqlite)->dkAppend("t", batch).error(), Error::ExecFailed);
}

// DuckDB keeps its transaction going after a failed append, with the rows
// appended before the failure in it: the transaction must fail, not commit
// part of the batch.
TEST_F(DuckdbStorage, FailedAppendFailsItsTransaction) {
  ASSERT_TRUE(rw_->execSimple("CREATE TABLE t(i BIGINT, s VARCHAR)"));
  const std::vector<Row> batch = {{Value::integer(1), Value::text("one")},
                                  {Value::text("not a number"), Value::text("two")}};
  auto outcome = rw_->transaction([&](Storage& s) -> Result<void, Error> {
    EXPECT_FALSE(s.dkAppend("t", batch));
    return s.execSimple("INSERT INTO t VALUES (3, 'three')");
  });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), Error::StepFailed);
  EXPECT_FALSE(rw_->commitErr().empty());
  EXPECT_EQ(rows("SELECT COUNT(*) FROM t")[0][0], Value::integer(0));
  ASSERT_TRUE(rw_->transaction([&](Storage& s) { return s.dkAppend("t", std::vector<Row>{batch[0]}); }));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM t")[0][0], Value::integer(1));
}

// A DuckDB database on a disk of its own, when the test may mount one.
struct DiskDatabase {
  explicit DiskDatabase(size_t bytes) : disk(dir.file("disk"), bytes) {
    if (disk.mounted()) rw = EnginePair::take(Storage::openDuckdb(disk.file("replica.duckdb").c_str()));
  }
  qv::testing::TempDir dir{"qvduckdisk"};
  qv::testing::SmallDisk disk;
  std::unique_ptr<Storage> rw;
};

// A commit the full disk refuses is a failure of the database, whichever way
// it goes to disk: through DuckDB's log, which reports it as a transaction
// error ("Failed to commit: Could not write file ...: No space left on
// device"), neither typed nor named as I/O; or, on a nearly full disk, as a
// checkpoint, whose failure invalidates the database until it is reopened.
// The failure kept is the commit's rather than the ROLLBACK's after it, which
// finds no transaction left; a statement of its own fails the same way; once
// there is room the same work commits.
TEST(DuckdbDisk, ACommitTheFullDiskRefusesIsAFailureOfTheDatabase) {
  struct Case {
    const char* way;
    uint64_t low_room;  // below it commits checkpoint
    const char* failure;
  };
  for (const Case& c : {Case{"log", 0, "Failed to commit: Could not write file"},
                        Case{"checkpoint", kDuckdbLowRoom, "Failed to create checkpoint"}}) {
    SCOPED_TRACE(c.way);
    DiskDatabase db(8 << 20);
    if (!db.disk.mounted()) GTEST_SKIP() << "a disk of its own to fill needs root (a tmpfs mount)";
    ASSERT_TRUE(db.rw);
    Storage& s = *db.rw;
    qv::testing::SmallDisk& disk = db.disk;
    s.setLowRoomForTest(c.low_room);
    ASSERT_TRUE(s.execSimple("CREATE TABLE t(id BIGINT PRIMARY KEY, v TEXT)"));
    ASSERT_TRUE(s.execSimple("INSERT INTO t VALUES (1, 'old')"));
    const std::vector<Value> big = {Value::text(std::string(600 * 1024, 'b'))};
    auto batch = [&](Storage& on) -> Result<void, Error> {
      if (auto r = on.query("INSERT INTO t VALUES (2, ?)", big); !r) return unexpected(r.error());
      if (auto r = on.execSimple("UPDATE t SET v = 'new' WHERE id = 1"); !r) return r;
      return on.execSimple("INSERT INTO t VALUES (3, 'c')");
    };
    ASSERT_TRUE(disk.fill(64 * 1024));

    ASSERT_FALSE(s.transaction(batch));
    EXPECT_TRUE(s.storageFailed()) << s.failureText();
    EXPECT_FALSE(s.outOfMemory());
    EXPECT_NE(s.commitErr().find(c.failure), std::string_view::npos) << s.commitErr();
    for (std::string_view text : {s.failureText(), s.errMsg(), s.commitErr()}) {
      EXPECT_NE(text.find("No space left on device"), std::string_view::npos) << text;
    }
    EXPECT_FALSE(s.query("INSERT INTO t VALUES (2, ?)", big));
    EXPECT_TRUE(s.storageFailed()) << s.failureText();
    EXPECT_NE(s.failureText().find("No space left on device"), std::string_view::npos) << s.failureText();

    disk.free();
    ASSERT_TRUE(s.transaction(batch)) << s.failureText();
    auto stored = s.query("SELECT id, length(v) FROM t ORDER BY id");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, (Rows{{Value::integer(1), Value::integer(3)},
                             {Value::integer(2), Value::integer(600 * 1024)},
                             {Value::integer(3), Value::integer(1)}}));
  }
}

// DuckDB 1.5.6 ends the process when it cannot flush the log of a commit
// that deleted a key and wrote it again (as every UPDATE of an indexed column
// does) because the disk just filled: taking the commit back re-adds the old
// key beside the new one. On a nearly full disk commits checkpoint instead:
// each of these lands or fails as a failure of the database, and every one
// lands once the disk is freed. The small ones fit in the log's buffer until
// its flush, where the fault lies; the large ones fill the disk.
TEST(DuckdbDisk, KeysWrittenAgainWhileTheDiskIsFullLandOnceItIsFreed) {
  // Enough room for commits to go through the log until the disk is filled.
  DiskDatabase db(kDuckdbLowRoom + (16 << 20));
  if (!db.disk.mounted()) GTEST_SKIP() << "a disk of its own to fill needs root (a tmpfs mount)";
  ASSERT_TRUE(db.rw);
  Storage& s = *db.rw;
  qv::testing::SmallDisk& disk = db.disk;
  ASSERT_TRUE(s.execSimple("CREATE TABLE t(id BIGINT PRIMARY KEY, v TEXT, c BIGINT)"));
  ASSERT_TRUE(s.execSimple("CREATE INDEX t_c ON t(c)"));
  constexpr int kKeys = 8;
  std::map<int64_t, Row> model;
  for (int64_t id = 1; id <= kKeys; ++id) {
    model[id] = {Value::integer(id), Value::text("old"), Value::integer(0)};
    ASSERT_TRUE(s.query("INSERT INTO t VALUES (?, ?, ?)", model[id]));
  }
  using Statements = std::vector<std::string>;
  struct Rewrite {
    const char* how;
    Statements (*sql)(const std::string& key);
  };
  const Rewrite rewrites[] = {
      {"delete and insert again",
       [](const std::string& key) -> Statements {
         return {"DELETE FROM t WHERE id = " + key, "INSERT INTO t VALUES (" + key + ", ?, ?)"};
       }},
      {"update of an indexed column",
       [](const std::string& key) -> Statements { return {"UPDATE t SET v = ?, c = ? WHERE id = " + key}; }},
      {"upsert over an indexed column",
       [](const std::string& key) -> Statements {
         return {"INSERT INTO t VALUES (" + key +
                 ", ?, ?) ON CONFLICT (id) DO UPDATE SET v = excluded.v, c = "
                 "excluded.c"};
       }},
  };
  struct Write {
    int64_t id;
    Statements sql;
    std::vector<Value> values;
  };
  auto commit = [&](const Write& w) {
    return s.transaction([&](Storage& on) -> Result<void, Error> {
      for (const std::string& sql : w.sql) {
        auto r = on.query(sql, sql.find('?') != std::string::npos ? w.values : std::vector<Value>{});
        if (!r) return unexpected(r.error());
      }
      return {};
    });
  };
  ASSERT_TRUE(disk.fill());

  std::vector<Write> failed;
  int64_t round = 0;
  for (size_t size : {size_t{1000}, size_t{200} << 10}) {
    for (const Rewrite& rewrite : rewrites) {
      SCOPED_TRACE(rewrite.how);
      ++round;
      for (int64_t id = 1; id <= kKeys; ++id) {
        Write w{id,
                rewrite.sql(std::to_string(id)),
                {Value::text(std::string(size, static_cast<char>('a' + round))), Value::integer(round)}};
        if (commit(w)) {
          model[id] = {Value::integer(id), w.values[0], w.values[1]};
          continue;
        }
        EXPECT_TRUE(s.storageFailed()) << s.failureText();
        EXPECT_NE(s.failureText().find("No space left on device"), std::string_view::npos) << s.failureText();
        failed.push_back(std::move(w));
      }
    }
  }
  EXPECT_FALSE(failed.empty()) << "the disk refused nothing";

  disk.free();
  for (const Write& w : failed) {
    ASSERT_TRUE(commit(w)) << s.failureText();
    model[w.id] = {Value::integer(w.id), w.values[0], w.values[1]};
  }
  Rows want;
  for (auto& [id, row] : model) want.push_back(row);
  EXPECT_EQ(s.query("SELECT id, v, c FROM t ORDER BY id").value_or(Rows{}), want);
}

// A checkpoint the full disk refuses invalidates the DuckDB database: every
// statement on it would fail until it is opened again. The next statement on
// either handle reopens it, and its shared handle with it; the rows committed
// before are there, and the refused work lands once there is room.
TEST(DuckdbDisk, AnInvalidatedDatabaseIsReopenedWithItsSharedHandle) {
  DiskDatabase db(8 << 20);
  if (!db.disk.mounted()) GTEST_SKIP() << "a disk of its own to fill needs root (a tmpfs mount)";
  ASSERT_TRUE(db.rw);
  Storage& rw = *db.rw;
  qv::testing::SmallDisk& disk = db.disk;
  auto shared = Storage::openDuckdbShared(rw);
  ASSERT_TRUE(shared);
  Storage& ro = **shared;
  ASSERT_TRUE(rw.execSimple("CREATE TABLE t(id BIGINT PRIMARY KEY, v TEXT)"));
  ASSERT_TRUE(rw.execSimple("INSERT INTO t VALUES (1, 'old')"));
  const std::vector<Value> big = {Value::text(std::string(600 * 1024, 'b'))};
  auto insertBig = [&](Storage& on) -> Result<void, Error> {
    if (auto r = on.query("INSERT INTO t VALUES (2, ?)", big); !r) return unexpected(r.error());
    return {};
  };
  ASSERT_TRUE(disk.fill());

  ASSERT_FALSE(rw.transaction(insertBig));
  EXPECT_TRUE(rw.storageFailed());
  EXPECT_NE(rw.failureText().find("FATAL Error: Failed to create checkpoint"), std::string_view::npos)
      << rw.failureText();
  const Rows before = {{Value::integer(1), Value::text("old")}};
  EXPECT_EQ(ro.query("SELECT id, v FROM t ORDER BY id").value_or(Rows{}), before) << ro.errMsg();
  EXPECT_EQ(rw.query("SELECT id, v FROM t ORDER BY id").value_or(Rows{}), before) << rw.errMsg();

  disk.free();
  ASSERT_TRUE(rw.transaction(insertBig)) << rw.failureText();
  EXPECT_EQ(ro.query("SELECT id, length(v) FROM t ORDER BY id").value_or(Rows{}),
            (Rows{{Value::integer(1), Value::integer(3)}, {Value::integer(2), Value::integer(600 * 1024)}}))
      << ro.errMsg();
}

// A commit whose log is written but whose automatic checkpoint after it
// fails stands: DuckDB says so ("Transaction COMMIT succeeded and is durable,
// but the autocheckpoint failed") as a fatal error, and the caller must hear
// success, or it would do the same work again. The database is reopened; the
// row is there on both handles and after the next open, and later work
// lands. Two ways to fail the checkpoint: DuckDB's own switch, and a disk
// with room for the log but not for the checkpoint's blocks.
TEST(DuckdbDisk, ACommitWhoseCheckpointFailsAfterItStands) {
  struct Case {
    const char* way;
    bool full_disk;
  };
  for (const Case& c : {Case{"checkpoint aborted", false}, Case{"full disk", true}}) {
    SCOPED_TRACE(c.way);
    DiskDatabase db(8 << 20);
    if (c.full_disk && !db.disk.mounted()) {
      std::fprintf(stderr, "%s: skipped, a disk of its own to fill needs root (a tmpfs mount)\n", c.way);
      continue;
    }
    const std::string path = c.full_disk ? db.disk.file("replica.duckdb") : db.dir.file("replica.duckdb");
    if (!c.full_disk) db.rw = EnginePair::take(Storage::openDuckdb(path.c_str()));
    ASSERT_TRUE(db.rw);
    Storage& rw = *db.rw;
    auto shared = Storage::openDuckdbShared(rw);
    ASSERT_TRUE(shared);
    rw.setLowRoomForTest(0);  // commits go through the log
    ASSERT_TRUE(rw.execSimple("CREATE TABLE t(id BIGINT PRIMARY KEY, v TEXT)"));
    ASSERT_TRUE(rw.execSimple("INSERT INTO t VALUES (1, 'one')"));
    ASSERT_TRUE(rw.execSimple("CHECKPOINT"));
    // Every commit writes its log, then checkpoints.
    ASSERT_TRUE(rw.execSimple("SET checkpoint_threshold = '0b'"));
    ASSERT_TRUE(rw.execSimple("SET auto_checkpoint_skip_wal_threshold = 1000000000"));
    if (c.full_disk) {
      ASSERT_TRUE(db.disk.fill(64 * 1024));
    } else {
      ASSERT_TRUE(rw.execSimple("SET debug_checkpoint_abort = 'before_header'"));
    }

    auto committed = rw.transaction([](Storage& on) { return on.execSimple("INSERT INTO t VALUES (2, 'two')"); });
    EXPECT_TRUE(committed) << rw.commitErr();
    EXPECT_FALSE(rw.storageFailed()) << rw.failureText();
    const Rows both = {{Value::integer(1), Value::text("one")}, {Value::integer(2), Value::text("two")}};
    EXPECT_EQ((*shared)->query("SELECT id, v FROM t ORDER BY id").value_or(Rows{}), both) << (*shared)->errMsg();
    EXPECT_EQ(rw.query("SELECT id, v FROM t ORDER BY id").value_or(Rows{}), both) << rw.errMsg();

    db.disk.free();
    ASSERT_TRUE(rw.transaction([](Storage& on) { return on.execSimple("INSERT INTO t VALUES (3, 'three')"); }))
        << rw.failureText();
    shared->reset();
    db.rw.reset();
    auto again = Storage::openDuckdb(path.c_str());
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->query("SELECT id FROM t ORDER BY id").value_or(Rows{}),
              (Rows{{Value::integer(1)}, {Value::integer(2)}, {Value::integer(3)}}));
  }
}

// DuckDB takes back a commit that found too little memory to pin its rows'
// blocks but keeps the transaction's keys in its primary-key index, which then
// refuses them as duplicates; a checkpoint, as when the database is closed,
// writes them to the file. The database is reopened from its log instead, so
// the keys are free again, now and after the next open.
TEST_F(DuckdbStorage, KeysOfACommitThatFailedAreFreeAgain) {
  ASSERT_TRUE(rw_->execSimple("CREATE TABLE t(id BIGINT PRIMARY KEY, v TEXT)"));
  ASSERT_TRUE(rw_->execSimple("INSERT INTO t VALUES (1, 'kept')"));
  auto failed = rw_->transaction([](Storage& on) -> Result<void, Error> {
    for (int64_t id = 10; id < 14; ++id) {
      const std::vector<Value> row = {Value::integer(id), Value::text(std::string(600 << 10, 'c'))};
      if (auto r = on.query("INSERT INTO t VALUES (?, ?)", row); !r) return unexpected(r.error());
    }
    return on.execSimple("SET memory_limit = '2MB'");
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(rw_->outOfMemory()) << rw_->failureText();
  ASSERT_TRUE(rw_->execSimple("SET memory_limit = '1GB'"));
  ASSERT_TRUE(rw_->execSimple("INSERT INTO t VALUES (10, 'again'), (11, 'again')")) << rw_->errMsg();
  pair_.ro.reset();
  pair_.rw.reset();
  auto again = Storage::openDuckdb(pair_.dir.file("replica.duckdb").c_str());
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->execSimple("INSERT INTO t VALUES (12, 'again')")) << (*again)->errMsg();
  EXPECT_EQ((*again)->query("SELECT id, v FROM t ORDER BY id").value_or(Rows{}),
            (Rows{{Value::integer(1), Value::text("kept")},
                  {Value::integer(10), Value::text("again")},
                  {Value::integer(11), Value::text("again")},
                  {Value::integer(12), Value::text("again")}}));
}

TEST_F(DuckdbStorage, CacheStatsAreZero) {
  CacheStats stats = rw_->cacheStats();
  EXPECT_EQ(stats.hit + stats.miss + stats.write, 0);
}

struct TypeCase {
  const char* select;
  Value expected;
};

TEST_F(DuckdbStorage, EveryColumnTypeReadsAsItsValue) {
  ASSERT_TRUE(rw_->execSimple("CREATE TYPE mood AS ENUM ('sad', 'happy')"));
  const std::string ts = "2024-03-01 12:00:00.000000+00";
  const std::vector<TypeCase> cases = {
      {"SELECT true", Value::boolean(true)},
      {"SELECT (-5)::TINYINT", Value::integer(-5)},
      {"SELECT (-300)::SMALLINT", Value::integer(-300)},
      {"SELECT (-70000)::INTEGER", Value::integer(-70000)},
      {"SELECT (-9223372036854775807 - 1)::BIGINT", Value::integer(INT64_MIN)},
      {"SELECT 200::UTINYINT", Value::integer(200)},
      {"SELECT 65000::USMALLINT", Value::integer(65000)},
      {"SELECT 4000000000::UINTEGER", Value::integer(4000000000)},
      {"SELECT 9223372036854775807::UBIGINT", Value::integer(INT64_MAX)},
      {"SELECT 9223372036854775808::UBIGINT", Value::text("9223372036854775808")},
      {"SELECT 1.5::FLOAT", Value::real(1.5)},
      {"SELECT 2.25::DOUBLE", Value::real(2.25)},
      {"SELECT TIMESTAMP '2024-03-01 12:00:00'", Value::text(ts)},
      {"SELECT TIMESTAMPTZ '2024-03-01 12:00:00+00'", Value::text(ts)},
      {"SELECT '2024-03-01 12:00:00'::TIMESTAMP_S", Value::text(ts)},
      {"SELECT '2024-03-01 12:00:00'::TIMESTAMP_MS", Value::text(ts)},
      {"SELECT '2024-03-01 12:00:00.000000999'::TIMESTAMP_NS", Value::text(ts)},
      {"SELECT TIMESTAMP '1969-12-31 23:59:59.25'", Value::text("1969-12-31 23:59:59.250000+00")},
      {"SELECT DATE '2024-03-01'", Value::text("2024-03-01")},
      {"SELECT TIME '01:02:03.5'", Value::text("01:02:03.500000")},
      {"SELECT INTERVAL '1 month 2 days 3 seconds'", Value::text("1 mons 2 days 3000000 us")},
      {"SELECT (-170141183460469231731687303715884105727)::HUGEINT - 1",
       Value::text("-170141183460469231731687303715884105728")},
      {"SELECT 340282366920938463463374607431768211455::UHUGEINT",
       Value::text("340282366920938463463374607431768211455")},
      {"SELECT 'h\xc3\xa9'::VARCHAR", Value::text("h\xc3\xa9")},
      {"SELECT '\\xAB\\x00'::BLOB", Value::blob(std::string("\xab\0", 2))},
      {"SELECT 1.50::DECIMAL(4,2)", Value::text("1.50")},
      {"SELECT 0.005::DECIMAL(5,3)", Value::text("0.005")},
      {"SELECT (-1.5)::DECIMAL(9,1)", Value::text("-1.5")},
      {"SELECT 0::DECIMAL(18,2)", Value::text("0.00")},
      {"SELECT (-12345678901234567890.1234567890)::DECIMAL(38,10)", Value::text("-12345678901234567890.1234567890")},
      {"SELECT 'happy'::mood", Value::text("happy")},
      {"SELECT '123e4567-e89b-12d3-a456-426614174000'::UUID", Value::text("123e4567-e89b-12d3-a456-426614174000")},
      {"SELECT 'ffffffff-0000-0000-0000-000000000001'::UUID", Value::text("ffffffff-0000-0000-0000-000000000001")},
      {"SELECT '101'::BIT", Value::text("101")},
      {"SELECT '0000000011'::BIT", Value::text("0000000011")},
      {"SELECT [1, NULL, 3]", Value::text("[1,null,3]")},
      {"SELECT ['a\"b', 'c' || chr(10) || chr(1) || '\\']", Value::text("[\"a\\\"b\",\"c\\n\\u0001\\\\\"]")},
      {"SELECT [[1, 2], [3]]", Value::text("[\"[1,2]\",\"[3]\"]")},
      {"SELECT [1.5, 0.1]::DOUBLE[]", Value::text("[1.5,0.1]")},
      {"SELECT ['\\x01\\xFF'::BLOB]", Value::text("[\"\\\\x01ff\"]")},
      {"SELECT [true, false]", Value::text("[true,false]")},
      {"SELECT {'a': 1, 'b': 'x'}", Value::text("{\"a\":1,\"b\":\"x\"}")},
      {"SELECT {'a': NULL::INTEGER, 'd': DATE '2024-03-01'}", Value::text("{\"a\":null,\"d\":\"2024-03-01\"}")},
      {"SELECT [1, 2, 3]::INTEGER[3]", Value::text("[1,2,3]")},
      {"SELECT []::INTEGER[]", Value::text("[]")},
      {"SELECT MAP {'k': 1}", Value::text("")},
      {"SELECT union_value(n := 1)", Value::text("")},
      {"SELECT TIMETZ '01:02:03+00'", Value::text("")},
      {"SELECT NULL::INTEGER", Value::null()},
      {"SELECT NULL::VARCHAR[]", Value::null()},
      {"SELECT NULL::UUID", Value::null()},
  };
  for (const TypeCase& c : cases) {
    auto r = rw_->query(c.select);
    ASSERT_TRUE(r) << c.select << ": " << rw_->errMsg();
    ASSERT_EQ(r->size(), 1u) << c.select;
    EXPECT_EQ((*r)[0][0], c.expected) << c.select << " read as tag " << static_cast<int>((*r)[0][0].tag()) << " "
                                      << (*r)[0][0].bytes();
  }
}

TEST(DuckdbText, DecimalAndJsonForms) {
  using duckdb_read::decimalText;
  EXPECT_EQ(decimalText(12345, 2), "123.45");
  EXPECT_EQ(decimalText(5, 3), "0.005");
  EXPECT_EQ(decimalText(-15, 1), "-1.5");
  EXPECT_EQ(decimalText(0, 2), "0.00");
  EXPECT_EQ(decimalText(-7, 0), "-7");
  std::string out;
  duckdb_read::jsonString(out, std::string("\t\r\x1f\x80", 4));
  EXPECT_EQ(out, "\"\\t\\r\\u001f\x80\"");
}

}  // namespace
}  // namespace qv::storage

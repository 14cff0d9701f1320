// The SQLite engine on real database files.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "storage/storage.h"
#include "support/temp_dir.h"
#include "support/unwritable.h"

namespace qv::storage {
namespace {

// Each test works on its own database file in a temp folder, through rw_, the read-write handle
// that SetUp opens. Tests that need another view of the file, such as a read-only handle or a
// rival lock holder, open a second handle on path_. Statements go in through execSimple, query or
// transaction. A failure is read from the returned error and from texts such as errMsg, commitErr
// or failureText, and scalar() then reads the stored state back to show what was kept or rolled
// back.
class SqliteStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Storage::open(path_.c_str());
    ASSERT_TRUE(opened);
    rw_ = std::move(*opened);
  }
  Value scalar(Storage& s, const std::string& sql) {
    auto r = s.query(sql);
    EXPECT_TRUE(r) << sql << ": " << s.errMsg();
    // A failure, no row or more than one row gives null, so a comparison with an expected number
    // fails instead of indexing past the end.
    return r && r->size() == 1 && !(*r)[0].empty() ? (*r)[0][0] : Value::null();
  }
  qv::testing::TempDir dir_{"qvsqlite"};
  // The order of these members matters: path_ is built from dir_, and destruction runs backwards,
  // so rw_ is gone before dir_ is.
  std::string path_ = dir_.file("replica.db");
  std::unique_ptr<Storage> rw_;
};

TEST_F(SqliteStorage, ReadWriteHandleRunsItsPragmas) {
  EXPECT_TRUE(scalar(*rw_, "PRAGMA journal_mode").eqlText("wal"));
  // SQLite cannot change the page size of a database in WAL mode, so this value shows that it was
  // set before the switch to WAL.
  EXPECT_EQ(scalar(*rw_, "PRAGMA page_size"), Value::integer(16384));
  EXPECT_EQ(scalar(*rw_, "PRAGMA synchronous"), Value::integer(1));
  EXPECT_EQ(scalar(*rw_, "PRAGMA wal_autocheckpoint"), Value::integer(10000));
  // Unlike WAL mode and page size, this setting belongs to the connection and not to the file, so
  // each read-write open has to make it again.
  EXPECT_EQ(scalar(*rw_, "PRAGMA foreign_keys"), Value::integer(1));
  EXPECT_EQ(rw_->engine(), Engine::sqlite);
}

TEST_F(SqliteStorage, ReadOnlyHandleReadsButRefusesWrites) {
  ASSERT_TRUE(rw_->execSimple("CREATE TABLE t(id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(rw_->execSimple("INSERT INTO t VALUES (1)"));
  auto ro = Storage::openReadOnly(path_.c_str());
  ASSERT_TRUE(ro);
  EXPECT_EQ(scalar(**ro, "SELECT COUNT(*) FROM t"), Value::integer(1));
  EXPECT_EQ(scalar(**ro, "PRAGMA foreign_keys"), Value::integer(0));  // nothing run on it
  auto write = (*ro)->execSimple("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), Error::StepFailed);
  EXPECT_NE((*ro)->errMsg().find("readonly"), std::string_view::npos) << (*ro)->errMsg();
}

TEST_F(SqliteStorage, OpenFailures) {
  auto rw = Storage::open(dir_.file("no/such/folder/x.db").c_str());
  ASSERT_FALSE(rw);
  EXPECT_EQ(rw.error(), Error::OpenFailed);
  EXPECT_EQ(lastEngineFailure(),
            "the replica database " + dir_.file("no/such/folder/x.db") + ": unable to open database file");
  // A read-write open creates a missing file, though not its folders; a read-only open must not
  // create even the file.
  auto ro = Storage::openReadOnly(dir_.file("missing.db").c_str());
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error(), Error::OpenFailed);
}

TEST_F(SqliteStorage, EmptyOrCommentOnlyTextIsPrepareFailed) {
  const size_t cached = rw_->cachedStatementsForTest();
  // SQLite prepares such a text without an error but yields no statement, so the engine has to
  // detect the case itself and must leave nothing in its cache.
  for (const char* sql : {"", "  ", "-- nothing"}) {
    auto r = rw_->query(sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error(), Error::PrepareFailed) << sql;
  }
  EXPECT_EQ(rw_->cachedStatementsForTest(), cached);
}

TEST_F(SqliteStorage, EmptyBlobAndTextAreNotNull) {
  // SQLite's column call returns a null pointer for a zero-length blob, so the column type, not
  // the pointer, has to decide what is NULL.
  auto r = rw_->query("SELECT x'', '', NULL");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0][0], Value::blob(""));
  EXPECT_EQ((*r)[0][1], Value::text(""));
  EXPECT_EQ((*r)[0][2], Value::null());
}

TEST_F(SqliteStorage, FailedCommitKeepsEngineTextAndRollsBack) {
  ASSERT_TRUE(rw_->execSimple("CREATE TABLE p(id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(rw_->execSimple(
      "CREATE TABLE c(id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
  // No parent 42 exists, but the check is deferred: the INSERT succeeds and COMMIT fails. SQLite
  // then keeps the transaction open, so it needs an explicit rollback. Otherwise this handle would
  // still see the row, and the next transaction could not begin.
  auto outcome = rw_->transaction([](Storage& s) { return s.execSimple("INSERT INTO c VALUES (1, 42)"); });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), Error::StepFailed);
  EXPECT_EQ(rw_->commitErr(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(scalar(*rw_, "SELECT COUNT(*) FROM c"), Value::integer(0));
  EXPECT_TRUE(rw_->transaction([](Storage& s) { return s.execSimple("INSERT INTO p VALUES (42)"); }));
}

// A full database makes SQLite roll the whole transaction back. The body's
// later statements (a batch apply stores its stream position last) must not
// then run one by one outside it, and the COMMIT must not be tried.
TEST_F(SqliteStorage, TransactionRolledBackByAFullDatabaseRunsNothingMore) {
  ASSERT_TRUE(rw_->execSimple("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)"));
  ASSERT_TRUE(rw_->execSimple("CREATE TABLE pos(stream TEXT PRIMARY KEY, seq INTEGER)"));
  const int64_t pages = scalar(*rw_, "PRAGMA page_count").asInt();
  // Two more pages of 16384 bytes leave room for the one-byte blob, but not for the 1 MiB one,
  // which needs about 64 pages.
  ASSERT_TRUE(rw_->execSimple("PRAGMA max_page_count = " + std::to_string(pages + 2)));
  auto outcome = rw_->transaction([](Storage& s) -> Result<void, Error> {
    if (auto r = s.query("INSERT INTO t VALUES (?, ?)", std::vector<Value>{Value::integer(1), Value::blob("x")}); !r) {
      return unexpected(r.error());
    }
    const std::vector<Value> big = {Value::integer(2), Value::blob(std::string(1 << 20, 'b'))};
    auto full = s.query("INSERT INTO t VALUES (?, ?)", big);
    EXPECT_FALSE(full);
    // Run outside the lost transaction, this would commit on its own and record position 42 for
    // rows that were never stored.
    EXPECT_FALSE(s.execSimple("INSERT INTO pos VALUES ('CDC_X', 42)"));
    // The body reports success although a statement failed, so the failure below has to come from
    // transaction() itself.
    return {};
  });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), Error::StepFailed);
  EXPECT_EQ(rw_->commitErr(), "database or disk is full");
  // The refused insert into pos has not replaced the text of the first failure.
  EXPECT_EQ(rw_->errMsg(), "database or disk is full");
  EXPECT_EQ(scalar(*rw_, "SELECT COUNT(*) FROM pos"), Value::integer(0));
  EXPECT_EQ(scalar(*rw_, "SELECT COUNT(*) FROM t"), Value::integer(0));
  EXPECT_TRUE(rw_->transaction([](Storage& s) { return s.execSimple("INSERT INTO pos VALUES ('CDC_X', 1)"); }));
  EXPECT_EQ(scalar(*rw_, "SELECT seq FROM pos"), Value::integer(1));
}

// Hosts and tools open the replica too: a write lock they hold for a moment
// is waited for. One held past the wait (shortened here) fails the write as a
// failure of the database, not of the statement.
TEST_F(SqliteStorage, ALockHeldElsewhereIsWaitedForAWhile) {
  ASSERT_TRUE(rw_->execSimple("CREATE TABLE t(id INTEGER PRIMARY KEY)"));
  auto other = Storage::open(path_.c_str());
  ASSERT_TRUE(other);
  Storage& holder = **other;
  auto insert = [this](int id) {
    return rw_->transaction(
        [id](Storage& s) { return s.execSimple("INSERT INTO t VALUES (" + std::to_string(id) + ")"); });
  };

  // EXCLUSIVE takes the write lock at once; a plain BEGIN would take none before its first write.
  ASSERT_TRUE(holder.execSimple("BEGIN EXCLUSIVE"));
  // Until the join, only this thread uses holder. The insert below meanwhile waits for its COMMIT,
  // for up to about 300 ms.
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(holder.execSimple("COMMIT"));
  });
  auto waited = insert(1);
  release.join();
  EXPECT_TRUE(waited) << rw_->failureText();

  ASSERT_TRUE(rw_->execSimple("PRAGMA busy_timeout = 50"));
  ASSERT_TRUE(holder.execSimple("BEGIN EXCLUSIVE"));
  // The COMMIT that frees the lock comes later on this same thread, so the insert must run into
  // its 50 ms limit.
  auto blocked = insert(2);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), Error::StepFailed);
  EXPECT_TRUE(rw_->storageFailed());
  EXPECT_EQ(rw_->failureText(), "database is locked");
  ASSERT_TRUE(holder.execSimple("COMMIT"));
  // The blocked attempt stored nothing, so id 2 is still free. The success also clears the storage
  // failure.
  EXPECT_TRUE(insert(2));
  EXPECT_FALSE(rw_->storageFailed());
  EXPECT_EQ(scalar(*rw_, "SELECT COUNT(*) FROM t"), Value::integer(2));
}

// SQLite opens a file it may not write for reading, without an error: the
// read-write open refuses it instead, and says why.
TEST_F(SqliteStorage, AFileThatCannotBeWrittenIsNotOpenedForWriting) {
  const std::string path = dir_.file("locked-down.db");
  // This handle lives only for the statement: it creates the file and leaves no open connection
  // behind.
  ASSERT_TRUE(Storage::open(path.c_str()));
  qv::testing::UnwritableFile unwritable(path);
  if (!unwritable.made()) GTEST_SKIP() << "this file system keeps the file writable";
  clearLastEngineFailure();
  auto rw = Storage::open(path.c_str());
  ASSERT_FALSE(rw);
  EXPECT_EQ(rw.error(), Error::OpenFailed);
  EXPECT_EQ(lastEngineFailure(),
            "the replica database " + path + " cannot be written: SQLite could open it for reading only");
  EXPECT_TRUE(Storage::openReadOnly(path.c_str()));
}

TEST_F(SqliteStorage, CacheStatsReportSinceThePreviousCall) {
  ASSERT_TRUE(rw_->execSimple("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
  for (int i = 0; i < 50; ++i) {
    const std::vector<Value> params = {Value::integer(i), Value::text(std::string(1000, 'x'))};
    ASSERT_TRUE(rw_->query("INSERT INTO t VALUES (?, ?)", params));
  }
  ASSERT_TRUE(rw_->query("SELECT COUNT(*) FROM t"));
  CacheStats first = rw_->cacheStats();
  EXPECT_GT(first.hit + first.miss + first.write, 0);
  // Nothing runs between the two calls, and reading the counters resets them, so all three are
  // zero.
  CacheStats second = rw_->cacheStats();
  EXPECT_EQ(second.hit, 0);
  EXPECT_EQ(second.miss, 0);
  EXPECT_EQ(second.write, 0);
}

// Cutting the length to 32 bits would store a prefix of the value.
TEST_F(SqliteStorage, OverlongTextAndBlobAreRefused) {
  ASSERT_TRUE(rw_->execSimple("CREATE TABLE t(v)"));
  // 2^31 bytes is one more than a signed 32-bit length can hold. The spans below point at this one
  // Value, so no parameter list has to copy the 2 GiB.
  Value big = Value::text(std::string(size_t{1} << 31, 'x'));
  auto text = rw_->query("INSERT INTO t VALUES (?)", std::span<const Value>(&big, 1));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), Error::BindFailed);
  big = Value::blob(std::move(big.bytes()));
  auto blob = rw_->query("INSERT INTO t VALUES (?)", std::span<const Value>(&big, 1));
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error(), Error::BindFailed);
  EXPECT_EQ(scalar(*rw_, "SELECT COUNT(*) FROM t"), Value::integer(0));
  // The cached statement was reset and still works.
  const Value small = Value::text("ok");
  EXPECT_TRUE(rw_->query("INSERT INTO t VALUES (?)", std::span<const Value>(&small, 1)));
}

TEST_F(SqliteStorage, CloseIsFinal) {
  rw_->close();
  auto r = rw_->query("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::ExecFailed);
  // Closing a handle twice is allowed.
  rw_->close();
}

}  // namespace
}  // namespace qv::storage

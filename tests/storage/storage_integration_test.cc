// The behaviour every engine shares, run against real SQLite files, a real
// PostgreSQL cluster and the real libduckdb.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/engines_fixture.h"

namespace qv::storage {
namespace {

using testing::EnginePair;

class StorageEngines : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    pair_ = std::make_unique<EnginePair>(GetParam());
    ASSERT_TRUE(pair_->rw && pair_->ro);
    rw_ = pair_->rw.get();
    ro_ = pair_->ro.get();
  }
  Engine engine() const { return GetParam(); }
  const char* blobType() const { return engine() == Engine::postgres ? "BYTEA" : "BLOB"; }
  void exec(Storage& s, const std::string& sql) {
    auto r = s.execSimple(sql);
    ASSERT_TRUE(r) << sql << ": " << errorName(r.error()) << " " << s.errMsg();
  }
  Rows rows(Storage& s, const std::string& sql, std::vector<Value> params = {}) {
    auto r = s.query(sql, params);
    EXPECT_TRUE(r) << sql << ": " << errorName(r.error()) << " " << s.errMsg();
    return r ? std::move(*r) : Rows{};
  }
  int64_t count(Storage& s, const std::string& table) {
    Rows r = rows(s, "SELECT COUNT(*) FROM " + table);
    return r.size() == 1 ? r[0][0].asInt() : -1;
  }

  std::unique_ptr<EnginePair> pair_;
  Storage* rw_ = nullptr;
  Storage* ro_ = nullptr;
};

TEST_P(StorageEngines, QueriesWithParametersAndNamedColumns) {
  exec(*rw_, "CREATE TABLE items(id BIGINT PRIMARY KEY, name TEXT)");
  rows(*rw_, "INSERT INTO items(id, name) VALUES (?, ?)", {Value::integer(1), Value::text("one")});
  rows(*rw_, "INSERT INTO items(id, name) VALUES (?, ?)", {Value::integer(2), Value::text("two")});

  Rows got = rows(*rw_, "SELECT id, name FROM items WHERE id >= ? ORDER BY id", {Value::integer(1)});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1][0], Value::integer(2));
  EXPECT_TRUE(got[1][1].eqlText("two"));

  auto named = ro_->queryNamed("SELECT id, name AS label FROM items ORDER BY id", {});
  ASSERT_TRUE(named) << ro_->errMsg();
  EXPECT_EQ(named->names, (std::vector<std::string>{"id", "label"}));
  EXPECT_EQ(named->rows.size(), 2u);

  const Value none = Value::integer(99);
  auto empty = ro_->queryNamed("SELECT id, name FROM items WHERE id = ?", std::span<const Value>(&none, 1));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->names, (std::vector<std::string>{"id", "name"}));
  EXPECT_TRUE(empty->rows.empty());

  EXPECT_TRUE(rows(*rw_, "CREATE TABLE other(x INTEGER)").empty());
  auto broken = rw_->query("SELEKT nothing");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), Error::PrepareFailed);
  EXPECT_FALSE(rw_->errMsg().empty());
}

TEST_P(StorageEngines, TransactionCommitsOrRollsBack) {
  exec(*rw_, "CREATE TABLE t(id BIGINT PRIMARY KEY)");
  auto committed = rw_->transaction([](Storage& s) -> Result<void, Error> {
    const Value v = Value::integer(1);
    auto r = s.query("INSERT INTO t(id) VALUES (?)", std::span<const Value>(&v, 1));
    if (!r) return unexpected(r.error());
    return {};
  });
  ASSERT_TRUE(committed) << rw_->errMsg();
  EXPECT_EQ(count(*ro_, "t"), 1);

  auto rolled_back = rw_->transaction([](Storage& s) -> Result<void, Error> {
    const Value v = Value::integer(2);
    (void)s.query("INSERT INTO t(id) VALUES (?)", std::span<const Value>(&v, 1));
    return unexpected(Error::ExecFailed);
  });
  ASSERT_FALSE(rolled_back);
  EXPECT_EQ(rolled_back.error(), Error::ExecFailed);
  EXPECT_EQ(count(*ro_, "t"), 1);

  // The lock was released both times: a third transaction runs.
  EXPECT_TRUE(rw_->transaction([](Storage&) -> Result<void, Error> { return {}; }));
}

// An error type of the caller's own, as the sync client's bodies return.
struct CallerError {
  std::string name;
  CallerError() = default;
  CallerError(Error e) : name(errorName(e)) {}
  explicit CallerError(std::string n) : name(std::move(n)) {}
};

TEST_P(StorageEngines, BodyErrorOfTheCallersTypePassesOutUnchanged) {
  exec(*rw_, "CREATE TABLE t(id BIGINT PRIMARY KEY)");
  auto held = rw_->transaction([](Storage& s) -> Result<void, CallerError> {
    if (auto r = s.execSimple("INSERT INTO t(id) VALUES (1)"); !r) return unexpected(CallerError(r.error()));
    return unexpected(CallerError("SchemaBehind"));
  });
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().name, "SchemaBehind");
  EXPECT_EQ(count(*ro_, "t"), 0);

  auto done = rw_->transaction([](Storage& s) -> Result<void, CallerError> {
    if (auto r = s.execSimple("INSERT INTO t(id) VALUES (2)"); !r) return unexpected(CallerError(r.error()));
    return {};
  });
  ASSERT_TRUE(done) << done.error().name;
  EXPECT_EQ(count(*ro_, "t"), 1);

  // A failed BEGIN comes back in the caller's type; the body never runs.
  rw_->close();
  bool ran = false;
  auto closed = rw_->transaction([&ran](Storage&) -> Result<void, CallerError> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().name, "ExecFailed");
  EXPECT_FALSE(ran);
}

// A body that throws after writing: left open, the transaction would commit
// its writes with the next one (PostgreSQL) or refuse every later BEGIN.
TEST_P(StorageEngines, BodyThatThrowsIsRolledBack) {
  exec(*rw_, "CREATE TABLE t(id BIGINT PRIMARY KEY)");
  auto insertThenThrow = [](auto exception) {
    return [exception](Storage& s) -> Result<void, Error> {
      if (auto r = s.execSimple("INSERT INTO t(id) VALUES (1)"); !r) return r;
      throw exception;
    };
  };
  auto out_of_memory = rw_->transaction(insertThenThrow(std::bad_alloc()));
  ASSERT_FALSE(out_of_memory);
  EXPECT_EQ(out_of_memory.error(), Error::OutOfMemory);
  EXPECT_EQ(count(*ro_, "t"), 0);

  EXPECT_THROW((void)rw_->transaction(insertThenThrow(std::runtime_error("body failed"))), std::runtime_error);
  EXPECT_EQ(count(*ro_, "t"), 0);

  auto caller_type = rw_->transaction([](Storage& s) -> Result<void, CallerError> {
    if (auto r = s.execSimple("INSERT INTO t(id) VALUES (1)"); !r) return unexpected(CallerError(r.error()));
    throw std::bad_alloc();
  });
  ASSERT_FALSE(caller_type);
  EXPECT_EQ(caller_type.error().name, "OutOfMemory");

  auto next = rw_->transaction([](Storage& s) { return s.execSimple("INSERT INTO t(id) VALUES (2)"); });
  ASSERT_TRUE(next) << errorName(next.error()) << " " << rw_->errMsg();
  Rows ids = rows(*ro_, "SELECT id FROM t");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0][0], Value::integer(2));
}

// A body that carries on past a failed statement: PostgreSQL and DuckDB have
// aborted the transaction, so reporting the COMMIT as a success would lose
// the body's other writes silently.
TEST_P(StorageEngines, CommitAfterFailedStatementIsNeverReportedAsSuccess) {
  exec(*rw_, "CREATE TABLE t(id BIGINT PRIMARY KEY)");
  exec(*rw_, "INSERT INTO t(id) VALUES (1)");
  auto outcome = rw_->transaction([](Storage& s) -> Result<void, Error> {
    const Value two = Value::integer(2);
    const Value one = Value::integer(1);
    if (auto r = s.query("INSERT INTO t(id) VALUES (?)", std::span<const Value>(&two, 1)); !r)
      return unexpected(r.error());
    EXPECT_FALSE(s.query("INSERT INTO t(id) VALUES (?)", std::span<const Value>(&one, 1)));
    return {};
  });
  if (engine() == Engine::sqlite) {
    // SQLite undoes only the failed statement; the rest commits.
    ASSERT_TRUE(outcome);
    EXPECT_EQ(count(*ro_, "t"), 2);
    return;
  }
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), Error::StepFailed);
  std::string text(rw_->commitErr());
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(text.find("duplicate key"), std::string::npos) << text;
  EXPECT_EQ(count(*ro_, "t"), 1);
  // The handle is usable afterwards.
  EXPECT_TRUE(
      rw_->transaction([](Storage& s) -> Result<void, Error> { return s.execSimple("INSERT INTO t(id) VALUES (3)"); }));
  EXPECT_EQ(count(*ro_, "t"), 2);
}

TEST_P(StorageEngines, CatalogQueries) {
  exec(*rw_, "CREATE TABLE orders(a BIGINT, b TEXT, c DOUBLE PRECISION, PRIMARY KEY (b, a))");
  exec(*rw_, "CREATE INDEX orders_c ON orders(c)");
  auto columns = rw_->tableColumns("orders");
  ASSERT_TRUE(columns) << rw_->errMsg();
  EXPECT_EQ(*columns, (std::vector<std::string>{"a", "b", "c"}));
  auto pk = rw_->tablePkColumns("orders");
  ASSERT_TRUE(pk) << rw_->errMsg();
  EXPECT_EQ(*pk, (std::vector<std::string>{"b", "a"}));
  auto indexes = rw_->indexNames("orders");
  ASSERT_TRUE(indexes) << rw_->errMsg();
  EXPECT_EQ(*indexes, (std::vector<std::string>{"orders_c"}));

  auto ddl = rw_->tableDdl("orders");
  ASSERT_TRUE(ddl);
  if (engine() == Engine::sqlite) {
    ASSERT_TRUE(ddl->has_value());
    EXPECT_EQ(ddl->value().rfind("CREATE TABLE orders(", 0), 0u) << ddl->value();
  } else {
    EXPECT_FALSE(ddl->has_value());
  }
  auto missing = rw_->tableDdl("nothing_here");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto no_columns = rw_->tableColumns("nothing_here");
  ASSERT_TRUE(no_columns);
  EXPECT_TRUE(no_columns->empty());
}

// Every engine keeps at most 256 texts prepared; PostgreSQL keeps them on the
// server, where an unbounded cache would hold memory for the client's life.
TEST_P(StorageEngines, StatementCacheKeepsAtMost256Texts) {
  for (int i = 0; i < 300; ++i) {
    const Value v = Value::integer(i);
    auto r = rw_->query("SELECT ? + " + std::to_string(i), std::span<const Value>(&v, 1));
    ASSERT_TRUE(r) << i << ": " << rw_->errMsg();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0][0].asInt(), 2 * i);
  }
  // Running a text past the limit again prepares it again and still works.
  const Value v = Value::integer(299);
  auto again = rw_->query("SELECT ? + 299", std::span<const Value>(&v, 1));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0][0].asInt(), 598);
  EXPECT_EQ(rw_->cachedStatementsForTest(), 256u);
  if (engine() == Engine::postgres) {
    EXPECT_EQ(rows(*rw_, "SELECT COUNT(*) FROM pg_prepared_statements")[0][0], Value::integer(256));
  }
  rw_->clearStmtCache();
  EXPECT_EQ(rw_->cachedStatementsForTest(), 0u);
  EXPECT_TRUE(rw_->query("SELECT ? + 1", std::span<const Value>(&v, 1)));
}

// SQLite would bind a missing parameter as NULL; every engine refuses it
// (the external ones when the server or library checks the count).
TEST_P(StorageEngines, MissingParameterIsRefused) {
  exec(*rw_, "CREATE TABLE t(a BIGINT, b BIGINT)");
  auto missing = rw_->query("INSERT INTO t(a, b) VALUES (?, ?)", std::vector<Value>{Value::integer(1)});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), engine() == Engine::sqlite ? Error::BindFailed : Error::StepFailed);
  auto extra =
      rw_->query("INSERT INTO t(a, b) VALUES (?, 2)", std::vector<Value>{Value::integer(1), Value::integer(3)});
  ASSERT_FALSE(extra);
  EXPECT_EQ(count(*ro_, "t"), 0);
  EXPECT_TRUE(rw_->query("INSERT INTO t(a, b) VALUES (?, ?)", std::vector<Value>{Value::integer(1), Value::null()}));
  EXPECT_EQ(count(*ro_, "t"), 1);
}

// PostgreSQL text cannot hold a NUL byte, and libpq would cut the value there
// (two keys becoming one row): it is refused; the others keep every byte.
TEST_P(StorageEngines, TextWithANulByteIsKeptWholeOrRefused) {
  exec(*rw_, "CREATE TABLE k(id TEXT PRIMARY KEY)");
  const std::vector<std::string> keys = {std::string("ab\0cd", 5), std::string("ab\0xy", 5)};
  for (const std::string& key : keys) {
    const Value v = Value::text(key);
    auto r = rw_->query("INSERT INTO k(id) VALUES (?)", std::span<const Value>(&v, 1));
    if (engine() == Engine::postgres) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Error::BindFailed);
    } else {
      ASSERT_TRUE(r) << rw_->errMsg();
    }
  }
  Rows got = rows(*ro_, "SELECT id FROM k ORDER BY id");
  if (engine() == Engine::postgres) {
    EXPECT_TRUE(got.empty());
  } else {
    EXPECT_EQ(got, (Rows{{Value::text(keys[0])}, {Value::text(keys[1])}}));
  }
}

TEST_P(StorageEngines, ValuesRoundTrip) {
  exec(*rw_, std::string("CREATE TABLE v(id INTEGER PRIMARY KEY, i BIGINT, r DOUBLE PRECISION, t TEXT, b ") +
                 blobType() + ", f BOOLEAN, ts " + (engine() == Engine::sqlite ? "TEXT" : "TIMESTAMPTZ") + ")");
  const std::string binary(
      "\x00\x01\xff\x7f"
      "abc",
      7);
  struct Case {
    const char* what;
    Value i, r, t, b, f;
  };
  const std::vector<Case> cases = {
      {"extremes", Value::integer(std::numeric_limits<int64_t>::max()), Value::real(-1.5e300),
       Value::text("h\xc3\xa9llo \"q\" 'a'"), Value::blob(binary), Value::boolean(true)},
      {"others", Value::integer(std::numeric_limits<int64_t>::min()), Value::real(0.1), Value::text(""),
       Value::blob(""), Value::boolean(false)},
      {"nulls", Value::null(), Value::null(), Value::null(), Value::null(), Value::null()},
  };
  int id = 0;
  for (const Case& c : cases) {
    const std::vector<Value> params = {Value::integer(++id), c.i, c.r, c.t, c.b, c.f};
    auto r = rw_->query("INSERT INTO v(id, i, r, t, b, f) VALUES (?, ?, ?, ?, ?, ?)", params);
    ASSERT_TRUE(r) << c.what << ": " << rw_->errMsg();
    Rows got = rows(*ro_, "SELECT i, r, t, b, f FROM v WHERE id = ?", {Value::integer(id)});
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0][0], c.i) << c.what;
    EXPECT_EQ(got[0][1], c.r) << c.what;
    EXPECT_EQ(got[0][2], c.t) << c.what;
    EXPECT_EQ(got[0][3], c.b) << c.what;
    if (engine() == Engine::sqlite && !c.f.isNull()) {
      EXPECT_EQ(got[0][4], Value::integer(c.f.asBool() ? 1 : 0)) << c.what;  // stored as 1 or 0
    } else {
      EXPECT_EQ(got[0][4], c.f) << c.what;
    }
  }

  rows(*rw_, "UPDATE v SET ts = ? WHERE id = 1", {Value::text("2024-03-01 12:00:00+00")});
  Rows ts = rows(*ro_, "SELECT ts FROM v WHERE id = 1");
  ASSERT_EQ(ts.size(), 1u);
  const char* expected = engine() == Engine::duckdb     ? "2024-03-01 12:00:00.000000+00"
                         : engine() == Engine::postgres ? "2024-03-01 12:00:00+00"
                                                        : "2024-03-01 12:00:00+00";
  EXPECT_TRUE(ts[0][0].eqlText(expected)) << ts[0][0].bytes();
}

TEST_P(StorageEngines, ReadOnlyHandleRefusesWrites) {
  exec(*rw_, "CREATE TABLE t(id BIGINT PRIMARY KEY)");
  auto r = ro_->query("INSERT INTO t(id) VALUES (1)");
  if (engine() == Engine::duckdb) {
    // The DuckDB companion handle is a second connection, not a read-only one.
    EXPECT_TRUE(r) << ro_->errMsg();
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_FALSE(ro_->errMsg().empty());
  EXPECT_EQ(count(*rw_, "t"), 0);
}

// A refusal concerns the statement and its values; a failure of the database
// itself is told apart, inside a transaction even when a refusal follows it,
// and memory running out from the rest. Each engine's real faults: SQLite at
// its page limit (as on a full disk); on PostgreSQL a row held FOR UPDATE by
// another session past lock_timeout, a serialization failure and a backend
// terminated from another session; DuckDB at its memory limit, in a
// statement and at the commit (where DuckDB reports it as a transaction
// error).
TEST_P(StorageEngines, FailuresOfTheDatabaseAreToldFromRefusals) {
  exec(*rw_, "CREATE TABLE t(id BIGINT PRIMARY KEY, n BIGINT CHECK (n >= 0), v TEXT)");
  exec(*rw_, "INSERT INTO t VALUES (1, 0, 'one')");
  EXPECT_FALSE(rw_->execSimple("INSERT INTO t VALUES (5, -1, 'x')"));
  EXPECT_FALSE(rw_->storageFailed()) << rw_->failureText();
  EXPECT_FALSE(rw_->failureText().empty());

  // start() makes the database fail, meet() does work that meets it (inside
  // a transaction, then again on its own once end() has lifted the fault).
  const std::vector<Value> big = {Value::text(std::string(1 << 20, 'v'))};
  auto insertBig = [&](Storage& s) -> Result<void, Error> {
    auto r = s.query("INSERT INTO t VALUES (2, 0, ?) ON CONFLICT (id) DO UPDATE SET v = excluded.v", big);
    return r ? Result<void, Error>() : unexpected(r.error());
  };
  std::unique_ptr<Storage> other;  // PostgreSQL: another session of the same schema
  auto otherSession = [&] {
    auto opened = Storage::openPostgres(pair_->url.c_str(), false);
    ASSERT_TRUE(opened);
    other = std::move(*opened);
  };
  struct Fault {
    const char* name;
    std::function<void()> start;
    std::function<Result<void, Error>(Storage&)> meet;
    std::function<void()> end;  // none: the connection is gone for good
    const char* text;           // in the failure's text
    bool memory = false;
    bool at_commit = false;  // meet() succeeds; the COMMIT fails
  };
  std::vector<Fault> faults;
  std::string commit_limit;  // DuckDB: the memory limit the work ends with
  int64_t next_id = 10;
  switch (engine()) {
    case Engine::sqlite:
      faults.push_back(
          {"page limit",
           [&] {
             exec(*rw_, "PRAGMA max_page_count = " + std::to_string(rows(*rw_, "PRAGMA page_count")[0][0].asInt()));
           },
           insertBig, [&] { exec(*rw_, "PRAGMA max_page_count = 1000000000"); }, "database or disk is full"});
      break;
    case Engine::postgres: {
      auto update = [](Storage& s) -> Result<void, Error> {
        return s.execSimple("UPDATE t SET n = n + 1 WHERE id = 1");
      };
      faults.push_back({"row held elsewhere past lock_timeout (55P03)",
                        [&] {
                          otherSession();
                          exec(*other, "BEGIN");
                          exec(*other, "SELECT n FROM t WHERE id = 1 FOR UPDATE");
                          exec(*rw_, "SET lock_timeout = '100ms'");
                        },
                        update,
                        [&] {
                          exec(*other, "COMMIT");
                          exec(*rw_, "SET lock_timeout = 0");
                        },
                        "lock timeout"});
      // The row changes under the transaction's snapshot once it has read it.
      faults.push_back({"serialization failure (40001)",
                        [&] {
                          otherSession();
                          exec(*rw_, "SET default_transaction_isolation = 'repeatable read'");
                        },
                        [&](Storage& s) -> Result<void, Error> {
                          if (auto r = s.query("SELECT n FROM t WHERE id = 1"); !r) return unexpected(r.error());
                          exec(*other, "UPDATE t SET n = n + 1 WHERE id = 1");
                          return update(s);
                        },
                        [&] { exec(*rw_, "SET default_transaction_isolation = 'read committed'"); },
                        "could not serialize access"});
      faults.push_back(
          {"backend terminated",
           [&] {
             const int64_t pid = rows(*rw_, "SELECT pg_backend_pid()")[0][0].asInt();
             EXPECT_TRUE(rows(*ro_, "SELECT pg_terminate_backend(" + std::to_string(pid) + ", 10000)")[0][0].asBool());
           },
           insertBig, nullptr, "terminat"});
      break;
    }
    case Engine::duckdb:
      // The rows fit while they are written; the commit then finds too
      // little memory to pin their blocks.
      faults.push_back(
          {"memory limit at the commit", [&] { commit_limit = "2MB"; },
           [&](Storage& s) -> Result<void, Error> {
             for (const int64_t last = next_id + 4; next_id < last; ++next_id) {
               const std::vector<Value> row = {Value::integer(next_id), Value::text(std::string(600 << 10, 'c'))};
               auto r = s.query("INSERT INTO t VALUES (?, 0, ?)", row);
               if (!r) return unexpected(r.error());
             }
             return s.execSimple("SET memory_limit = '" + commit_limit + "'");
           },
           [&] {
             commit_limit = "1GB";  // a setting, which the rollback leaves in place
             exec(*rw_, "SET memory_limit = '1GB'");
           },
           "Failed to commit", true, true});
      // Room for small work, none for a row of a megabyte.
      faults.push_back({"memory limit",
                        [&] {
                          const int64_t used =
                              rows(*rw_, "SELECT sum(memory_usage_bytes)::BIGINT FROM duckdb_memory()")[0][0].asInt();
                          exec(*rw_, "SET memory_limit = '" + std::to_string((used >> 10) + 256) + "KB'");
                        },
                        insertBig, [&] { exec(*rw_, "SET memory_limit = '1GB'"); }, "Out of Memory Error", true});
      break;
  }

  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    ASSERT_NO_FATAL_FAILURE(f.start());
    auto failed = rw_->transaction([&](Storage& s) -> Result<void, Error> {
      auto r = f.meet(s);
      EXPECT_EQ(static_cast<bool>(r), f.at_commit) << s.errMsg();
      if (!f.at_commit) {
        EXPECT_FALSE(s.execSimple("INSERT INTO t VALUES (3, -1, 'x')"));
      }
      return r;
    });
    ASSERT_FALSE(failed);
    EXPECT_TRUE(rw_->storageFailed()) << rw_->failureText();
    EXPECT_EQ(rw_->outOfMemory(), f.memory);
    EXPECT_NE(rw_->failureText().find(f.text), std::string_view::npos) << rw_->failureText();
    if (!f.end) break;

    ASSERT_NO_FATAL_FAILURE(f.end());
    EXPECT_TRUE(f.meet(*rw_)) << rw_->failureText();
    EXPECT_FALSE(rw_->storageFailed());
    EXPECT_NE(rw_->failureText().find(f.text), std::string_view::npos) << "kept past a success";
  }
  if (engine() == Engine::postgres) return;  // the connection is gone for good

  // The read-only check records its own refusal, not the old failure's text.
  const std::string old(rw_->failureText());
  EXPECT_FALSE(rw_->readsOnly("SELECT * FROM no_such_table"));
  EXPECT_FALSE(rw_->storageFailed());
  EXPECT_NE(rw_->failureText(), old);
}

INSTANTIATE_TEST_SUITE_P(AllEngines, StorageEngines,
                         ::testing::Values(Engine::sqlite, Engine::postgres, Engine::duckdb),
                         [](const ::testing::TestParamInfo<Engine>& info) { return testing::engineName(info.param); });

}  // namespace
}  // namespace qv::storage

// Failures of the database itself under a batch, on each engine's real fault:
// SQLite at its page limit (a full disk) and behind another connection's
// write lock; on PostgreSQL a backend terminated from another session in the
// middle of the batch, a row held FOR UPDATE by another session past
// lock_timeout, and a deadlock with another session; DuckDB at its memory
// limit and on a full disk (a tmpfs of its own, as root). Nothing of the
// batch is dropped: it is rolled back, no position is stored, nothing is
// acknowledged, and once the fault has passed the same messages land whole.
#include "client/apply/apply_fixture.h"
#include "support/small_disk.h"

namespace qv::client::testing {
namespace {

using Rows = std::vector<std::string>;

// One fault: start() makes the database fail, end() lets it work again.
struct Fault {
  std::string name;
  std::function<void()> start;
  std::function<void()> end;
};

class StorageFailurePeerTest : public ApplyTest {
 protected:
  // DuckDB's replica lives on a small disk of its own where one can be had.
  void SetUp() override {
    ApplyTest::SetUp();
    if (GetParam() != Engine::duckdb) return;
    disk_.emplace(dir_.file("disk"), 32 << 20);
    if (!disk_->mounted()) return;
    c_ = offlineClient(Engine::duckdb, dir_, "disk/replica");
    ASSERT_TRUE(c_);
    ASSERT_TRUE(c_->ensureBookkeeping());
  }

  // A second handle on the replica: the other connection of the fault.
  std::unique_ptr<storage::Storage> second() {
    storage::Storage::Opened opened = GetParam() == Engine::sqlite
                                          ? storage::Storage::open(dir_.file("replica.db").c_str())
                                          : storage::Storage::openPostgres(url().c_str(), false);
    EXPECT_TRUE(opened);
    return opened ? std::move(*opened) : nullptr;
  }
  // The connection string of the client's PostgreSQL schema.
  std::string url() {
    if (url_.empty()) {
      const std::string schema = rows("SELECT current_schema()").at(0);
      url_ = storage::testing::PostgresEnvironment::cluster().conninfo() + " options='-c search_path=" + schema + "'";
    }
    return url_;
  }

  // The faults of this test's engine. `mid_batch` is the row whose write
  // meets a PostgreSQL termination; the PostgreSQL deadlock takes a batch
  // that inserts row 2 and then updates row 1. A full DuckDB disk is left
  // `room` bytes.
  std::vector<Fault> faults(int mid_batch, size_t room) {
    switch (GetParam()) {
      case Engine::sqlite:
        return {{"full disk", [this] { exec("PRAGMA max_page_count = " + rows("PRAGMA page_count").at(0)); },
                 [this] { exec("PRAGMA max_page_count = 1000000000"); }},
                {"lock held elsewhere",
                 [this] {
                   exec("PRAGMA busy_timeout = 50");
                   holder_ = second();
                   ASSERT_TRUE(holder_->execSimple("BEGIN EXCLUSIVE"));
                 },
                 [this] {
                   EXPECT_TRUE(holder_->execSimple("COMMIT"));
                   holder_.reset();
                 }}};
      case Engine::postgres:
        return {
            {"backend terminated mid-batch",
             [this, mid_batch] {
               pauseAt(mid_batch, "BEFORE", [this](int64_t pid) {
                 EXPECT_TRUE(holder_->execSimple("SELECT pg_terminate_backend(" + std::to_string(pid) + ", 10000)"));
               });
             },
             [this] {
               EXPECT_TRUE(holder_->execSimple("SELECT pg_advisory_unlock(4242)"));
               holder_.reset();
               // The host closes and opens its client again: a new connection.
               auto opened = storage::Storage::openPostgres(url().c_str(), false);
               ASSERT_TRUE(opened);
               c_->st = std::move(*opened);
             }},
            // lock_timeout as a role or database setting would give it.
            {"row held FOR UPDATE elsewhere past lock_timeout",
             [this] {
               exec("SET lock_timeout = '300ms'");
               rival_ = second();
               ASSERT_TRUE(rival_->execSimple("BEGIN"));
               ASSERT_TRUE(rival_->execSimple("SELECT v FROM t WHERE id = 1 FOR UPDATE"));
             },
             [this] {
               EXPECT_TRUE(rival_->execSimple("COMMIT"));
               rival_.reset();
               exec("SET lock_timeout = 0");
             }},
            // The rival holds row 1 and, while the batch waits after its
            // insert of row 2, starts waiting for that row; the batch then
            // closes the circle at row 1. Only the batch's session looks
            // for deadlocks in time, so it is the one cancelled.
            {"deadlock with another session",
             [this] {
               exec("SET deadlock_timeout = '100ms'");
               rival_ = second();
               ASSERT_TRUE(rival_->execSimple("SET deadlock_timeout = '1h'"));
               pauseAt(2, "AFTER", [this](int64_t) {
                 const std::string rival_pid =
                     std::to_string(rival_->query("SELECT pg_backend_pid()").value().at(0).at(0).asInt());
                 std::thread inserting([this] { (void)rival_->execSimple("INSERT INTO t VALUES (2, 'rival')"); });
                 EXPECT_TRUE(waitUntil([&] {
                   auto r = holder_->query("SELECT 1 FROM pg_stat_activity WHERE pid = " + rival_pid +
                                           " AND wait_event_type = 'Lock'");
                   return r && !r->empty();
                 }));
                 EXPECT_TRUE(holder_->execSimple("SELECT pg_advisory_unlock(4242)"));
                 inserting.join();
               });
               ASSERT_TRUE(rival_->execSimple("BEGIN"));
               ASSERT_TRUE(rival_->execSimple("SELECT v FROM t WHERE id = 1 FOR UPDATE"));
             },
             [this] {
               EXPECT_TRUE(rival_->execSimple("ROLLBACK"));
               rival_.reset();
               holder_.reset();
               exec("DROP TRIGGER wait_here ON t");
               exec("SET deadlock_timeout = '1s'");
             }}};
      case Engine::duckdb: {
        std::vector<Fault> out;
        // First: DuckDB spills to files beside the database when memory is
        // short, and frees their room on its own time.
        if (disk_->mounted()) {
          out.push_back({"full disk", [this, room] { ASSERT_TRUE(disk_->fill(room)); }, [this] { disk_->free(); }});
        }
        // Room for small work, none for a row of half a megabyte.
        out.push_back({"memory limit",
                       [this] {
                         const int64_t used =
                             std::stoll(rows("SELECT sum(memory_usage_bytes) FROM duckdb_memory()").at(0));
                         exec("SET memory_limit = '" + std::to_string((used >> 10) + 256) + "KB'");
                       },
                       [this] { exec("SET memory_limit = '1GB'"); }});
        return out;
      }
    }
    return {};
  }

  // PostgreSQL: the write of row `id` of t (`timing` "BEFORE" or "AFTER" it)
  // waits for an advisory lock that a second session holds; whoever applies
  // a batch must then be run by applyUnderFault() below, which calls
  // `while_paused` with the waiting backend's pid.
  void pauseAt(int id, const char* timing, std::function<void(int64_t)> while_paused) {
    (void)url();
    exec("CREATE OR REPLACE FUNCTION wait_here() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.id = " +
         std::to_string(id) + " THEN PERFORM pg_advisory_xact_lock(4242); END IF; RETURN NEW; END $$");
    exec("DROP TRIGGER IF EXISTS wait_here ON t");
    exec(std::string("CREATE TRIGGER wait_here ") + timing + " INSERT ON t FOR EACH ROW EXECUTE FUNCTION wait_here()");
    holder_ = second();
    ASSERT_TRUE(holder_->execSimple("SELECT pg_advisory_lock(4242)"));
    while_paused_ = std::move(while_paused);
  }

  // applyBatch; with a pause armed, on another thread while this one waits
  // for the batch to wait in it and then does what the fault does there.
  Res<uint64_t> applyUnderFault(CdcStream& s, std::vector<JetStreamMessage>& messages) {
    if (!while_paused_) return apply(s, messages);
    auto while_paused = std::move(while_paused_);
    while_paused_ = nullptr;
    std::optional<Res<uint64_t>> out;
    std::thread applying([&] { out.emplace(apply(s, messages)); });
    int64_t pid = 0;
    EXPECT_TRUE(waitUntil([&] {
      auto r = holder_->query("SELECT pid FROM pg_stat_activity WHERE wait_event = 'advisory'");
      if (!r || r->empty()) return false;
      pid = (*r)[0][0].asInt();
      return true;
    }));
    while_paused(pid);
    applying.join();
    return std::move(*out);
  }

  std::optional<qv::testing::SmallDisk> disk_;
  std::unique_ptr<storage::Storage> holder_;
  std::unique_ptr<storage::Storage> rival_;
  std::string url_;
  std::function<void(int64_t)> while_paused_;
};

TEST_P(StorageFailurePeerTest, TheBatchIsNotAppliedUntilTheDatabaseWorksAgain) {
  follow("t", "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", {"id"});
  for (const Fault& fault : faults(3, 64 * 1024)) {
    SCOPED_TRACE(fault.name);
    exec("DELETE FROM t");
    exec("INSERT INTO t VALUES (1, 'old')");
    CdcStream& s = stream();
    // A row that needs new pages, a change in place, and one more row.
    const std::string big(512 * 1024, 'b');
    auto messages = publish(s, R"([{"table": "t", "data": {"id": 2, "v": ")" + big + R"("}},
                                   {"table": "t", "operation": "UPDATE", "data": {"id": 1, "v": "new"}},
                                   {"table": "t", "data": {"id": 3, "v": "c"}}])");
    ASSERT_EQ(messages.size(), 3u);

    ASSERT_NO_FATAL_FAILURE(fault.start());
    StderrCapture err;
    auto failed = applyUnderFault(s, messages);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is("StepFailed") || failed.error().is("OutOfMemory")) << failed.error().name();
    EXPECT_EQ(max_seq_, 0u);
    const std::string text = err.text();
    EXPECT_EQ(linesWith(text, s.name + ": batch of 3 message(s) not applied: the database failed ("), 1u) << text;
    EXPECT_EQ(linesWith(text, "dropped"), 0u) << text;
    EXPECT_EQ(linesWith(text, "not applied: StepFailed"), 0u) << text;
    EXPECT_EQ(ackPending(s, 3), 3u);
    ASSERT_NO_FATAL_FAILURE(fault.end());
    EXPECT_EQ(stored(s), 0u);
    EXPECT_EQ(rows("SELECT id, v FROM t ORDER BY id"), Rows{"1|old"});

    // The server delivers the batch again; now it lands whole.
    auto again = apply(s, messages);
    ASSERT_TRUE(again) << again.error().name();
    EXPECT_EQ(*again, 3u);
    EXPECT_EQ(rows("SELECT id, length(v) FROM t ORDER BY id"), (Rows{"1|3", "2|524288", "3|1"}));
    EXPECT_EQ(stored(s), 3u);
    EXPECT_EQ(ackPending(s), 0u);
  }
}

// A held event whose replay meets the fault stays held, and lands after it.
// Its replay needs room the database lacks: new pages for a large value on
// SQLite; on DuckDB memory (for the pass's read of the held rows, or for the
// old version of a large row it replaces) or disk for the log of its value,
// where DuckDB replays outside a transaction, each statement committing on
// its own. A lost PostgreSQL connection fails the whole pass, held rows
// included.
TEST_P(StorageFailurePeerTest, AHeldEventStaysHeldWhileTheDatabaseFails) {
  if (pg()) GTEST_SKIP() << "a lost connection fails every statement of the pass";
  TableState& t = follow("t", "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", {"id"});
  exec("ALTER TABLE t ADD COLUMN extra TEXT");
  const bool duck = GetParam() == Engine::duckdb;
  if (duck) exec("INSERT INTO t VALUES (5, repeat('o', 4 << 20), NULL)");
  const std::string value(duck ? 32 * 1024 : 512 * 1024, 'n');
  CdcStream& s = stream();
  auto messages = publish(s, R"([{"table": "t", "data": {"id": 5, "v": ")" + value + R"(", "extra": "x"}}])");
  ASSERT_TRUE(apply(s, messages));
  ASSERT_EQ(inbox().size(), 1u);
  t.cols.push_back("extra");
  const Rows before = rows("SELECT id, length(v) FROM t");

  for (const Fault& fault : faults(0, 0)) {
    SCOPED_TRACE(fault.name);
    ASSERT_NO_FATAL_FAILURE(fault.start());
    StderrCapture err;
    c_->retryHeld(nullptr);
    const std::string text = err.text();
    ASSERT_NO_FATAL_FAILURE(fault.end());
    EXPECT_EQ(linesWith(text, "DROPPED"), 0u) << text;
    EXPECT_EQ(rows("SELECT tbl, reason FROM _qvx_inbox"), Rows{"t|unknown-column"});
    EXPECT_EQ(rows("SELECT id, length(v) FROM t"), before);
  }
  c_->retryHeld(nullptr);
  EXPECT_EQ(inbox(), Rows{});
  EXPECT_EQ(rows("SELECT id, length(v), extra FROM t"), Rows{"5|" + std::to_string(value.size()) + "|x"});
}

// A batch too large for the memory at hand as one transaction, each of whose
// events fits alone, lands one transaction per event: DuckDB at a
// memory_limit of 12 MB under 16 whole-row UPDATE events of 300 KB, which
// the bulk path stages and moves by one upsert (it needs about 20 to 40 MB
// for them; alone, with the rows before it committed, an event needs under
// 8). Only an event that does not fit alone ends the batch, as the memory
// fault above shows.
using MemoryLimitPeerTest = StorageFailurePeerTest;
TEST_P(MemoryLimitPeerTest, ABatchThatFitsOnlyEventByEventLandsSo) {
  follow("t", "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", {"id"});
  constexpr int kRows = 16;
  constexpr size_t kValue = 300 * 1024;
  std::string bodies;
  Rows want;
  for (int id = 1; id <= kRows; ++id) {
    bodies += bodies.empty() ? "[" : ",";
    bodies += R"({"table": "t", "operation": "UPDATE", "data": {"id": )" + std::to_string(id) + R"(, "v": ")" +
              std::string(kValue, static_cast<char>('a' + id)) + R"("}})";
    want.push_back(std::to_string(id) + "|" + std::to_string(kValue));
  }
  CdcStream& s = stream();
  auto messages = publish(s, bodies + "]");
  ASSERT_EQ(messages.size(), static_cast<size_t>(kRows));

  exec("SET memory_limit = '12MB'");
  StderrCapture err;
  auto applied = apply(s, messages);
  const std::string text = err.text();
  exec("SET memory_limit = '1GB'");
  ASSERT_TRUE(applied) << applied.error().name() << "\n" << text;
  EXPECT_EQ(*applied, static_cast<uint64_t>(kRows));
  EXPECT_EQ(linesWith(text, s.name + ": batch of 16 message(s) does not fit in memory as a unit ("), 1u) << text;
  EXPECT_EQ(linesWith(text, "isolated replay of 16 message(s): 16 applied, 0 held, 0 refused"), 1u) << text;
  EXPECT_EQ(rows("SELECT id, length(v) FROM t ORDER BY id"), want);
  EXPECT_EQ(stored(s), static_cast<uint64_t>(kRows));
  EXPECT_EQ(ackPending(s), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, StorageFailurePeerTest,
                         ::testing::Values(Engine::sqlite, Engine::postgres, Engine::duckdb), engineParamName);
// The engine whose memory limit a test can set.
INSTANTIATE_TEST_SUITE_P(Duckdb, MemoryLimitPeerTest, ::testing::Values(Engine::duckdb), engineParamName);

}  // namespace
}  // namespace qv::client::testing

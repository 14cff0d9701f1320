// The DuckDB bulk apply with the real libduckdb: batches published by the
// JavaScript client, fetched through a real pull consumer and applied through
// applyBatch, which hands DuckDB batches to the planned bulk path.
#include "client/apply/apply_fixture.h"

namespace qv::client::testing {
namespace {

using Rows = std::vector<std::string>;
using BulkApplyPeerTest = ApplyTest;

TEST_P(BulkApplyPeerTest, UndecodableAndUnfollowedMessages) {
  follow("t", "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", {"id"});
  struct Case {
    const char* what;
    const char* bodies;
    bool moves;  // the position reaches the last message
  };
  const Case cases[] = {
      {"nothing decodes",
       R"([{"$cut": 1, "body": {"table": "t", "operation": "INSERT", "data": {"id": 1, "v": "a"}}},
           {"$cut": 3, "body": [{"table": "t", "operation": "INSERT", "data": {"id": 2, "v": "b"}}]}])",
       false},
      {"only unfollowed tables",
       R"([{"table": "other", "operation": "INSERT", "data": {"id": 1}}, [{"table": "gone", "data": {"id": 2}}]])",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CdcStream& s = stream();
    auto messages = publish(s, c.bodies);
    StderrCapture err;
    auto offered = apply(s, messages);
    ASSERT_TRUE(offered) << offered.error().name();
    EXPECT_EQ(*offered, 0u);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(max_seq_, c.moves ? messages.back().metadata.sequence.stream : 0u);
    EXPECT_EQ(stored(s), max_seq_);
    EXPECT_EQ(rows("SELECT count(*) FROM t"), Rows{"0"});
    EXPECT_EQ(inbox(), Rows{});
    EXPECT_EQ(ackPending(s), 0u);
  }
}

// The later values land once; the key's first event was an INSERT, so the
// row still goes straight into the table.
TEST_P(BulkApplyPeerTest, TwoEventsOnOneKeyLandOnceWithTheLaterValues) {
  follow("t", "CREATE TABLE t (v TEXT, id INTEGER PRIMARY KEY, n INTEGER)", {"id"});
  c_->states.find("t")->version_col = "v";
  CdcStream& s = stream();
  auto messages = publish(s, R"([
    {"table": "t", "operation": "INSERT", "data": {"id": 1, "v": "2024-01-01T00:00:00.000000Z", "n": 1}},
    [{"table": "t", "operation": "INSERT", "data": {"id": 2, "v": "2024-01-01T00:00:00.000000Z", "n": 2}},
     {"table": "t", "operation": "UPDATE", "data": {"n": 10, "id": 1, "v": "2024-03-01T00:00:00.000000Z"}}]])");
  std::vector<std::string> changed;
  StderrCapture err;
  auto offered = apply(s, messages, &changed);
  ASSERT_TRUE(offered) << offered.error().name();
  EXPECT_EQ(*offered, 3u);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(rows("SELECT id, n, v FROM t ORDER BY id"),
            (Rows{"1|10|2024-03-01T00:00:00.000000Z", "2|2|2024-01-01T00:00:00.000000Z"}));
  EXPECT_EQ(changed, Rows{"t"});
  EXPECT_EQ(c_->apply_stats.direct, 1u);
  EXPECT_EQ(c_->apply_stats.split, 0u);
  EXPECT_EQ(c_->bulk_stats.bulked, 3u);
  EXPECT_EQ(c_->bulk_stats.statements, 1u);
  EXPECT_EQ(c_->seen_floor, "2024-03-01T00:00:00.000000Z");
  EXPECT_EQ(c_->states.find("t")->dk_order, (Rows{"v", "id", "n"}));
  EXPECT_EQ(stored(s), 2u);
  EXPECT_EQ(ackPending(s), 0u);
}

// Columns other than exactly the table's go through _qvx_copy even for
// inserts, with names that need quoting; updates split a direct group.
TEST_P(BulkApplyPeerTest, GroupsThatCannotBeAppendedDirectGoThroughTheCopy) {
  follow("t", R"(CREATE TABLE t (id INTEGER PRIMARY KEY, "a ""q"" b" TEXT, w TEXT))", {"id"});
  exec(R"(INSERT INTO t VALUES (3, 'old', 'kept'))");
  CdcStream& s = stream();
  auto messages = publish(s, R"([
    {"table": "t", "operation": "INSERT", "data": {"id": 1, "a \"q\" b": "x"}},
    {"table": "t", "operation": "INSERT", "data": {"id": 2, "a \"q\" b": "y"}},
    {"table": "t", "operation": "INSERT", "data": {"id": 4, "a \"q\" b": "d", "w": "w4"}},
    {"table": "t", "operation": "UPDATE", "data": {"id": 3, "a \"q\" b": "new", "w": "w3"}}])");
  ASSERT_TRUE(apply(s, messages));
  EXPECT_EQ(rows(R"(SELECT id, "a ""q"" b", w FROM t ORDER BY id)"), (Rows{"1|x|-", "2|y|-", "3|new|w3", "4|d|w4"}));
  EXPECT_EQ(c_->apply_stats.direct, 1u);
  EXPECT_EQ(c_->apply_stats.split, 1u);
  EXPECT_EQ(c_->bulk_stats.statements, 2u);
}

// An INSERT of a key the table already has fails the direct append; the
// second attempt writes every row through the upsert.
TEST_P(BulkApplyPeerTest, ADuplicateKeyOnTheDirectAppendFallsBackToTheUpsert) {
  follow("t", "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", {"id"});
  exec("INSERT INTO t VALUES (1, 'old')");
  CdcStream& s = stream();
  auto messages = publish(s, R"([{"table": "t", "operation": "INSERT", "data": {"id": 1, "v": "new"}},
                                 {"table": "t", "operation": "INSERT", "data": {"id": 2, "v": "two"}}])");
  StderrCapture err;
  auto offered = apply(s, messages);
  ASSERT_TRUE(offered) << offered.error().name();
  EXPECT_EQ(*offered, 2u);
  const std::string text = err.text();
  EXPECT_EQ(linesWith(text, ": batch of 2 message(s) refused as a unit ("), 1u) << text;
  EXPECT_EQ(linesWith(text, "applying it again through the upsert\n"), 1u) << text;
  EXPECT_EQ(linesWith(text, "refused again"), 0u) << text;
  EXPECT_EQ(rows("SELECT id, v FROM t ORDER BY id"), (Rows{"1|new", "2|two"}));
  EXPECT_EQ(c_->apply_stats.direct, 0u);  // neither attempt appended straight into t
  EXPECT_EQ(stored(s), 2u);
  EXPECT_EQ(ackPending(s), 0u);
}

// Singles: a missing parent is held and the batch goes on; any other failure
// ends the attempt with its line. DuckDB aborts the transaction at the failed
// statement, so the hold itself can only land in the per-event replay.
TEST_P(BulkApplyPeerTest, SinglesThatAreHeldOrThatFail) {
  follow("parent", "CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT)", {"id"});
  follow("child",
         "CREATE TABLE child (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES parent (id), n INTEGER CHECK (n >= "
         "0))",
         {"id"});
  exec("INSERT INTO parent VALUES (1, 'p')");
  CdcStream& s = stream();
  // Partial updates are applied one by one.
  auto messages = publish(s, R"([
    {"table": "parent", "operation": "INSERT", "data": {"id": 2, "name": "q"}},
    {"table": "child", "operation": "UPDATE", "data": {"id": 10, "parent": 9}},
    {"table": "child", "operation": "UPDATE", "data": {"id": 11, "parent": 1}}])");
  {
    StderrCapture err;
    ASSERT_TRUE(apply(s, messages));
    const std::string text = err.text();
    EXPECT_EQ(linesWith(text, "aborted the batch"), 0u) << text;
    EXPECT_EQ(linesWith(text, ": isolated replay of 3 message(s): 2 applied, 1 held, 0 refused\n"), 1u) << text;
  }
  EXPECT_EQ(rows("SELECT tbl, reason FROM _qvx_inbox"), Rows{"child|missing-parent"});
  EXPECT_EQ(rows("SELECT id FROM parent ORDER BY id"), (Rows{"1", "2"}));
  EXPECT_EQ(rows("SELECT id, parent FROM child ORDER BY id"), Rows{"11|1"});
  EXPECT_EQ(stored(s), 3u);

  auto failing = publish(s, R"([{"table": "child", "operation": "UPDATE", "data": {"id": 12, "n": -1}},
                                {"table": "child", "operation": "UPDATE", "data": {"id": 13, "n": 1}}])");
  StderrCapture err;
  ASSERT_TRUE(apply(s, failing));
  const std::string text = err.text();
  EXPECT_EQ(linesWith(text, "error(libqv): child: event at seq 4 aborted the batch: "), 2u) << text;
  EXPECT_EQ(linesWith(text, "child: event at seq 4 refused alone ("), 1u) << text;
  EXPECT_EQ(rows("SELECT id, n FROM child ORDER BY id"), (Rows{"11|-", "13|1"}));
  EXPECT_EQ(stored(s), 5u);
}

// A row whose key waits in the inbox is not written by its group: its event
// waits behind the held one, and the rest of the group lands.
TEST_P(BulkApplyPeerTest, ARowWithAHeldKeyWaitsBehindIt) {
  follow("t", "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", {"id"});
  CdcStream& s = stream();
  auto first = publish(s, R"([{"table": "t", "operation": "INSERT", "data": {"id": 1, "v": "a", "extra": 1}}])");
  ASSERT_TRUE(apply(s, first));
  auto second = publish(s, R"([{"table": "t", "operation": "INSERT", "data": {"id": 2, "v": "b"}},
                               {"table": "t", "operation": "UPDATE", "data": {"id": 1, "v": "c"}}])");
  auto offered = apply(s, second);
  ASSERT_TRUE(offered) << offered.error().name();
  EXPECT_EQ(*offered, 2u);
  EXPECT_EQ(rows("SELECT id, v FROM t ORDER BY id"), Rows{"2|b"});
  EXPECT_EQ(rows("SELECT reason FROM _qvx_inbox ORDER BY id"), (Rows{"unknown-column", "behind-held"}));
  EXPECT_EQ(c_->bulk_stats.bulked, 1u);
  EXPECT_EQ(c_->bulk_stats.singles, 2u);
}

INSTANTIATE_TEST_SUITE_P(Duckdb, BulkApplyPeerTest, ::testing::Values(Engine::duckdb), engineParamName);

}  // namespace
}  // namespace qv::client::testing

// Whole batches published by the JavaScript client and fetched through a
// real pull consumer, applied on SQLite and PostgreSQL: what lands, what is
// held or dropped, the stored position, the log lines, and that the server
// holds no delivery unacknowledged afterwards.
#include "client/apply/apply_fixture.h"
#include "client/switches.h"

namespace qv::client::testing {
namespace {

using Rows = std::vector<std::string>;
using BatchApplyPeerTest = ApplyTest;

constexpr const char* kDash = "\xe2\x80\x94";

TEST_P(BatchApplyPeerTest, AnApplicableBatchIsOneTransactionAndOnePositionWrite) {
  follow("t", "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", {"id"});
  countPositionWrites();
  CdcStream& s = stream();
  auto messages = publish(s, R"([{"table": "t", "data": {"id": 1, "v": "a"}},
    [{"table": "t", "data": {"id": 2, "v": "b"}}, {"table": "t", "operation": "DELETE", "data": {"id": 1}}],
    {"table": "t", "data": {"id": 3, "v": "c"}}])");
  ASSERT_EQ(messages.size(), 3u);
  StderrCapture err;
  std::vector<std::string> changed;
  auto offered = apply(s, messages, &changed);
  ASSERT_TRUE(offered) << offered.error().name();
  EXPECT_EQ(*offered, 4u);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(rows("SELECT id, v FROM t ORDER BY id"), (Rows{"2|b", "3|c"}));
  EXPECT_EQ(max_seq_, 3u);
  EXPECT_EQ(stored(s), 3u);
  EXPECT_EQ(rows("SELECT n FROM pos_writes"), Rows{"1"});
  EXPECT_EQ(changed, Rows{"t"});
  ASSERT_NE(c_->last_pending.find(s.name), nullptr);
  EXPECT_EQ(*c_->last_pending.find(s.name), 0u);
  EXPECT_EQ(ackPending(s), 0u);

  // With tracing on, one trace line per batch; the page cache is SQLite's.
  ::setenv("QV_TAIL_TRACE", "", 1);
  readSwitches();
  auto more = publish(s, R"([{"table": "t", "data": {"id": 4}}, {"table": "t", "data": {"id": 5}}])");
  ASSERT_TRUE(apply(s, more));
  ::unsetenv("QV_TAIL_TRACE");
  readSwitches();
  const std::string text = err.text();
  EXPECT_NE(text.find("info(libqv): trace: " + s.name + ": batch of 2 message(s) [4..5], 2 event(s) applied in "),
            std::string::npos)
      << text;
  if (pg()) {
    EXPECT_NE(text.find("page cache: 0 hit, 0 miss, 0 written; peak RSS "), std::string::npos) << text;
  }
}

// SQLite defers the foreign keys to the commit, so the child lands before its
// parent in the same transaction. PostgreSQL checks each statement: the
// child is held under its savepoint, the rest commits, and the retry lands it.
TEST_P(BatchApplyPeerTest, AChildBeforeItsParentInOneBatch) {
  familyTables();
  CdcStream& s = stream();
  auto messages = publish(s, R"([{"table": "child", "data": {"id": 10, "parent": 1}},
                                 {"table": "parent", "data": {"id": 1, "name": "p"}}])");
  StderrCapture err;
  ASSERT_TRUE(apply(s, messages));
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(inbox().size(), pg() ? 1u : 0u);
  c_->retryHeld(nullptr);
  EXPECT_EQ(rows("SELECT id, parent FROM child"), Rows{"10|1"});
  EXPECT_EQ(rows("SELECT id FROM parent"), Rows{"1"});
  EXPECT_EQ(inbox(), Rows{});
  EXPECT_EQ(stored(s), 2u);
  EXPECT_EQ(ackPending(s), 0u);
}

TEST_P(BatchApplyPeerTest, AMissingParentIsHeldAndTheRestCommits) {
  familyTables();
  CdcStream& s = stream();
  auto messages = publish(s, R"([{"table": "parent", "data": {"id": 1}},
                                 {"table": "child", "data": {"id": 10, "parent": 99}},
                                 {"table": "child", "data": {"id": 11, "parent": 1}}])");
  StderrCapture err;
  auto offered = apply(s, messages);
  ASSERT_TRUE(offered);
  EXPECT_EQ(*offered, 3u);
  const std::string text = err.text();
  if (pg()) {
    // Held in the first attempt: nothing refused, nothing "not applied".
    EXPECT_EQ(text, "");
  } else {
    EXPECT_EQ(text, "error(libqv): " + s.name +
                        ": batch of 3 message(s) refused as a unit (StepFailed: FOREIGN KEY constraint failed) " +
                        kDash + " replaying event by event, holding what cannot land\n");
  }
  EXPECT_EQ(rows("SELECT id FROM child"), Rows{"11"});
  EXPECT_EQ(rows("SELECT tbl, reason, ev FROM _qvx_inbox"),
            Rows{R"(child|missing-parent|{"table":"child","data":{"id":10,"parent":99}})"});
  EXPECT_EQ(stored(s), 3u);
  EXPECT_EQ(ackPending(s), 0u);
}

TEST_P(BatchApplyPeerTest, AnEventFailingItsCheckIsDroppedAndTheRestCommits) {
  familyTables();
  CdcStream& s = stream();
  auto messages = publish(s, R"([{"table": "child", "data": {"id": 1}},
                                 {"table": "child", "data": {"id": 2, "n": -1}},
                                 {"table": "child", "data": {"id": 3}}])");
  StderrCapture err;
  ASSERT_TRUE(apply(s, messages));
  const std::string text = err.text();
  EXPECT_EQ(linesWith(text, "not applied"), 1u) << text;
  EXPECT_EQ(linesWith(text, "refused"), 0u) << text;
  EXPECT_EQ(text.rfind(
                "warning(libqv): child: event at seq 2 not applied: StepFailed " + std::string(kDash) + " sqlite: ", 0),
            0u)
      << text;
  EXPECT_NE(text.find(pg() ? "violates check constraint" : "CHECK constraint failed"), std::string::npos) << text;
  EXPECT_EQ(rows("SELECT id FROM child ORDER BY id"), (Rows{"1", "3"}));
  EXPECT_EQ(inbox(), Rows{});
  EXPECT_EQ(stored(s), 3u);
  EXPECT_EQ(ackPending(s), 0u);
}

// A key change is a delete of the old key and an upsert of the new one: when
// the upsert is refused, the delete is taken back with it, on both engines.
TEST_P(BatchApplyPeerTest, ARefusedKeyChangeLeavesTheRowUnderItsOldKey) {
  familyTables();
  CdcStream& s = stream();
  auto messages = publish(s, R"([{"table": "child", "data": {"id": 1, "n": 1}},
                                 {"table": "child", "data": {"id": 2, "old.id": 1, "n": -1}},
                                 {"table": "child", "data": {"id": 3}}])");
  StderrCapture err;
  ASSERT_TRUE(apply(s, messages));
  EXPECT_EQ(linesWith(err.text(), "child: event at seq 2 not applied: StepFailed"), 1u) << err.text();
  EXPECT_EQ(rows("SELECT id, n FROM child ORDER BY id"), (Rows{"1|1", "3|-"}));
  EXPECT_EQ(stored(s), 3u);
  EXPECT_EQ(ackPending(s), 0u);
}

// Holds for a missing parent are refused, so both attempts fail and every
// event gets a transaction of its own: applied + held + refused = offered.
TEST_P(BatchApplyPeerTest, BothAttemptsRefusedReplaysEventByEvent) {
  familyTables();
  refuseInserts("_qvx_inbox", "NEW.reason = 'missing-parent'");
  CdcStream& s = stream();
  auto messages = publish(s, R"([{"table": "parent", "data": {"id": 1}},
                                 {"table": "child", "data": {"id": 10, "parent": 99}},
                                 {"table": "child", "data": {"id": 11, "nope": 1}},
                                 [{"table": "child", "data": {"id": 12, "n": -1}}, {"table": "child", "data": {"id": 13}}]])");
  StderrCapture err;
  auto offered = apply(s, messages);
  ASSERT_TRUE(offered) << offered.error().name();
  EXPECT_EQ(*offered, 5u);
  const std::string text = err.text();
  EXPECT_EQ(linesWith(text, "batch of 4 message(s) refused as a unit"), 1u) << text;
  EXPECT_EQ(linesWith(text, "batch refused again"), 1u) << text;
  EXPECT_EQ(linesWith(text, "error(libqv): child: event at seq 2 could not be held (StepFailed: "), 1u) << text;
  EXPECT_EQ(linesWith(text, "warning(libqv): child: event at seq 4 refused alone (StepFailed: "), 1u) << text;
  EXPECT_EQ(linesWith(text, "warning(libqv): " + s.name +
                                ": isolated replay of 4 message(s): 2 applied, 1 held, 2 refused\n"),
            1u)
      << text;
  EXPECT_EQ(rows("SELECT id FROM parent"), Rows{"1"});
  EXPECT_EQ(rows("SELECT id FROM child"), Rows{"13"});
  EXPECT_EQ(rows("SELECT tbl, reason FROM _qvx_inbox"), Rows{"child|unknown-column"});
  EXPECT_EQ(stored(s), 4u);
  EXPECT_EQ(ackPending(s), 0u);
}

// When not even the last fallback can store the position, the call fails and
// nothing is acknowledged; the events committed one by one stay.
TEST_P(BatchApplyPeerTest, APositionThatCannotBeStoredAcknowledgesNothing) {
  follow("t", "CREATE TABLE t (id INTEGER PRIMARY KEY)", {"id"});
  refuseInserts("_qvx_stream_seq", "true");
  CdcStream& s = stream();
  auto messages = publish(s, R"([{"table": "t", "data": {"id": 1}}, {"table": "t", "data": {"id": 2}}])");
  auto offered = apply(s, messages);
  ASSERT_FALSE(offered);
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY id"), (Rows{"1", "2"}));
  EXPECT_EQ(stored(s), 0u);
  EXPECT_EQ(ackPending(s, 2), 2u);
}

TEST_P(BatchApplyPeerTest, UndecodableAndUnrepliableMessages) {
  follow("t", "CREATE TABLE t (id INTEGER PRIMARY KEY)", {"id"});
  CdcStream& s = stream();
  auto messages = publish(s, R"([{"table": "t", "data": {"id": 1}}, {"table": "t", "data": {"id": 2}},
                                 {"$cut": 2, "body": {"table": "t", "data": {"id": 3}}}])");
  ASSERT_EQ(messages.size(), 3u);
  StderrCapture err;
  ASSERT_TRUE(apply(s, messages));
  // The last message carries nothing: the position is the one before it, and
  // it is acknowledged with the rest.
  EXPECT_EQ(max_seq_, 2u);
  EXPECT_EQ(stored(s), 2u);
  EXPECT_EQ(ackPending(s), 0u);

  auto more = publish(s, R"([{"table": "t", "data": {"id": 4}}, {"table": "t", "data": {"id": 5}}])");
  ASSERT_EQ(more.size(), 2u);
  more[1].msg->reply.reset();
  ASSERT_TRUE(apply(s, more));
  EXPECT_EQ(stored(s), 5u);
  EXPECT_EQ(ackPending(s, 1), 1u);
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY id"), (Rows{"1", "2", "4", "5"}));
  EXPECT_EQ(err.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Engines, BatchApplyPeerTest, ::testing::Values(Engine::sqlite, Engine::postgres),
                         engineParamName);

// DuckDB batches go through the planned bulk path (bulk_apply_peer_test.cc);
// events without an operation are its singles: an applicable batch.
using DuckBatchPeerTest = BatchApplyPeerTest;
TEST_P(DuckBatchPeerTest, AnApplicableBatch) {
  follow("t", "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", {"id"});
  CdcStream& s = stream();
  auto messages = publish(s, R"([{"table": "t", "data": {"id": 1, "v": "a"}},
    [{"table": "t", "data": {"id": 2, "v": "b"}}, {"table": "t", "operation": "DELETE", "data": {"id": 1}}]])");
  StderrCapture err;
  auto offered = apply(s, messages);
  ASSERT_TRUE(offered) << offered.error().name();
  EXPECT_EQ(*offered, 3u);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(rows("SELECT id, v FROM t ORDER BY id"), Rows{"2|b"});
  EXPECT_EQ(stored(s), 2u);
  EXPECT_EQ(ackPending(s), 0u);
}
// A failed statement aborts a DuckDB transaction: the attempts end at it and
// the events go one by one, with no "not applied" line for the others.
TEST_P(DuckBatchPeerTest, AFailedStatementSendsTheBatchEventByEvent) {
  follow("t", "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER CHECK (n >= 0))", {"id"});
  CdcStream& s = stream();
  auto messages = publish(s, R"([{"table": "t", "data": {"id": 1, "n": 1}}, {"table": "t", "data": {"id": 2, "n": -1}},
                                 {"table": "t", "data": {"id": 3, "n": 3}}])");
  StderrCapture err;
  ASSERT_TRUE(apply(s, messages));
  const std::string text = err.text();
  EXPECT_EQ(linesWith(text, "not applied"), 0u) << text;
  EXPECT_EQ(linesWith(text, "warning(libqv): t: event at seq 2 refused alone ("), 1u) << text;
  EXPECT_EQ(linesWith(text, ": isolated replay of 3 message(s): 2 applied, 0 held, 1 refused\n"), 1u) << text;
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY id"), (Rows{"1", "3"}));
  EXPECT_EQ(stored(s), 3u);
  EXPECT_EQ(ackPending(s), 0u);
}
INSTANTIATE_TEST_SUITE_P(Duckdb, DuckBatchPeerTest, ::testing::Values(Engine::duckdb), engineParamName);

}  // namespace
}  // namespace qv::client::testing

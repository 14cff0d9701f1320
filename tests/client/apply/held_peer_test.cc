// Held events on SQLite and PostgreSQL, held by batches published by the
// JavaScript client: replay passes, their cap and summary line, and the order
// of a row's events while one of them waits.
#include "client/apply/apply_fixture.h"

namespace qv::client::testing {
namespace {

using Rows = std::vector<std::string>;
using HeldPeerTest = ApplyTest;

// The summary lines of the retry in `text`.
Rows summaries(const std::string& text) {
  Rows out;
  for (size_t at = text.find("fk held: "); at != std::string::npos; at = text.find("fk held: ", at + 1)) {
    out.push_back(text.substr(at, text.find('\n', at) - at));
  }
  return out;
}

TEST_P(HeldPeerTest, AParentAndChildHeldTogetherLandInTwoPasses) {
  familyTables();
  CdcStream& s = stream();
  // The child waits for its parent, the parent for a column the table lacks.
  auto messages = publish(s, R"([{"table": "child", "data": {"id": 10, "parent": 1}},
                                 {"table": "parent", "data": {"id": 1, "extra": "x"}}])");
  ASSERT_TRUE(apply(s, messages));
  EXPECT_EQ(rows("SELECT tbl, reason FROM _qvx_inbox ORDER BY id"),
            (Rows{"child|missing-parent", "parent|unknown-column"}));
  exec("ALTER TABLE parent ADD COLUMN extra TEXT");
  c_->states.find("parent")->cols.push_back("extra");

  StderrCapture err;
  std::vector<std::string> changed;
  c_->retryHeld(&changed);
  EXPECT_EQ(summaries(err.text()), Rows{"fk held: 2, applied on retry: 2, dropped: 0, still waiting: 0 (2 pass(es))"});
  EXPECT_EQ(rows("SELECT id, extra FROM parent"), Rows{"1|x"});
  EXPECT_EQ(rows("SELECT id FROM child"), Rows{"10"});
  EXPECT_EQ(inbox(), Rows{});
  EXPECT_EQ(changed, (Rows{"parent", "child"}));
}

// Twenty rows each waiting for the one before: one lands per pass, and the
// retry stops after sixteen passes.
TEST_P(HeldPeerTest, AtMostSixteenPasses) {
  follow("node", "CREATE TABLE node (id INTEGER PRIMARY KEY, up INTEGER REFERENCES node (id))", {"id"});
  std::string bodies = "[";
  for (int id = 20; id >= 1; --id) {
    bodies += std::string(id == 20 ? "" : ",") + R"({"table": "node", "data": {"id": )" + std::to_string(id) +
              R"(, "up": )" + std::to_string(id - 1) + "}}";
  }
  CdcStream& s = stream();
  auto messages = publish(s, bodies + "]");
  ASSERT_TRUE(apply(s, messages));
  ASSERT_EQ(inbox().size(), 20u);
  exec("INSERT INTO node (id) VALUES (0)");
  StderrCapture err;
  c_->retryHeld(nullptr);
  EXPECT_EQ(summaries(err.text()),
            Rows{"fk held: 20, applied on retry: 16, dropped: 0, still waiting: 4 (16 pass(es))"});
  EXPECT_EQ(rows("SELECT count(*), max(id) FROM node"), Rows{"17|16"});
  EXPECT_EQ(rows("SELECT min(attempts), max(attempts) FROM _qvx_inbox"), Rows{"16|16"});
}

// A pass that lands nothing is the last; rows that can never land go, the
// unreadable one without a line of its own.
TEST_P(HeldPeerTest, APassLandingNothingEndsTheRetry) {
  familyTables();
  CdcStream& s = stream();
  auto messages = publish(s, R"([{"table": "child", "data": {"id": 10, "parent": 1}}])");
  ASSERT_TRUE(apply(s, messages));
  auto bad = events(R"([{"table": "child", "data": {"id": 11, "n": -1}}])");
  ASSERT_TRUE(c_->holdEvent("child", bad[0], "unknown-column"));
  exec("INSERT INTO _qvx_inbox (tbl, lsn, ev, reason, held_at) VALUES ('child', 0, 'not json', 'missing-parent', 1)");

  StderrCapture err;
  c_->retryHeld(nullptr);
  const std::string text = err.text();
  EXPECT_EQ(summaries(text), Rows{"fk held: 3, applied on retry: 0, dropped: 2, still waiting: 1 (1 pass(es))"});
  EXPECT_NE(text.find("warning(libqv): DROPPED held event on child: StepFailed\n"), std::string::npos) << text;
  EXPECT_EQ(rows("SELECT reason, attempts FROM _qvx_inbox"), Rows{"missing-parent|1"});

  // Nothing lands and nothing is dropped: no line at all.
  StderrCapture quiet;
  c_->retryHeld(nullptr);
  EXPECT_EQ(quiet.text(), "");
  EXPECT_EQ(rows("SELECT attempts FROM _qvx_inbox"), Rows{"2"});
}

// A replay that fails takes back all of its event: the key change's delete of
// the old row goes with its refused upsert, and the row stays held.
TEST_P(HeldPeerTest, AFailedReplayLeavesNothingOfItsEvent) {
  familyTables();
  exec("INSERT INTO parent (id) VALUES (1)");
  exec("INSERT INTO child (id, parent, v) VALUES (3, 1, 'three')");
  auto evs = events(R"([{"table": "child", "data": {"id": 7, "old.id": 3, "parent": 2, "v": "moved"}}])");
  ASSERT_TRUE(c_->holdEvent("child", evs[0], "missing-parent"));
  c_->retryHeld(nullptr);
  EXPECT_EQ(rows("SELECT id, v FROM child"), Rows{"3|three"});
  EXPECT_EQ(rows("SELECT attempts FROM _qvx_inbox"), Rows{"1"});
  exec("INSERT INTO parent (id) VALUES (2)");
  c_->retryHeld(nullptr);
  EXPECT_EQ(rows("SELECT id, v FROM child"), Rows{"7|moved"});
}

// An update of a row whose insert waits for its parent waits behind it; the
// retry replays both in stream order, so the row ends with the update.
TEST_P(HeldPeerTest, AnUpdateWaitsBehindTheHeldInsertOfItsRow) {
  familyTables();
  CdcStream& s = stream();
  auto first = publish(s, R"([{"table": "child", "data": {"id": 7, "parent": 1, "v": "version 1"}}])");
  ASSERT_TRUE(apply(s, first));
  auto second = publish(s, R"([{"table": "parent", "data": {"id": 1}},
                               {"table": "child", "operation": "UPDATE", "data": {"id": 7, "parent": 1, "v": "version 2"}}])");
  ASSERT_TRUE(apply(s, second));
  EXPECT_EQ(rows("SELECT reason FROM _qvx_inbox ORDER BY id"), (Rows{"missing-parent", "behind-held"}));
  EXPECT_EQ(rows("SELECT id FROM child"), Rows{});

  StderrCapture err;
  c_->retryHeld(nullptr);
  EXPECT_EQ(rows("SELECT id, v FROM child"), Rows{"7|version 2"});
  EXPECT_EQ(summaries(err.text()), Rows{"fk held: 2, applied on retry: 2, dropped: 0, still waiting: 0 (1 pass(es))"});
  EXPECT_EQ(stored(s), 3u);
  EXPECT_EQ(ackPending(s), 0u);
}

// In the retry a row's later event stays held while an earlier one waits,
// even when the later one could land by itself.
TEST_P(HeldPeerTest, TheRetryKeepsTheOrderOfARow) {
  familyTables();
  CdcStream& s = stream();
  auto first = publish(s, R"([{"table": "child", "data": {"id": 7, "parent": 1, "v": "version 1"}}])");
  ASSERT_TRUE(apply(s, first));
  auto second = publish(s, R"([{"table": "parent", "data": {"id": 2}},
                               {"table": "child", "data": {"id": 7, "parent": 2, "v": "version 2"}}])");
  ASSERT_TRUE(apply(s, second));
  c_->retryHeld(nullptr);
  EXPECT_EQ(rows("SELECT id FROM child"), Rows{});
  EXPECT_EQ(rows("SELECT reason, attempts FROM _qvx_inbox ORDER BY id"), (Rows{"missing-parent|1", "behind-held|1"}));

  auto third = publish(s, R"([{"table": "parent", "data": {"id": 1}}])");
  ASSERT_TRUE(apply(s, third));
  c_->retryHeld(nullptr);
  EXPECT_EQ(rows("SELECT id, parent, v FROM child"), Rows{"7|2|version 2"});
  EXPECT_EQ(inbox(), Rows{});
}

// A key change away from a held row waits too, so the replayed insert cannot
// bring the old key back; a delete of a held row lands at once and discards
// what waits, and the row's next insert is not held behind anything.
TEST_P(HeldPeerTest, KeyChangesAndDeletesOfHeldRows) {
  familyTables();
  CdcStream& s = stream();
  auto first = publish(s, R"([{"table": "child", "data": {"id": 3, "parent": 1, "v": "three"}},
                              {"table": "child", "data": {"id": 4, "parent": 1, "v": "four"}}])");
  ASSERT_TRUE(apply(s, first));
  auto second = publish(s, R"([{"table": "parent", "data": {"id": 1}},
                               {"table": "child", "data": {"id": 7, "old.id": 3, "parent": 1, "v": "moved"}},
                               {"table": "child", "operation": "DELETE", "data": {"id": 4}},
                               {"table": "child", "data": {"id": 4, "parent": 1, "v": "again"}}])");
  ASSERT_TRUE(apply(s, second));
  EXPECT_EQ(rows("SELECT reason FROM _qvx_inbox ORDER BY id"), (Rows{"missing-parent", "behind-held"}));
  EXPECT_EQ(rows("SELECT id, v FROM child ORDER BY id"), Rows{"4|again"});

  c_->retryHeld(nullptr);
  EXPECT_EQ(rows("SELECT id, v FROM child ORDER BY id"), (Rows{"4|again", "7|moved"}));
  EXPECT_EQ(inbox(), Rows{});
}

// A body may nest 1000 levels; a blob at the deepest becomes a {"$bin": ...}
// object one level deeper in the held text, which must still be replayed.
TEST_P(HeldPeerTest, AnEventAsDeepAsABodyMayNestIsReplayed) {
  familyTables();
  msgpack::Value deep = msgpack::Bin{"\x07"};
  for (int level = 3; level <= 1000; ++level) deep = msgpack::Array{std::move(deep)};
  const msgpack::Value body =
      msgpack::Map{{"table", "child"}, {"data", msgpack::Map{{"id", 10}, {"parent", 1}, {"v", std::move(deep)}}}};
  auto ev = decodeMsgpack(msgpack::encode(body));
  ASSERT_TRUE(ev) << ev.error().name();
  ASSERT_TRUE(c_->holdEvent("child", *ev, "missing-parent"));
  exec("INSERT INTO parent (id) VALUES (1)");
  c_->retryHeld(nullptr);
  EXPECT_EQ(rows("SELECT id FROM child"), Rows{"10"});
  EXPECT_EQ(inbox(), Rows{});
}

INSTANTIATE_TEST_SUITE_P(Engines, HeldPeerTest, ::testing::Values(Engine::sqlite, Engine::postgres), engineParamName);

// DuckDB has no savepoints: there the replay's statements commit one by one.
using DuckHeldPeerTest = ApplyTest;
TEST_P(DuckHeldPeerTest, AHeldEventLandsOnceItsColumnExists) {
  follow("t", "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", {"id"});
  CdcStream& s = stream();
  auto messages = publish(s, R"([{"table": "t", "data": {"id": 1, "extra": "x"}}, {"table": "t", "data": {"id": 2}}])");
  ASSERT_TRUE(apply(s, messages));
  EXPECT_EQ(rows("SELECT reason FROM _qvx_inbox"), Rows{"unknown-column"});
  c_->retryHeld(nullptr);
  EXPECT_EQ(rows("SELECT attempts FROM _qvx_inbox"), Rows{"1"});
  exec("ALTER TABLE t ADD COLUMN extra TEXT");
  c_->states.find("t")->cols.push_back("extra");
  c_->retryHeld(nullptr);
  EXPECT_EQ(rows("SELECT id, extra FROM t ORDER BY id"), (Rows{"1|x", "2|-"}));
  EXPECT_EQ(inbox(), Rows{});
}
INSTANTIATE_TEST_SUITE_P(Duckdb, DuckHeldPeerTest, ::testing::Values(Engine::duckdb), engineParamName);

}  // namespace
}  // namespace qv::client::testing

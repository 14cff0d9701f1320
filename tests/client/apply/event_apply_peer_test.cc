// One event at a time on SQLite and PostgreSQL, the events published by the
// JavaScript client and fetched from a real stream: seed-anchor gating, the
// column check, deletes, key changes, upserts, foreign keys, the pruning of
// held events and the version floor.
#include "client/apply/apply_fixture.h"

namespace qv::client::testing {
namespace {

using Rows = std::vector<std::string>;
using EventApplyPeerTest = ApplyTest;

TEST_P(EventApplyPeerTest, LiveEventsAtOrBelowTheirStreamsAnchorAreGated) {
  TableState& t = follow("t", "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", {"id"});
  CdcStream& a = stream();
  CdcStream& b = stream();
  CdcStream& c = stream();
  // A at 2 gates sequences 1 and 2; B's anchor at 0 gates nothing; C has none.
  t.anchors = {{a.name, 2, 0}, {b.name, 0, 0}};
  auto on_a = publish(a, R"([{"table": "t", "data": {"id": 1}}, {"table": "t", "data": {"id": 2}},
                             {"table": "t", "data": {"id": 3}}])");
  auto on_b = publish(b, R"([{"table": "t", "data": {"id": 4}}])");
  auto on_c = publish(c, R"([{"table": "t", "data": {"id": 5}}])");
  std::vector<std::string> changed;
  for (auto [s, m] : {std::pair{&a, &on_a}, {&b, &on_b}, {&c, &on_c}}) ASSERT_TRUE(apply(*s, *m, &changed));
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY id"), (Rows{"3", "4", "5"}));
  EXPECT_EQ(c_->gated, 2u);
  // Gated events count as landed: the table is reported, the position moves.
  EXPECT_EQ(changed, Rows{"t"});
  EXPECT_EQ(stored(a), 3u);
}

TEST_P(EventApplyPeerTest, ReplayedEventsAreGatedBelowTheLowestCutoffLsn) {
  TableState& t = follow("t", "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", {"id"});
  t.anchors = {{"A", 9, 500}, {"B", 9, 300}};
  auto evs = events(R"([{"table": "t", "lsn": 299, "data": {"id": 1}}, {"table": "t", "lsn": 300, "data": {"id": 2}},
                        {"table": "t", "data": {"id": 3}}, {"table": "t", "lsn": 0, "data": {"id": 4}},
                        {"table": "t", "lsn": "42", "data": {"id": 5}}])");
  for (const json::Value& ev : evs) ASSERT_TRUE(c_->applyEvent("t", ev, "", 0));
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY id"), (Rows{"2", "3", "4", "5"}));
  EXPECT_EQ(c_->gated, 1u);
}

struct RowCase {
  const char* what;
  const char* before;  // INSERT values, or ""
  const char* ev;      // body of one event on table t
  const char* error;   // expected failure, or nullptr
  Rows after;          // id|v of every row
};

TEST_P(EventApplyPeerTest, DeletesKeyChangesAndUpserts) {
  const RowCase cases[] = {
      {"delete ignores unknown columns",
       "(1, 'a', NULL)",
       R"({"table": "t", "operation": "DELETE", "data": {"id": 1, "nope": 2}})",
       nullptr,
       {}},
      {"upsert with an unknown column",
       "(1, 'a', NULL)",
       R"({"table": "t", "data": {"id": 1, "v": "b", "nope": 2}})",
       "SchemaBehind",
       {"1|a"}},
      {"key change 3 to 7",
       "(3, 'three', NULL), (4, 'four', NULL)",
       R"({"table": "t", "data": {"id": 7, "old.id": 3, "v": "seven"}})",
       nullptr,
       {"4|four", "7|seven"}},
      {"old key equal to the new one",
       "(3, 'three', NULL), (7, 'x', NULL)",
       R"({"table": "t", "data": {"id": 7, "old.id": 7, "v": "y"}})",
       nullptr,
       {"3|three", "7|y"}},
      {"UPDATE of a missing key inserts",
       "",
       R"({"table": "t", "operation": "UPDATE", "data": {"id": 9, "v": "n"}})",
       nullptr,
       {"9|n"}},
      {"UPDATE of a stored key",
       "(9, 'old', NULL)",
       R"({"table": "t", "operation": "UPDATE", "data": {"id": 9, "v": "new"}})",
       nullptr,
       {"9|new"}},
      {"tombstone beats UPDATE",
       "(1, 'a', NULL), (2, 'b', NULL)",
       R"({"table": "t", "operation": "UPDATE", "data": {"id": 1, "gone": 0}})",
       nullptr,
       {"2|b"}},
      {"no data", "(1, 'a', NULL)", R"({"table": "t", "operation": "DELETE"})", nullptr, {"1|a"}},
  };
  TableState& t = follow("t", "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, gone INTEGER)", {"id"});
  t.tombstone_col = "gone";
  std::string bodies = "[";
  for (const RowCase& rc : cases) bodies += std::string(bodies.size() > 1 ? "," : "") + rc.ev;
  auto evs = events(bodies + "]");
  ASSERT_EQ(evs.size(), std::size(cases));
  for (size_t i = 0; i < evs.size(); ++i) {
    const RowCase& rc = cases[i];
    exec("DELETE FROM t");
    if (*rc.before != '\0') exec(std::string("INSERT INTO t (id, v, gone) VALUES ") + rc.before);
    auto r = c_->applyEvent("t", evs[i], "S", 1);
    if (rc.error == nullptr) {
      EXPECT_TRUE(r) << rc.what << ": " << r.error().name();
    } else {
      EXPECT_EQ(r ? "applied" : r.error().name(), std::string(rc.error)) << rc.what;
    }
    EXPECT_EQ(rows("SELECT id, v FROM t ORDER BY id"), rc.after) << rc.what;
  }
}

// A refused upsert or delete waits for its parent (FkHeld); a refused delete
// of the old key of a key change is an ordinary failure.
TEST_P(EventApplyPeerTest, ForeignKeyRefusals) {
  familyTables();
  exec("INSERT INTO parent (id, name) VALUES (1, 'p1')");
  exec("INSERT INTO child (id, parent) VALUES (10, 1)");
  auto evs = events(R"([{"table": "child", "data": {"id": 11, "parent": 2}},
                        {"table": "parent", "operation": "DELETE", "data": {"id": 1}},
                        {"table": "parent", "data": {"id": 5, "old.id": 1, "name": "moved"}}])");
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(c_->applyEvent("child", evs[0], "S", 1).error(), Error(Code::FkHeld));
  EXPECT_EQ(c_->applyEvent("parent", evs[1], "S", 2).error(), Error(Code::FkHeld));
  EXPECT_EQ(c_->applyEvent("parent", evs[2], "S", 3).error(), Error(storage::Error::StepFailed));
  EXPECT_EQ(rows("SELECT id FROM parent"), Rows{"1"});
  EXPECT_EQ(rows("SELECT id, parent FROM child"), Rows{"10|1"});
}

TEST_P(EventApplyPeerTest, ADeleteDiscardsHeldEventsOfItsKeyOnly) {
  familyTables();
  auto evs = events(R"([{"table": "child", "data": {"id": 5, "parent": 1}},
                        {"table": "child", "data": {"id": "5", "parent": 1}},
                        {"table": "child", "data": {"id": 6, "parent": 1}},
                        {"table": "parent", "data": {"id": 5}},
                        {"table": "child", "operation": "DELETE", "data": {"id": 5}},
                        {"table": "child", "data": {"id": 5, "parent": 5, "v": "again"}}])");
  ASSERT_EQ(evs.size(), 6u);
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(c_->holdEvent("child", evs[i], "missing-parent"));
  ASSERT_TRUE(c_->holdEvent("parent", evs[3], "unknown-column"));
  StderrCapture err;
  ASSERT_TRUE(c_->applyEvent("child", evs[4], "S", 1));
  EXPECT_EQ(
      rows("SELECT tbl, ev FROM _qvx_inbox ORDER BY id"),
      (Rows{R"(child|{"table":"child","data":{"id":"5","parent":1}})",
            R"(child|{"table":"child","data":{"id":6,"parent":1}})", R"(parent|{"table":"parent","data":{"id":5}})"}));
  const std::string text = err.text();
  const std::string line = "info(libqv): child: a held event for a row deleted upstream was discarded\n";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line)) << text;
  // Nothing of row 5 waits any longer: its next change lands at once.
  exec("INSERT INTO parent (id) VALUES (5)");
  EXPECT_TRUE(c_->applyEvent("child", evs[5], "S", 2));
  EXPECT_EQ(rows("SELECT id, v FROM child"), Rows{"5|again"});
}

// An array column takes PostgreSQL's literal there; SQLite keeps the JSON text.
TEST_P(EventApplyPeerTest, ArrayValues) {
  TableState& t = follow(
      "t", std::string("CREATE TABLE t (id INTEGER PRIMARY KEY, tags ") + (pg() ? "INTEGER[])" : "TEXT)"), {"id"});
  t.array_cols = {"tags"};
  auto evs = events(R"([{"table": "t", "data": {"id": 1, "tags": [1, 2]}}])");
  ASSERT_TRUE(c_->applyEvent("t", evs[0], "S", 1)) << c_->st->errMsg();
  EXPECT_EQ(rows(pg() ? "SELECT tags::text FROM t" : "SELECT tags FROM t"), Rows{pg() ? "{1,2}" : "[1,2]"});
}

TEST_P(EventApplyPeerTest, TheVersionFloorOnlyRises) {
  familyTables();
  c_->states.find("child")->version_col = "v";
  c_->rebase.put("child/9", Rebase{});
  const std::string long_version = "2024-06-01T00:00:00." + std::string(60, '1') + "Z";
  auto evs = events(R"([{"table": "child", "data": {"id": 1, "v": "2024-06-01 10:00:00.5+00"}},
                        {"table": "child", "data": {"id": 2, "v": "2024-01-01T00:00:00Z"}},
                        {"table": "child", "data": {"id": 3, "v": ")" +
                    long_version + R"("}},
                        {"table": "child", "data": {"id": 4, "parent": 8, "v": "2024-07-01T00:00:00Z"}}])");
  ASSERT_EQ(evs.size(), 4u);
  ASSERT_TRUE(c_->applyEvent("child", evs[0], "S", 1));
  EXPECT_EQ(c_->seen_floor, "2024-06-01T10:00:00.500000Z");
  EXPECT_TRUE(c_->rebase_due);
  ASSERT_TRUE(c_->applyEvent("child", evs[1], "S", 2));
  ASSERT_TRUE(c_->applyEvent("child", evs[2], "S", 3));
  EXPECT_EQ(c_->seen_floor, "2024-06-01T10:00:00.500000Z");
  // Raised before the write, so a refused row still moves it.
  EXPECT_EQ(c_->applyEvent("child", evs[3], "S", 4).error(), Error(Code::FkHeld));
  EXPECT_EQ(c_->seen_floor, "2024-07-01T00:00:00.000000Z");
}

// Only a real version raises the floor: any other text sorts after every
// stamp still to come and would end local writes with VersionTooLong, at
// once (64 bytes) or after some dozens of stamps.
TEST_P(EventApplyPeerTest, OnlyARealVersionRaisesTheFloor) {
  familyTables();
  c_->states.find("child")->version_col = "v";
  for (const std::string& text : {std::string(64, 'z'), std::string("zzz"), std::string("2024-06-01T00:00:00")}) {
    c_->seen_floor = "2024-01-01T00:00:00.000000Z";
    c_->last_version.clear();
    auto evs = events(R"([{"table": "child", "data": {"id": 1, "v": ")" + text + R"("}}])");
    ASSERT_TRUE(c_->applyEvent("child", evs[0], "S", 1)) << text;
    EXPECT_EQ(c_->seen_floor, "2024-01-01T00:00:00.000000Z") << text;
    for (int i = 0; i < 100; ++i) {
      auto stamp = c_->registerStamp();
      ASSERT_TRUE(stamp) << text << " stamp " << i << ": " << stamp.error().name();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, EventApplyPeerTest, ::testing::Values(Engine::sqlite, Engine::postgres),
                         engineParamName);

}  // namespace
}  // namespace qv::client::testing

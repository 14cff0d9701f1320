// Descriptor application on the three real engines: table states, resets
// after a migration, seed epochs and anchors, dropped tables, unusable
// names, foreign keys per engine, and the array and vector fix-up.
#include <functional>

#include "schema_fixture.h"

namespace qv::client::testing {
namespace {

using jetstream::testing::StderrCapture;
using Names = std::vector<std::string>;

const std::string kBase = desc({{"id", "INTEGER", "bigint"}, {"a", "TEXT", "text"}});

class Apply : public SchemaTest {
 protected:
  Res<void> apply(const std::string& text, const std::string& table = "t") {
    return c_->applyDescriptor(table, parsed(text));
  }
  void applyOk(const std::string& text, const std::string& table = "t") {
    auto r = apply(text, table);
    ASSERT_TRUE(r) << r.error().name() << ": " << st().errMsg();
  }
  TableState& state(const std::string& table = "t") {
    TableState* s = c_->states.find(table);
    EXPECT_NE(s, nullptr) << table;
    static TableState none;
    return s != nullptr ? *s : none;
  }
  // Whether `lines` appear in the log in this order.
  static bool inOrder(const std::string& log, const Names& lines) {
    size_t at = 0;
    for (const std::string& line : lines) {
      at = log.find(line, at);
      if (at == std::string::npos) return false;
      at += line.size();
    }
    return true;
  }
};

TEST_P(Apply, FirstStartThenTheSameDescriptorAgain) {
  StderrCapture err;
  applyOk(kBase);  // no bookkeeping tables yet: their reads and deletes fail quietly
  EXPECT_TRUE(err.contains("t: created \xe2\x80\x94 watermark dropped, re-seeding from a fresh full")) << err.text();
  EXPECT_TRUE(c_->reseed_pending);
  EXPECT_EQ(state().pk, Names{"id"});
  EXPECT_EQ(state().cols, (Names{"id", "a"}));
  EXPECT_EQ(state().routes, Names{"CDC_PUBLIC"});
  EXPECT_FALSE(state().shared_route);
  EXPECT_TRUE(state().anchors.empty());

  ASSERT_TRUE(c_->ensureBookkeeping());
  c_->reseed_pending = false;
  state().dk_order = Names{"a", "id"};
  applyOk(kBase);
  // Unchanged: the state stays, and with no watermark row a re-seed is due.
  EXPECT_EQ(state().dk_order, (Names{"a", "id"}));
  EXPECT_TRUE(c_->reseed_pending);
}

// Every field the descriptor decides takes effect at once, even when the
// table itself needs no change.
TEST_P(Apply, ChangedFieldsTakeEffectWithoutARestart) {
  struct Case {
    std::string name;
    std::string extra;
    std::function<bool(const TableState&)> holds;
  };
  const Case cases[] = {
      {"tombstone column", R"("tombstone_column":"a")", [](const TableState& s) { return s.tombstone_col == "a"; }},
      {"version column", R"("version_column":"a")", [](const TableState& s) { return s.version_col == "a"; }},
      {"tenant column", R"("tenant_column":"a")",
       [](const TableState& s) {
         return s.tenant_col == "a" && s.routes == Names{"CDC_acme"} && s.shared_route == "CDC_PUBLIC";
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    open();
    c_->tenants = {"acme"};
    applyOk(kBase);
    state().dk_order = Names{"id", "a"};
    applyOk(desc({{"id", "INTEGER", "bigint"}, {"a", "TEXT", "text"}}, R"("pk_columns":["id"],)" + k.extra));
    EXPECT_TRUE(k.holds(state()));
    EXPECT_EQ(state().dk_order, (Names{"id", "a"}));
  }
  // A vector type under the same name, which the replica declares alike
  // (SQLite as BLOB, DuckDB as FLOAT[2]; the test cluster has no vector types).
  open();
  const char* second_type = engine() == Engine::postgres ? "bytea" : "halfvec(2)";
  applyOk(desc({{"id", "INTEGER", "bigint"}, {"v", "BLOB", engine() == Engine::postgres ? "bytea" : "vector(2)"}}));
  applyOk(desc({{"id", "INTEGER", "bigint"}, {"v", "BLOB", second_type}}));
  if (engine() != Engine::postgres) {
    ASSERT_EQ(state().vec_cols.size(), 1u);
    EXPECT_EQ(state().vec_cols[0].kind, core::VecKind::halfvec);
  }

  // A changed table is read again by the bulk apply: its column order may differ.
  state().dk_order = Names{"id", "v"};
  applyOk(desc({{"id", "INTEGER", "bigint"}, {"v", "BLOB", second_type}, {"w", "TEXT", "text"}}));
  EXPECT_FALSE(state().dk_order);
  EXPECT_EQ(state().cols, (Names{"id", "v", "w"}));
}

TEST_P(Apply, ADroppedTableTakesItsViewHeldEventsAndQueuedWrites) {
  ASSERT_TRUE(c_->ensureBookkeeping());
  ASSERT_TRUE(c_->ensureOutbox());
  applyOk(kBase);
  applyOk(desc({{"id", "INTEGER", "bigint"}, {"a", "TEXT", "text"}, {"b", "TEXT", "text"}}));  // altered: a view
  ASSERT_TRUE(exists("t_view"));
  exec("INSERT INTO t (id, a) VALUES (1, 'x')");
  for (const char* tbl : {"t", "t", "t", "other"}) {
    exec(std::string("INSERT INTO _qvx_inbox (tbl, lsn, ev, reason, held_at) VALUES ('") + tbl + "', 1, '{}', 'r', 1)");
  }
  // Writes never sent.
  auto queue = [&](const char* id) {
    exec(std::string("INSERT INTO _quorvane_outbox (msg_id, subject, payload, tbl, row_id, created_at) VALUES ('") +
         id + "', 's', 'p', 't', '1', 1)");
    c_->outbox_sends.unpublished.insert(id);
  };
  queue("m1");
  queue("m2");

  // A descriptor without columns that is not marked dropped leaves all of it.
  StderrCapture suspended;
  applyOk(R"({"suspended":"upstream maintenance","dropped":false})");
  EXPECT_TRUE(suspended.contains("t: schema unusable (upstream maintenance) \xe2\x80\x94 skipped"));
  EXPECT_TRUE(c_->states.contains("t"));
  // "dropped" is read only without a column list.
  applyOk(desc({{"id", "INTEGER", "bigint"}, {"a", "TEXT", "text"}, {"b", "TEXT", "text"}},
               R"("pk_columns":["id"],"dropped":true)"));
  EXPECT_TRUE(exists("t"));

  StderrCapture err;
  applyOk(R"({"dropped":true})");
  EXPECT_TRUE(inOrder(err.text(), {"t: schema unusable (no columns) \xe2\x80\x94 skipped",
                                   "t: discarding 3 held event(s) \xe2\x80\x94 the table was dropped upstream",
                                   "t: 2 queued write(s) discarded \xe2\x80\x94 the table was dropped \xe2\x80\x94 "
                                   "surface this to the user",
                                   "t: dropped locally \xe2\x80\x94 the table was dropped upstream"}))
      << err.text();
  EXPECT_FALSE(exists("t"));
  EXPECT_FALSE(exists("t_view"));
  EXPECT_EQ(rows("SELECT tbl FROM _qvx_inbox"), "other");
  EXPECT_EQ(rows("SELECT count(*) FROM _quorvane_outbox"), "0");
  EXPECT_FALSE(c_->states.contains("t"));

  // A later descriptor brings it back; a re-key then discards its queued writes.
  applyOk(kBase);
  queue("m3");
  StderrCapture rekey;
  applyOk(desc({{"id", "INTEGER", "bigint"}, {"a", "TEXT", "text"}}, R"("pk_columns":["a"])"));
  EXPECT_TRUE(rekey.contains("t: 1 queued write(s) discarded \xe2\x80\x94 the table was rekeyed")) << rekey.text();
}

// The queued writes never sent and the edits held for a rebase that a drop
// or an emptying migration discards are each reported lost, once, with the
// reason. A sent write waits, out of the outbox, for its verdict, which
// keeps its outcome once. A migration that keeps the rows keeps them all.
TEST_P(Apply, DiscardedWritesAreReportedLostOnce) {
  const std::string before = desc({{"id", "INTEGER", "bigint"}, {"s", "TEXT", "text"}});
  struct Case {
    const char* name;
    std::string next;
    const char* reason;   // none: nothing is discarded
    const char* verdict;  // for the sent write
    std::string outcome;  // its outcome's members after "columns"
  };
  const Case cases[] = {
      {"dropped upstream", R"({"dropped":true})", "table_dropped", R"({"status":"accepted","reason":"upsert"})",
       R"("outcome":"applied","reason":"upsert")"},
      {"re-keyed", desc({{"id", "INTEGER", "bigint"}, {"s", "TEXT", "text"}}, R"("pk_columns":["s"])"), "table_rekeyed",
       R"({"status":"failed","reason":"internal"})",
       R"("outcome":"lost","reason":"table_rekeyed","lostColumns":["s"])"},
      {"emptied by a refused conversion",
       desc({{"id", "INTEGER", "bigint"}, {"s", "INTEGER", "bigint", R"(,"required":true)"}}), "table_emptied",
       R"({"status":"rejected","sqlstate":"23505","detail":"dup"})",
       R"("outcome":"rejected","sqlstate":"23505","detail":"dup")"},
      {"altered", desc({{"id", "INTEGER", "bigint"}, {"s", "TEXT", "text"}, {"b", "TEXT", "text"}}), nullptr, "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    open();
    ASSERT_TRUE(c_->ensureBookkeeping());
    ASSERT_TRUE(c_->ensureOutbox());
    ASSERT_TRUE(c_->readyOutcomes());
    applyOk(before);
    exec("INSERT INTO t (id, s) VALUES (1, 'abc'), (2, NULL), (4, 'sent')");
    // Queued writes of t: two never sent (one with a payload that cannot be
    // read), one sent; and one of another table.
    exec(R"(INSERT INTO _quorvane_outbox (msg_id, subject, payload, tbl, row_id, created_at) VALUES )"
         R"(('m1', 's', '{"key":{"id":1},"version":"v1","data":{"s":"abc"}}', 't', '1', 1), )"
         R"(('m2', 's', 'p', 't', '2', 2), ('m3', 's', '{"key":{"id":1}}', 'other', '1', 3), )"
         R"(('m4', 's', '{"key":{"id":4},"version":"v4","data":{"s":"sent"}}', 't', '4', 4))");
    for (const char* id : {"m1", "m2", "m3"}) c_->outbox_sends.unpublished.insert(id);
    // Edits of t held for a rebase: r1, and r2 written again already as m1.
    for (const auto& [id, written] : {std::pair{"r1", false}, std::pair{"r2", true}}) {
      Rebase entry{"t",
                   R"({"id":1})",
                   R"({"s":"mine"})",
                   std::nullopt,
                   "2024-01-01T00:00:00.000000",
                   std::string("v-") + id,
                   std::nullopt};
      if (written) entry.rebased_as = "m1";
      ASSERT_TRUE(c_->keepRebase(st(), id, entry));
      c_->rebase.put(id, entry);
    }

    applyOk(k.next);
    if (k.reason == nullptr) {
      EXPECT_EQ(rows("SELECT msg_id FROM _quorvane_outbox ORDER BY msg_id"), "m1;m2;m3;m4");
      EXPECT_EQ(rows("SELECT msg_id FROM _qvx_rebase ORDER BY msg_id"), "r1;r2");
      EXPECT_TRUE(c_->takeOutcomes().empty());
      EXPECT_EQ(c_->pendingCount(), 4u);
      continue;
    }
    const std::string lost = std::string(R"("outcome":"lost","reason":")") + k.reason + "\"";
    EXPECT_EQ(
        c_->takeOutcomes(),
        (Names{R"({"msgId":"m1","version":"v1","table":"t","columns":["s"],)" + lost + R"(,"lostColumns":["s"]})",
               R"({"msgId":"m2","version":"","table":"t","columns":[],)" + lost + R"(,"lostColumns":[]})",
               R"({"msgId":"r1","version":"v-r1","table":"t","columns":["s"],)" + lost + R"(,"lostColumns":["s"]})"}));
    EXPECT_TRUE(c_->takeOutcomes().empty());
    EXPECT_EQ(rows("SELECT msg_id FROM _quorvane_outbox"), "m3");
    // The edit written again waits only to keep its "rebased" outcome.
    EXPECT_EQ(rows("SELECT msg_id FROM _qvx_rebase"), "r2");
    EXPECT_FALSE(c_->rebase.contains("r1"));
    EXPECT_TRUE(c_->rebase.contains("r2"));

    // The sent write waits for its verdict, which it alone settles.
    EXPECT_EQ(rows("SELECT msg_id, tbl, version, cols, reason FROM _qvx_unsettled"),
              std::string(R"(m4|t|v4|["s"]|)") + k.reason);
    EXPECT_EQ(c_->pendingCount(), 2u);
    auto settled = c_->settleVerdict("m4", k.verdict);
    ASSERT_TRUE(settled) << settled.error().name();
    EXPECT_TRUE(*settled);
    EXPECT_EQ(c_->takeOutcomes(),
              Names{R"({"msgId":"m4","version":"v4","table":"t","columns":["s"],)" + k.outcome + "}"});
    EXPECT_EQ(rows("SELECT count(*) FROM _qvx_unsettled"), "0");
    EXPECT_EQ(c_->pendingCount(), 1u);
    settled = c_->settleVerdict("m4", k.verdict);
    ASSERT_TRUE(settled);
    EXPECT_FALSE(*settled);
    EXPECT_TRUE(c_->takeOutcomes().empty());
  }
}

TEST_P(Apply, SeedEpochMoves) {
  applyOk(kBase);
  ASSERT_TRUE(c_->ensureBookkeeping());
  exec("INSERT INTO _qvx_generations (tbl, tenant, seed_epoch) VALUES ('t', 'x', 3), ('t', 'y', 3), ('u', 'x', 1)");
  c_->reseed_pending = false;
  StderrCapture up;
  applyOk(desc({{"id", "INTEGER", "bigint"}, {"a", "TEXT", "text"}}, R"("pk_columns":["id"],"seed_epoch":5)"));
  EXPECT_TRUE(up.contains(
      "t: seed epoch 3 -> 5 (quorvane_reseed) \xe2\x80\x94 watermark dropped, re-seeding from a fresh full"))
      << up.text();
  EXPECT_TRUE(c_->reseed_pending);
  EXPECT_EQ(rows("SELECT tbl FROM _qvx_generations"), "u");
  EXPECT_EQ(state().seed_epoch, 5);

  exec("INSERT INTO _qvx_generations (tbl, tenant, seed_epoch) VALUES ('t', 'x', 5)");
  c_->reseed_pending = false;
  StderrCapture down;
  applyOk(desc({{"id", "INTEGER", "bigint"}, {"a", "TEXT", "text"}}, R"("pk_columns":["id"],"seed_epoch":3)"));
  EXPECT_TRUE(
      down.contains("t: descriptor carries seed epoch 3, the replica was seeded under 5 \xe2\x80\x94 nothing to do"))
      << down.text();
  EXPECT_FALSE(c_->reseed_pending);
  EXPECT_EQ(rows("SELECT count(*) FROM _qvx_generations WHERE tbl = 't'"), "1");
  EXPECT_EQ(state().seed_epoch, 3);
}

TEST_P(Apply, AnchorsTakeTheHighestSequenceOfEachStream) {
  ASSERT_TRUE(c_->ensureBookkeeping());
  ASSERT_TRUE(c_->migrateTable(st(), "t", parsed(kBase)));  // the table exists, so no reset drops the rows
  exec(
      "INSERT INTO _qvx_generations (tbl, tenant, anchor_stream, anchor_seq, cutoff_lsn) VALUES "
      "('t', 'a', 'CDC_PUBLIC', 10, 100), ('t', 'b', 'CDC_PUBLIC', 12, 120), ('t', 'c', 'CDC_x', 0, 1), "
      "('t', 'd', 'CDC_y', NULL, 1), ('t', 'e', 'CDC_z', 5, NULL), ('u', 'a', 'CDC_PUBLIC', 99, 9)");
  applyOk(kBase);
  std::string got;
  for (const SeedAnchor& a : state().anchors) {
    got += a.stream + ":" + std::to_string(a.seq) + ":" + std::to_string(a.lsn) + " ";
  }
  EXPECT_EQ(got, "CDC_PUBLIC:12:120 CDC_z:5:0 ");
  EXPECT_TRUE(c_->reseed_pending);  // a new state always asks for a seed
}

TEST_P(Apply, UnusableNamesTouchNoSql) {
  Names bad = {"a-b", "a.b", "a\"b", "a b", std::string(60, 'a')};
  if (engine() == Engine::postgres) bad.push_back("Orders");
  for (const std::string& name : bad) {
    StderrCapture err;
    applyOk(kBase, name);
    applyOk(R"({"dropped":true})", name);
    EXPECT_TRUE(err.contains(": schema unusable (table name ")) << err.text();
  }
  StderrCapture err;
  applyOk(desc({{"id", "INTEGER", "bigint"}}, R"("pk_columns":["id"],"indexes":[{"name":"ix-1","columns":["id"]}])"));
  EXPECT_TRUE(err.contains("t: schema unusable (index \"ix-1\" holds a byte other than")) << err.text();
  if (engine() == Engine::sqlite) {
    applyOk(
        desc({{"id", "INTEGER", "bigint"}},
             R"("pk_columns":["id"],"foreign_keys":[{"columns":["id"],"references":"p.q","parent_columns":["id"]}])"));
    EXPECT_TRUE(err.contains("t: schema unusable (foreign-key parent \"p.q\"")) << err.text();
  }
  // Migration creates its shape table before anything else: it never ran.
  EXPECT_FALSE(exists("_qvx_shape"));
  EXPECT_TRUE(c_->states.empty());

  // A lower-case name is the same table on every pass.
  for (int pass = 0; pass < 3; ++pass) {
    applyOk(kBase, "orders");
    if (pass == 0) exec("INSERT INTO orders (id, a) VALUES (1, 'x'), (2, 'y')");
  }
  EXPECT_EQ(rows("SELECT id, a FROM orders ORDER BY id"), "1|x;2|y");
}

TEST_P(Apply, OnDemandAndTenantlessTables) {
  Options opts;
  opts.ondemand = {"t"};
  opts.principal = "ann";
  open(opts);
  StderrCapture err;
  applyOk(kBase);
  EXPECT_TRUE(err.contains("t: created \xe2\x80\x94 on demand, so no chain seed; rows arrive as query answers"));
  EXPECT_FALSE(err.contains("re-seeding"));
  EXPECT_TRUE(state().routes.empty());
  EXPECT_TRUE(c_->reseed_pending);  // the state is new

  c_->tenant_missing = true;
  applyOk(desc({{"id", "INTEGER", "bigint"}, {"org", "TEXT", "text"}}, R"("pk_columns":["id"],"tenant_column":"org")"),
          "scoped");
  EXPECT_TRUE(err.contains(
      "scoped: tenant-scoped and 'ann' has no tenant \xe2\x80\x94 not followed (the local rows stay as they are)"));
  EXPECT_TRUE(exists("scoped"));
  EXPECT_FALSE(c_->states.contains("scoped"));
}

// Foreign keys are declared on SQLite only; there a parent that is not local
// yet is left out until it is, and dropping a referenced table works.
TEST_P(Apply, ForeignKeysPerEngine) {
  const std::string child =
      desc({{"id", "INTEGER", "bigint"}, {"pid", "INTEGER", "bigint"}},
           R"("pk_columns":["id"],"foreign_keys":[{"columns":["pid"],"references":"p","parent_columns":["id"]}])");
  const std::string parent = desc({{"id", "INTEGER", "bigint"}});
  applyOk(child, "c");
  exec("INSERT INTO c (id, pid) VALUES (1, 7)");  // a parent not local yet refuses nothing
  applyOk(parent, "p");
  exec("INSERT INTO p (id) VALUES (7)");
  StderrCapture err;
  applyOk(child, "c");
  EXPECT_EQ(rows("SELECT id, pid FROM c"), "1|7");
  if (engine() == Engine::sqlite) {
    EXPECT_TRUE(err.contains("c: rebuilt")) << err.text();
    EXPECT_NE(st().tableDdl("c").value()->find("FOREIGN KEY"), std::string::npos);
    EXPECT_FALSE(st().execSimple("INSERT INTO c (id, pid) VALUES (2, 8)"));
  } else {
    EXPECT_FALSE(err.contains("c: rebuilt")) << err.text();
    exec("INSERT INTO c (id, pid) VALUES (2, 8)");
    exec("DELETE FROM c WHERE id = 2");
  }
  // The parent goes upstream; its children keep their rows, and every change
  // of theirs goes on (on SQLite a clause naming the parent would fail them
  // all: the child is rebuilt without it at once).
  applyOk(R"({"dropped":true})", "p");
  EXPECT_FALSE(exists("p"));
  EXPECT_EQ(rows("SELECT id, pid FROM c"), "1|7");
  if (engine() == Engine::sqlite) {
    EXPECT_EQ(rows("PRAGMA foreign_keys"), "1");
    EXPECT_TRUE(err.contains("c: foreign key to p left out until p is local")) << err.text();
    EXPECT_EQ(st().tableDdl("c").value()->find("FOREIGN KEY"), std::string::npos);
  }
  exec("INSERT INTO c (id, pid) VALUES (3, 9)");
  exec("UPDATE c SET pid = 8 WHERE id = 1");
  exec("DELETE FROM c WHERE id = 3");
  EXPECT_EQ(rows("SELECT id, pid FROM c"), "1|8");
  // Its next descriptor changes nothing more; the parent's return brings the
  // clause back with the rows.
  applyOk(child, "c");
  applyOk(parent, "p");
  exec("INSERT INTO p (id) VALUES (8)");
  applyOk(child, "c");
  EXPECT_EQ(rows("SELECT id, pid FROM c"), "1|8");
  if (engine() == Engine::sqlite) {
    EXPECT_NE(st().tableDdl("c").value()->find("FOREIGN KEY"), std::string::npos);
  }
}

// A PostgreSQL replica made when foreign keys were still declared there.
class PostgresApply : public Apply {};

TEST_P(PostgresApply, ForeignKeysAreNotDeclaredAndThoseOfAnOlderReplicaGo) {
  const std::string child =
      desc({{"id", "INTEGER", "bigint"}, {"pid", "INTEGER", "bigint"}},
           R"("pk_columns":["id"],"foreign_keys":[{"columns":["pid"],"references":"p","parent_columns":["id"]}])");
  applyOk(desc({{"id", "INTEGER", "bigint"}, {"n", "INTEGER", "bigint"}}), "p");
  applyOk(child, "c");
  const std::string fks = "SELECT count(*) FROM pg_constraint WHERE contype = 'f'";
  EXPECT_EQ(rows(fks), "0");
  exec("INSERT INTO p (id, n) VALUES (7, 1)");
  exec("INSERT INTO c (id, pid) VALUES (1, 7)");

  const std::string fk = "ALTER TABLE c ADD CONSTRAINT c_pid_fkey FOREIGN KEY (pid) REFERENCES p (id)";
  exec(fk);
  StderrCapture err;
  applyOk(desc({{"id", "INTEGER", "bigint"}, {"n", "TEXT", "text"}}), "p");  // a rebuild: its drop cascades
  EXPECT_TRUE(err.contains("p: dropping it removes the foreign keys that c hold on it")) << err.text();
  EXPECT_EQ(rows(fks), "0");

  exec(fk);
  applyOk(child, "c");
  EXPECT_TRUE(err.contains("c: foreign key c_pid_fkey dropped")) << err.text();
  EXPECT_EQ(rows(fks), "0");
  exec("DELETE FROM p");  // a full re-seed's wipe of the parent
  EXPECT_EQ(rows("SELECT id, pid FROM c"), "1|7");
}

TEST_P(Apply, ArrayAndVectorValuesForTheEngine) {
  TableState s;
  s.array_cols = {"tags", "unfinished", "num"};
  s.vec_cols = {VecCol{"v", 0, core::VecKind::vector}, VecCol{"s", 0, core::VecKind::sparsevec}};
  json::Value row = parsed(R"({"tags":["a b",null],"unfinished":"[1,2","num":5,"v":{"$bin":"AACAPwAAAEA="},)"
                           R"("s":{"$bin":"AwAAAAEAAAABAAAAAACAPw=="},"other":[1]})");
  ASSERT_TRUE(c_->pgArrayFixup(s, row));
  const std::string want[] = {
      // SQLite: untouched.
      R"({"tags":["a b",null],"unfinished":"[1,2","num":5,"v":{"$bin":"AACAPwAAAEA="},)"
      R"("s":{"$bin":"AwAAAAEAAAABAAAAAACAPw=="},"other":[1]})",
      // PostgreSQL: arrays and vectors as literals.
      R"({"tags":"{\"a b\",NULL}","unfinished":"[1,2","num":5,"v":"[1,2]","s":"{2:1}/3","other":[1]})",
      // DuckDB: vectors but the sparse one; arrays as they are.
      R"({"tags":["a b",null],"unfinished":"[1,2","num":5,"v":"[1,2]",)"
      R"("s":{"$bin":"AwAAAAEAAAABAAAAAACAPw=="},"other":[1]})",
  };
  EXPECT_EQ(json::toString(row), want[static_cast<int>(engine())]);

  json::Value bad = parsed(R"({"v":{"$bin":"AAAA"}})");  // 3 bytes: no float vector
  auto r = c_->pgArrayFixup(s, bad);
  EXPECT_EQ(r.has_value(), engine() == Engine::sqlite);
}

INSTANTIATE_TEST_SUITE_P(Postgres, PostgresApply, ::testing::Values(Engine::postgres), engineCaseName);
INSTANTIATE_TEST_SUITE_P(Engines, Apply, ::testing::Values(Engine::sqlite, Engine::postgres, Engine::duckdb),
                         engineCaseName);

}  // namespace
}  // namespace qv::client::testing

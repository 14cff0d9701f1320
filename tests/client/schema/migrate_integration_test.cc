// Table migration on the three real engines: every result, with the rows
// kept wherever a migration keeps them.
#include <functional>

#include "client/schema/descriptor.h"
#include "core/rebuild.h"
#include "schema_fixture.h"

namespace qv::client::testing {
namespace {

using jetstream::testing::StderrCapture;

class Migrate : public SchemaTest {};

const std::string kBase = desc({{"id", "INTEGER", "bigint"}, {"a", "TEXT", "text"}, {"b", "TEXT", "text"}});
// This and the next descriptor differ only in the type of n, so going from one to the other is a
// pure retype.
const std::string kNumber = desc({{"id", "INTEGER", "bigint"}, {"n", "INTEGER", "bigint"}});
const std::string kNumberAsText = desc({{"id", "INTEGER", "bigint"}, {"n", "TEXT", "text"}});
const std::string kIndexA = R"("indexes":[{"name":"ix_a","columns":["a"]}])";

// Each case opens a store, puts it in its starting state with before, migrates once to desc, then
// checks the result, the rows, the log and what is left in the database.
TEST_P(Migrate, EveryResult) {
  // The table as it was before the descriptor below arrives.
  auto base = [&] {
    // A failed ASSERT in a lambda leaves only the lambda, so the loop below has to ask
    // HasFatalFailure before it goes on.
    ASSERT_EQ(migrate(kBase).value(), Migration::created);
    exec("INSERT INTO t (id, a, b) VALUES (1, 'x', 'p'), (2, 'y', 'q')");
  };
  auto number = [&] {
    ASSERT_EQ(migrate(kNumber).value(), Migration::created);
    exec("INSERT INTO t (id, n) VALUES (1, 42)");
  };
  // Run directly instead of through migrate, this leaves a table that is not STRICT and has no
  // recorded shape.
  const std::string plain_table = "CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b TEXT)";
  const std::string two_rows = "1|x|p;2|y|q";
  struct Case {
    std::string name;
    std::function<void()> before;
    std::string desc;
    Migration want;
    std::string select;
    std::string rows;
    // Pieces of text that standard error must contain. They may stop in the middle of a message,
    // and an empty list checks nothing.
    std::vector<std::string> logs;
    bool sqlite_only = false;
  };
  // "renamed" maps the new name to the old one: with {"a2":"a"} column a2 takes over the values of
  // a. Entries whose old column does not exist (zz) or whose value is no string (q) have no
  // effect. A column missing from the new list, like b in the rename case, is dropped.
  const Case cases[] = {
      {"create", [] {}, kBase, Migration::created, "SELECT id FROM t", "", {}},
      {"unchanged drops an unlisted index",
       [&] {
         ASSERT_TRUE(migrate(desc({{"id", "INTEGER", "bigint"}, {"a", "TEXT", "text"}, {"b", "TEXT", "text"}},
                                  R"("pk_columns":["id"],)" + kIndexA)));
         exec("INSERT INTO t (id, a, b) VALUES (1, 'x', 'p'), (2, 'y', 'q')");
         // The descriptor does not know this index, but the columns still match it, so the result
         // is unchanged and not altered.
         exec("CREATE INDEX ix_extra ON t (b)");
       },
       desc({{"id", "INTEGER", "bigint"}, {"a", "TEXT", "text"}, {"b", "TEXT", "text"}},
            R"("pk_columns":["id"],)" + kIndexA),
       Migration::unchanged,
       "SELECT id, a, b FROM t ORDER BY id",
       two_rows,
       {}},
      {"an old table without a recorded shape keeps its rows",
       [&] {
         base();
         // Without the record the columns and key still match, so nothing is rekeyed. The check
         // after the migration expects the shape row to be back.
         exec("DELETE FROM _qvx_shape");
       },
       kBase,
       Migration::unchanged,
       "SELECT id, a, b FROM t ORDER BY id",
       two_rows,
       {}},
      {"rename, add with a default, drop",
       base,
       desc({{"id", "INTEGER", "bigint"}, {"a2", "TEXT", "text"}, {"c", "TEXT", "text", R"(,"default":"'z'")"}},
            R"("pk_columns":["id"],"renamed":{"a2":"a","zz":"nope","q":7})"),
       Migration::altered,
       "SELECT id, a2, c FROM t ORDER BY id",
       "1|x|z;2|y|z",
       {}},
      {"retype converts the values",
       number,
       kNumberAsText,
       Migration::rebuilt,
       "SELECT id, n FROM t",
       "1|42",
       {"t: 1 column(s) re-typed \xe2\x80\x94 rebuilding, rows kept"}},
      // The rebuild reads the columns again after the rename, so the renamed
      // column's values are carried.
      {"rename and retype in one descriptor",
       [&] {
         // Only k changes its type; n merely becomes m. The log therefore counts one re-typed
         // column, not two.
         ASSERT_TRUE(
             migrate(desc({{"id", "INTEGER", "bigint"}, {"n", "INTEGER", "bigint"}, {"k", "INTEGER", "bigint"}})));
         exec("INSERT INTO t (id, n, k) VALUES (1, 42, 7)");
       },
       desc({{"id", "INTEGER", "bigint"}, {"m", "INTEGER", "bigint"}, {"k", "TEXT", "text"}},
            R"("pk_columns":["id"],"renamed":{"m":"n"})"),
       Migration::rebuilt,
       "SELECT id, m, k FROM t",
       "1|42|7",
       {"t: 1 column(s) re-typed"}},
      // DuckDB refuses to rename a column of a table that has an index.
      {"rename on an indexed table",
       [&] {
         // The index is on b, not on the column being renamed: for DuckDB it is enough that the
         // table has an index, so it must be out of the way when the rename runs.
         ASSERT_TRUE(migrate(desc({{"id", "INTEGER", "bigint"}, {"a", "TEXT", "text"}, {"b", "TEXT", "text"}},
                                  R"("pk_columns":["id"],"indexes":[{"name":"ix_b","columns":["b"]}])")));
         exec("INSERT INTO t (id, a, b) VALUES (1, 'x', 'p'), (2, 'y', 'q')");
       },
       desc({{"id", "INTEGER", "bigint"}, {"a2", "TEXT", "text"}, {"b", "TEXT", "text"}},
            R"("pk_columns":["id"],"renamed":{"a2":"a"},"indexes":[{"name":"ix_b","columns":["b"]}])"),
       Migration::altered,
       "SELECT id, a2, b FROM t ORDER BY id",
       two_rows,
       {}},
      {"a table that is not STRICT",
       [&] {
         // Columns and key already match the descriptor, so the missing STRICT is the one reason
         // to rebuild.
         exec(plain_table);
         exec("INSERT INTO t (id, a, b) VALUES (1, 'x', 'p'), (2, 'y', 'q')");
       },
       kBase,
       Migration::rebuilt,
       "SELECT id, a, b FROM t ORDER BY id",
       two_rows,
       {"t: not a STRICT table \xe2\x80\x94 rebuilding, rows kept"},
       true},
      {"a new foreign key",
       [&] {
         exec("CREATE TABLE p (k TEXT PRIMARY KEY)");
         // These are the values of b in the two rows, so both rows still satisfy the new key when
         // they are copied.
         exec("INSERT INTO p (k) VALUES ('p'), ('q')");
         base();
       },
       desc({{"id", "INTEGER", "bigint"}, {"a", "TEXT", "text"}, {"b", "TEXT", "text"}},
            R"("pk_columns":["id"],"foreign_keys":[{"columns":["b"],"references":"p","parent_columns":["k"]}])"),
       Migration::rebuilt,
       "SELECT id, a, b FROM t ORDER BY id",
       two_rows,
       {},
       true},
      {"rekey with a recorded shape",
       base,
       desc({{"id", "INTEGER", "bigint"}, {"a", "TEXT", "text"}, {"b", "TEXT", "text"}}, R"("pk_columns":["id","a"])"),
       Migration::rekeyed,
       "SELECT id FROM t",
       "",
       {"t: key shape changed ([[\"id\",\""}},
      {"rekey without a recorded shape",
       [&] {
         // There is no recorded shape to compare, so the key the table really has, id, is held
         // against the wanted key, a. They differ, and the table ends up empty.
         exec(plain_table);
         exec("INSERT INTO t (id, a, b) VALUES (1, 'x', 'p')");
       },
       desc({{"id", "INTEGER", "bigint"}, {"a", "TEXT", "text"}, {"b", "TEXT", "text"}}, R"("pk_columns":["a"])"),
       Migration::rekeyed,
       "SELECT id FROM t",
       "",
       {"t: key shape changed (no recorded shape; the physical key decided -> [[\"a\",\""}},
      {"a refused conversion empties the table",
       [&] {
         ASSERT_TRUE(migrate(desc({{"id", "INTEGER", "bigint"}, {"s", "TEXT", "text"}})));
         // The required column refuses the NULL even where an engine can make a number of 'abc',
         // as SQLite's CAST does by giving 0. The migration still succeeds: the table takes its
         // new form without the rows.
         exec("INSERT INTO t (id, s) VALUES (1, 'abc'), (2, NULL)");
       },
       desc({{"id", "INTEGER", "bigint"}, {"s", "INTEGER", "bigint", R"(,"required":true)"}}),
       Migration::emptied,
       "SELECT id FROM t",
       "",
       {"t: rows could not be carried through the rebuild ("}},
      {"a lone work table is adopted",
       [&] {
         base();
         // This leaves the rows under the work name and no t. Once renamed back the table matches
         // the descriptor, so the result is unchanged.
         exec("ALTER TABLE t RENAME TO t__migrating");
       },
       kBase,
       Migration::unchanged,
       "SELECT id, a, b FROM t ORDER BY id",
       two_rows,
       {"t: a rebuild was interrupted before its rename \xe2\x80\x94 adopted t__migrating"}},
      // The rebuild's steps up to the drop of the table ran, then the process
      // died: the next pass renames the work table and finishes the change.
      {"a crash between the drop and the rename",
       [&] {
         number();
         // Must outlive cols: on SQLite and PostgreSQL the column list is borrowed from this
         // value, not copied.
         const json::Value wanted = parsed(kNumberAsText);
         auto cols = descriptorColumns(wanted, engine());
         auto steps = core::rebuildSteps("t", cols->value(), {"id"}, json::Value(json::Array()), {"id", "n"},
                                         engine() == Engine::sqlite);
         // Runs the first four steps, which have to end with the drop of t. The assertion after
         // the loop catches a change in the order or number of steps that would move the cut.
         for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(c_->execSql(st(), steps->asArray()[i].find("sql")->asString()));
         ASSERT_FALSE(exists("t"));
       },
       kNumberAsText,
       Migration::rebuilt,
       "SELECT id, n FROM t",
       "1|42",
       {"adopted t__migrating", "t: 1 column(s) re-typed"}},
      // PostgreSQL names the work table's key after it; the renamed table
      // must not take the next work table's key for a secondary index.
      {"a second rebuild",
       [&] {
         number();
         // n goes from integer to double to text here. Engines write a double that holds 42
         // differently as text ("42" or "42.0"), so this case compares the id alone.
         ASSERT_EQ(migrate(desc({{"id", "INTEGER", "bigint"}, {"n", "REAL", "double precision"}})).value(),
                   Migration::rebuilt);
       },
       kNumberAsText,
       Migration::rebuilt,
       "SELECT id FROM t",
       "1",
       {}},
  };
  for (const Case& k : cases) {
    if (k.sqlite_only && engine() != Engine::sqlite) continue;
    SCOPED_TRACE(k.name);
    // The setups expect their first migration to return created, so this must yield a database
    // without the previous case's t.
    open();
    k.before();
    if (HasFatalFailure()) return;
    // Starts after the setup, so messages from migrations run in before cannot satisfy the
    // expected log.
    StderrCapture err;
    auto got = migrate(k.desc);
    ASSERT_TRUE(got) << got.error().name() << ": " << st().errMsg();
    EXPECT_EQ(migrationName(*got), std::string(migrationName(k.want)));
    EXPECT_EQ(rows(k.select), k.rows);
    for (const std::string& line : k.logs) EXPECT_TRUE(err.contains(line)) << line << "\n" << err.text();
    // Holds for every result: no work table is left behind, and exactly one shape row is on
    // record, even when nothing changed or the rows were lost.
    EXPECT_FALSE(exists("t__migrating"));
    EXPECT_EQ(rows("SELECT count(*) FROM _qvx_shape WHERE tbl = 't'"), "1");
    // Only a table whose columns changed gets its view (again).
    const bool view_made = k.want != Migration::created && k.want != Migration::unchanged;
    // Rekeyed and emptied tables count as changed too. In the cases that want unchanged, the setup
    // went no further than created, so no earlier view can be there.
    EXPECT_EQ(exists("t_view"), view_made);
  }
}

TEST_P(Migrate, IndexesFollowTheDescriptor) {
  const std::string cols_only = desc({{"id", "INTEGER", "bigint"}, {"a", "TEXT", "text"}, {"b", "TEXT", "text"}},
                                     R"("pk_columns":["id"],"indexes":[{"name":"ix_ab","columns":["a","b"],)"
                                     R"("unique":true},{"name":"ix_b","columns":["b"],"unique":false}])");
  ASSERT_EQ(migrate(cols_only).value(), Migration::created);
  auto names = [&] {
    auto got = st().indexNames("t").value();
    // Engines may list indexes in different orders. The primary key's own index must not appear
    // among them, as the expected names show.
    std::sort(got.begin(), got.end());
    return got;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"ix_ab", "ix_b"}));
  exec("INSERT INTO t (id, a, b) VALUES (1, 'x', 'p')");
  // The unique index over two columns refuses a second (x, p).
  EXPECT_FALSE(st().execSimple("INSERT INTO t (id, a, b) VALUES (2, 'x', 'p')"));
  // Shares only a with the first row; the unique index is over the pair, so this one is accepted.
  exec("INSERT INTO t (id, a, b) VALUES (3, 'x', 'q')");
  // No "indexes": every secondary index goes; the primary key stays.
  ASSERT_EQ(migrate(kBase).value(), Migration::unchanged);
  // Losing both indexes still counted as unchanged, because that result speaks of the columns and
  // key, not of secondary indexes.
  EXPECT_EQ(names(), std::vector<std::string>{});
  EXPECT_FALSE(st().execSimple("INSERT INTO t (id, a, b) VALUES (1, 'dup', 'dup')"));
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY id"), "1;3");
}

TEST_P(Migrate, ViewsLeaveOutTheBookkeepingColumns) {
  ASSERT_TRUE(migrate(desc({{"uid", "TEXT", "text"}, {"metadata", "TEXT", "text"}}, R"("pk_columns":["uid"])")));
  ASSERT_EQ(migrate(desc({{"uid", "TEXT", "text"},
                          {"metadata", "TEXT", "text"},
                          {"updated_at", "TEXT", "text"},
                          {"inserted_at", "TEXT", "text"}},
                         R"("pk_columns":["uid"])"))
                .value(),
            Migration::altered);
  // The table was altered, but every column it has is one the view leaves out, and a view cannot
  // have zero columns.
  EXPECT_FALSE(exists("t_view"));
  ASSERT_EQ(migrate(desc({{"uid", "TEXT", "text"}, {"metadata", "TEXT", "text"}, {"title", "TEXT", "text"}},
                         R"("pk_columns":["uid"])"))
                .value(),
            Migration::altered);
  // Adding title gives the view its first column. The key uid and metadata stay out of it although
  // the table has them.
  EXPECT_EQ(columns("t_view"), std::vector<std::string>{"title"});
}

TEST_P(Migrate, WithoutAColumnListNothingIsTouched) {
  // In order: no column list at all, lists of the wrong type for both engine entries, and a
  // descriptor that is no object.
  for (const char* none : {R"({"pk_columns":["id"]})", R"({"sqlite":{"columns":1},"pg":[]})", "[]"}) {
    auto got = migrate(none);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Code::SchemaUnusable);
  }
  // The refusal comes before any bookkeeping is written, so not even the shape table exists.
  EXPECT_FALSE(exists("_qvx_shape"));
}

INSTANTIATE_TEST_SUITE_P(Engines, Migrate, ::testing::Values(Engine::sqlite, Engine::postgres, Engine::duckdb),
                         engineCaseName);

}  // namespace
}  // namespace qv::client::testing

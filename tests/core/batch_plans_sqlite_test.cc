// Chain, copy and bulk statements run on a real SQLite database: the version
// guard must hold, and a planned batch must leave the same table as applying
// its events one by one.
#include <gtest/gtest.h>

#include <random>

#include "core/cdc_batch.h"
#include "core/chain_upsert.h"
#include "core/json_helpers.h"
#include "core/row_plans.h"
#include "platform/json.h"
#include "sqlite3.h"
#include "core/sqlite_plan.h"
#include "support/temp_dir.h"

namespace qv::core {
namespace {

json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Owns one SQLite connection for a test. It cannot be copied, because two objects would then close
// the same handle. Its methods report failures through gtest instead of returning them, so a test
// can go on after a failed statement.
class Db {
 public:
  explicit Db(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    exec("PRAGMA synchronous=OFF");  // durability is not under test
  }
  // sqlite3_close refuses while a prepared statement is still open, so statements have to be
  // finalized before the Db goes away.
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Accepts several statements separated by semicolons, which the schema texts rely on, and
  // discards any rows.
  void exec(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db_);
  }

  // Runs one statement with its parameters bound as the storage layer binds
  // them (a blob marker as a blob, a bool as an integer).
  void run(const std::string& sql, const json::Array& params) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db_);
    // SQLite reads an unbound parameter as NULL, so without this check a plan with too few
    // parameters would quietly store nulls.
    ASSERT_EQ(sqlite3_bind_parameter_count(stmt), static_cast<int>(params.size())) << sql;
    bindPlanParams(stmt, params);
    int rc;
    // A statement takes full effect only when stepped to its end, so rows it may return are
    // skipped. A constraint failure ends the loop too and shows in the check of rc below.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
  }
  // For plans that carry their own "sql" and "params", as those that applyOne runs do.
  void run(const json::Value& plan) { run(plan.find("sql")->asString(), plan.find("params")->asArray()); }

  // One step is enough, since only the presence of a row matters. An error while stepping also
  // reads as false.
  bool exists(const json::Value& plan) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, plan.find("sql")->asString().c_str(), -1, &stmt, nullptr), SQLITE_OK);
    const json::Array& params = plan.find("params")->asArray();
    bindPlanParams(stmt, params);
    const bool found = sqlite3_step(stmt) == SQLITE_ROW;
    sqlite3_finalize(stmt);
    return found;
  }

  // Every row as quoted values, so a type difference shows as well.
  std::string dump(const std::string& table, const std::string& cols, const std::string& order) {
    const std::string sql = "SELECT " + cols + " FROM " + table + " ORDER BY " + order;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    std::string out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        // sqlite3_column_text returns a null pointer for SQL NULL, which must not be appended to a
        // string. Callers therefore wrap each column in quote(), which gives the text NULL instead
        // and also tells 1, 1.0 and '1' apart.
        out += reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        out += '|';
      }
      out += '\n';
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// gtest builds a new fixture for each test, so each test has its own directory and the same file
// name can be used again.
class BatchPlansOnSqlite : public ::testing::Test {
 protected:
  qv::testing::TempDir dir_{"batchplans"};
};

// Runs the same five rows through both upsert paths and expects the same table: only a strictly
// later version replaces a stored row, and a stored NULL version is never replaced.
TEST_F(BatchPlansOnSqlite, ChainAndCopyUpsertsKeepTheNewerVersion) {
  Db db(dir_.file("replica.db"));
  const ChainCols cols{"id", "name", "v"};
  const ChainCols id{"id"};
  const std::string dump_cols = "quote(id), quote(name), quote(v)";
  for (const bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "copy upsert" : "chain upsert");
    // The table is built anew for each path, so the copy upsert does not start from the result of
    // the chain upsert.
    db.exec("DROP TABLE IF EXISTS items; CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, v TEXT)");
    db.exec(
        "INSERT INTO items VALUES (1, 'one', '2024-01-01T00:00:00.000000Z'), (2, 'two', '2024-01-01T00:00:00.000000Z'),"
        " (3, 'three', '2024-01-01T00:00:00.000000Z'), (4, 'four', NULL)");
    const json::Value incoming = J(R"([
      [1, "newer", "2024-01-02T00:00:00.000000Z"],
      [2, "same", "2024-01-01T00:00:00.000000Z"],
      [3, "older", "2023-12-31T00:00:00.000000Z"],
      [4, "over null", "2025-01-01T00:00:00.000000Z"],
      [5, "fresh", "2024-01-01T00:00:00.000000Z"]])");
    if (!staged) {
      const std::string sql = *chainUpsertSql("items", cols, id, "v");
      for (const json::Value& row : incoming.asArray()) db.run(sql, *chainRowParams(row.asArray()));
    } else {
      // SQLite has no CREATE OR REPLACE; the statement the engines run is the same otherwise.
      db.exec(
          "DROP TABLE IF EXISTS temp._qvx_copy; CREATE TEMP TABLE _qvx_copy AS SELECT \"id\", \"name\", \"v\" FROM "
          "items LIMIT 0");
      for (const json::Value& row : incoming.asArray()) {
        db.run("INSERT INTO _qvx_copy VALUES (?, ?, ?)", *chainRowParams(row.asArray()));
      }
      // No parameters: the rows come from the staging table filled just above.
      db.run(*pgUpsertFromCopySql("items", cols, id, "v"), {});
    }
    EXPECT_EQ(db.dump("items", dump_cols, "id"),
              "1|'newer'|'2024-01-02T00:00:00.000000Z'|\n"
              "2|'two'|'2024-01-01T00:00:00.000000Z'|\n"
              "3|'three'|'2024-01-01T00:00:00.000000Z'|\n"
              "4|'four'|NULL|\n"
              "5|'fresh'|'2024-01-01T00:00:00.000000Z'|\n");
  }
}

// Without a version column there is no guard, so the incoming row wins even though its v, 'a',
// sorts before the stored 'b'.
TEST_F(BatchPlansOnSqlite, ChainUpsertWithoutVersionAndPlainInsert) {
  Db db(dir_.file("replica.db"));
  db.exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, v TEXT)");
  db.exec("INSERT INTO items VALUES (1, 'one', 'b')");
  db.run(*chainUpsertSql("items", {"id", "name", "v"}, {"id"}, std::nullopt), J(R"([1, "replaced", "a"])").asArray());
  // Names two of the three columns, so v of row 2 is left NULL.
  db.run(*chainInsertSql("items", {"id", "name"}), J(R"([2, "two"])").asArray());
  // Key 2 exists and there is no column besides the key to set, so the row must keep the name
  // 'two'.
  db.run(*chainUpsertSql("items", {"id"}, {"id"}, "v"), J("[2]").asArray());  // DO NOTHING
  EXPECT_EQ(db.dump("items", "quote(id), quote(name), quote(v)", "id"), "1|'replaced'|'a'|\n2|'two'|NULL|\n");
}

// The sync client's row-by-row apply of one change event.
void applyOne(Db& db, std::string_view table, const std::vector<std::string_view>& pk, const json::Value& event) {
  const json::Value& data = *event.find("data");
  const std::string& op = event.find("operation")->asString();
  if (op == "DELETE") {
    // The outer dereference takes the planner's result, the inner optional says whether there is a
    // statement to run at all.
    if (auto plan = *planDelete(table, pk, data)) db.run(*plan);
    return;
  }
  // The previous key is dealt with before the new one is written, so that the probe and the upsert
  // below see the table after the key change.
  if (auto plan = *planKeyChange(table, pk, data)) db.run(*plan);
  if (op == "UPDATE") {
    // An UPDATE of a missing row would change nothing and lose the event. So the row is looked for
    // first, and when it is absent, or there is no update to run, control falls through to the
    // upsert.
    auto probe = *planExists(table, pk, data);
    auto update = *planUpdate(table, pk, data);
    if (probe && update && db.exists(*probe)) return db.run(*update);
  }
  db.run(*planUpsert(table, pk, data));
}

// Random events over two tables, with repeated keys, partial rows, shuffled
// member order, key changes and deletes.
json::Value randomBatch(std::mt19937_64& rng, size_t n) {
  json::Array events;
  for (size_t i = 0; i < n; ++i) {
    // About one event in three goes to the table with the two-column key.
    const bool pairs = rng() % 3 == 0;
    json::Object data;
    std::vector<std::pair<std::string, json::Value>> members;
    // Six values for a batch of 30 events make repeated keys certain to occur, and with them
    // updates and deletes of rows written earlier in the batch.
    const int64_t key = static_cast<int64_t>(rng() % 6);
    if (pairs) {
      members.emplace_back("k1", json::Value(std::string(1, static_cast<char>('a' + rng() % 2))));
      members.emplace_back("k2", json::Value(key));
    } else {
      members.emplace_back("id", json::Value(key));
    }
    // Null, integer, fraction and text are equally likely, whatever the column's type. The
    // fraction .25 is exact in binary, so its way through JSON text cannot change it.
    auto value = [&]() -> json::Value {
      switch (rng() % 4) {
        case 0:
          return json::Value();
        case 1:
          return json::Value(static_cast<int64_t>(rng() % 100));
        case 2:
          return json::Value(static_cast<double>(rng() % 100) + 0.25);
        default:
          return json::Value("s" + std::to_string(rng() % 100));
      }
    };
    for (const char* c : pairs ? std::vector<const char*>{"x"} : std::vector<const char*>{"a", "b", "c"}) {
      // Each column is left out one time in four, which gives the partial rows that must not join
      // a full group as an UPDATE.
      if (rng() % 4 != 0) members.emplace_back(c, value());
    }
    // The members are appended in this order, so the shuffle varies the column order the planner
    // meets. "old.id" is added afterwards and stays last.
    std::shuffle(members.begin(), members.end(), rng);
    // The previous key is drawn from the same six values, so it may equal the new one, which is
    // then no key change.
    if (!pairs && rng() % 6 == 0) members.emplace_back("old.id", json::Value(static_cast<int64_t>(rng() % 6)));
    for (auto& [k, v] : members) data.append(k, v);

    // Inserts and updates are listed twice, so each makes up two fifths of the events and deletes
    // one fifth.
    static const char* kOps[] = {"INSERT", "INSERT", "UPDATE", "UPDATE", "DELETE"};
    json::Object event;
    event.append("table", json::Value(pairs ? "pairs" : "items"));
    event.append("operation", json::Value(kOps[rng() % 5]));
    event.append("data", json::Value(std::move(data)));
    events.emplace_back(std::move(event));
  }
  return json::Value(std::move(events));
}

// Applies each random batch twice, by applyOne alone on one database and by the plan on the other,
// and compares both tables after every batch.
TEST_F(BatchPlansOnSqlite, BulkPlanMatchesRowByRowApply) {
  const json::Value tables = J(R"({
    "items": {"columns":["id","a","b","c"],"pkCols":["id"]},
    "pairs": {"columns":["k1","k2","x"],"pkCols":["k1","k2"]}})");
  // The columns differ in affinity on purpose for the comparison: an integer 5 is stored as 5 in
  // a, 5.0 in b and '5' in c, and values unpacked from JSON must end up the same as bound ones.
  const char* schema =
      "CREATE TABLE items (id INTEGER PRIMARY KEY, a, b REAL, c TEXT);"
      "CREATE TABLE pairs (k1 TEXT NOT NULL, k2 INTEGER NOT NULL, x, PRIMARY KEY (k1, k2));";
  // The fixed seed repeats the same batches on each run, so a failure can be reproduced.
  std::mt19937_64 rng(5);
  size_t bulk_rows = 0;
  for (int round = 0; round < 40; ++round) {
    Db planned(dir_.file("planned" + std::to_string(round) + ".db"));
    Db reference(dir_.file("reference" + std::to_string(round) + ".db"));
    planned.exec(schema);
    reference.exec(schema);
    const json::Value events = randomBatch(rng, 30);
    const std::vector<std::string_view> items_pk{"id"}, pairs_pk{"k1", "k2"};
    auto pk = [&](std::string_view t) { return t == "items" ? items_pk : pairs_pk; };

    // One transaction per batch, as the apply runs it.
    reference.exec("BEGIN IMMEDIATE");
    for (const json::Value& e : events.asArray())
      applyOne(reference, e.find("table")->asString(), pk(e.find("table")->asString()), e);
    reference.exec("COMMIT");

    auto plan = planCdcBulk("sqlite", tables, events);
    ASSERT_TRUE(plan.has_value());
    planned.exec("BEGIN IMMEDIATE");
    // Segments must run in the order of the plan: a group closed by a delete has to be written
    // before that delete runs.
    for (const json::Value& segment : plan->asArray()) {
      const std::string& kind = segment.find("kind")->asString();
      if (kind == "bulk") {
        // All rows of a segment travel as one JSON text in a single parameter, which the statement
        // unpacks with json_each.
        json::Array param{json::Value(json::toString(*segment.find("rows")))};
        planned.run(segment.find("sql")->asString(), param);
        bulk_rows += segment.find("rows")->asArray().size();
      } else {
        ASSERT_EQ(kind, "single");
        // "event" is an index into the batch. The event goes through the same applyOne as on the
        // reference side, so a difference points to the bulk statements or the order of segments.
        const json::Value& e = events.asArray()[static_cast<size_t>(segment.find("event")->asInt())];
        applyOne(planned, e.find("table")->asString(), pk(e.find("table")->asString()), e);
      }
    }
    planned.exec("COMMIT");
    const std::string items_cols = "quote(id), quote(a), quote(b), quote(c)";
    const std::string pairs_cols = "quote(k1), quote(k2), quote(x)";
    ASSERT_EQ(planned.dump("items", items_cols, "id"), reference.dump("items", items_cols, "id"))
        << json::toString(events);
    ASSERT_EQ(planned.dump("pairs", pairs_cols, "k1, k2"), reference.dump("pairs", pairs_cols, "k1, k2"))
        << json::toString(events);
  }
  // 40 rounds of 30 events make 1200, so more than a quarter of them must have gone through bulk
  // statements.
  EXPECT_GT(bulk_rows, 300u);  // the comparison must mostly exercise bulk statements
}

}  // namespace
}  // namespace qv::core

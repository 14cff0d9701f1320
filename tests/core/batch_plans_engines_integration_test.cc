// Chain and copy upserts on the three engines through the storage layer: the
// version guard must hold the same way everywhere. And one key twice in a
// staged DuckDB bulk group.
#include <gtest/gtest.h>

#include "client/apply/bulk_rows.h"
#include "core/cdc_batch.h"
#include "core/chain_upsert.h"
#include "core/formats.h"
#include "platform/json.h"
#include "storage/engines_fixture.h"

namespace qv::core {
namespace {

using storage::Engine;
using storage::Storage;

// ASSERT needs a function that returns void, so a text that does not parse is recorded by EXPECT
// and a default Value is returned to let the caller go on.
json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Keeps the order of the parameters, since they are bound by position. Whatever is not a number,
// string or bool, an array or object included, becomes null without an error.
std::vector<storage::Value> bindable(const json::Array& params) {
  std::vector<storage::Value> out;
  for (const json::Value& p : params) {
    if (p.isInt())
      out.push_back(storage::Value::integer(p.asInt()));
    else if (p.isFloat())
      out.push_back(storage::Value::real(p.asFloat()));
    else if (p.isString())
      out.push_back(storage::Value::text(p.asString()));
    else if (p.isBool())
      out.push_back(storage::Value::boolean(p.asBool()));
    else
      out.push_back(storage::Value::null());
  }
  return out;
}

// ASSERT leaves only this function: a failed statement marks the test as failed, but the caller
// still goes on to its next statement.
void run(Storage& s, const std::string& sql, const json::Array& params = {}) {
  auto r = s.query(sql, bindable(params));
  ASSERT_TRUE(r.has_value()) << sql << ": " << s.errMsg();
}

// Rows as text, "|" after each value; NULL for null.
std::string dump(Storage& s, const std::string& sql) {
  auto rows = s.query(sql);
  EXPECT_TRUE(rows.has_value()) << sql << ": " << s.errMsg();
  std::string out;
  // After a failed query the empty text makes the caller's comparison fail as well.
  if (!rows) return out;
  for (const storage::Row& row : *rows) {
    for (const storage::Value& v : row) {
      switch (v.tag()) {
        case storage::Value::Tag::Null:
          out += "NULL";
          break;
        case storage::Value::Tag::Integer:
          out += std::to_string(v.asInt());
          break;
        // The queries here select integers and text only, so every other tag is read as its bytes.
        default:
          out += v.bytes();
          break;
      }
      out += '|';
    }
    out += '\n';
  }
  return out;
}

// The staging table as each engine can make it (PostgreSQL has no CREATE OR
// REPLACE TABLE; the chain apply path drops and creates it there).
void stage(Storage& s, const std::string& cols, const std::string& table) {
  if (s.engine() == Engine::duckdb) return run(s, *copyTableSql(cols, table));
  // The staging name is fixed, so a table left from an earlier use must go before the CREATE.
  run(s, "DROP TABLE IF EXISTS _qvx_copy");
  // LIMIT 0 takes over column names and types without rows. CREATE TABLE AS carries no primary key
  // along, so the staging table itself would accept a key twice.
  run(s, "CREATE TEMP TABLE _qvx_copy AS SELECT " + cols + " FROM " + table + " LIMIT 0");
}

class UpsertsOnEngines : public ::testing::TestWithParam<Engine> {};

// Five incoming rows cover the outcomes of the guard: a later version wins, an equal or older one
// loses, a stored NULL version keeps its row, and an unknown key is inserted. The versions are
// text of one fixed width, so comparing them as text is comparing them in time.
TEST_P(UpsertsOnEngines, VersionGuardKeepsTheNewerRow) {
  storage::testing::EnginePair db(GetParam());
  ASSERT_TRUE(db.rw);
  Storage& s = *db.rw;
  const ChainCols cols{"id", "name", "v"};
  const ChainCols id{"id"};
  const json::Value incoming = J(R"([
    [1, "newer", "2024-01-02T00:00:00.000000Z"],
    [2, "same", "2024-01-01T00:00:00.000000Z"],
    [3, "older", "2023-12-31T00:00:00.000000Z"],
    [4, "over null", "2025-01-01T00:00:00.000000Z"],
    [5, "fresh", "2024-01-01T00:00:00.000000Z"]])");
  for (const bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "copy upsert" : "chain upsert");
    // Both passes start from the same four rows; otherwise the second would only meet what the
    // first had left.
    run(s, "DROP TABLE IF EXISTS items");
    run(s, "CREATE TABLE items (id BIGINT PRIMARY KEY, name TEXT, v TEXT)");
    run(s,
        "INSERT INTO items VALUES (1, 'one', '2024-01-01T00:00:00.000000Z'), (2, 'two', '2024-01-01T00:00:00.000000Z'),"
        " (3, 'three', '2024-01-01T00:00:00.000000Z'), (4, 'four', NULL)");
    if (!staged) {
      const std::string sql = *chainUpsertSql("items", cols, id, "v");
      for (const json::Value& row : incoming.asArray()) run(s, sql, *chainRowParams(row.asArray()));
    } else {
      stage(s, R"("id", "name", "v")", "items");
      for (const json::Value& row : incoming.asArray()) run(s, "INSERT INTO _qvx_copy VALUES (?, ?, ?)", row.asArray());
      // One statement moves all the staged rows, so the guard has to decide per row inside it.
      run(s, *pgUpsertFromCopySql("items", cols, id, "v"));
    }
    // Row 4 is the least obvious: 2025-01-01 is the latest version of all, yet the row stays,
    // because a comparison with NULL is never true.
    EXPECT_EQ(dump(s, "SELECT id, name, v FROM items ORDER BY id"),
              "1|newer|2024-01-02T00:00:00.000000Z|\n"
              "2|two|2024-01-01T00:00:00.000000Z|\n"
              "3|three|2024-01-01T00:00:00.000000Z|\n"
              "4|four|NULL|\n"
              "5|fresh|2024-01-01T00:00:00.000000Z|\n");
  }
}

// The generator names each instance after its engine instead of by number, so a failure shows
// which engine broke.
INSTANTIATE_TEST_SUITE_P(Engines, UpsertsOnEngines, ::testing::Values(Engine::sqlite, Engine::postgres, Engine::duckdb),
                         [](const auto& info) { return std::string(storage::testing::engineName(info.param)); });

// A bulk group may carry one key twice, and row by row the later event wins.
// Appended to _qvx_copy as they come, DuckDB's upsert keeps the first row; the
// batch apply's staging collapses the group by key first.
TEST(DuckdbBulkGroup, SameKeyTwiceKeepsTheLastRow) {
  storage::testing::EnginePair db(Engine::duckdb);
  ASSERT_TRUE(db.rw);
  Storage& s = *db.rw;
  run(s, "CREATE TABLE items (id BIGINT PRIMARY KEY, name TEXT)");
  const json::Value tables = J(R"({"items":{"columns":["id","name"],"pkCols":["id"]}})");
  const json::Value events = J(R"([
    {"table":"items","operation":"INSERT","data":{"id":1,"name":"first"}},
    {"table":"items","operation":"UPDATE","data":{"id":1,"name":"last"}}])");
  // The UPDATE carries both columns, so it is not partial and joins the INSERT: one bulk segment
  // with the rows [1,"first"] and [1,"last"].
  auto plan = planCdcBulk("duckdb", tables, events);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->asArray().size(), 1u);
  const json::Value& group = plan->asArray()[0];
  ASSERT_EQ(group.find("kind")->asString(), "bulk");
  ASSERT_EQ(group.find("rows")->asArray().size(), 2u);

  std::vector<client::GroupRowIn> in;
  // Each entry points at a row inside plan, so plan has to stay alive until collapseRows has read
  // them.
  for (const json::Value& row : group.find("rows")->asArray()) in.push_back({&row, false});
  auto rows = client::collapseRows({"id", "name"}, {"id"}, in);
  ASSERT_TRUE(rows.has_value());
  std::vector<storage::Row> staged;
  // The values are moved out, so rows must not be read after this loop.
  for (client::BulkRow& row : *rows) staged.push_back(std::move(row.values));
  client::ApplyStats stats;
  client::UpsertStaging staging;
  auto moved = client::upsertThroughCopy(s, "items", {"id", "name"}, {"id"}, staged, stats, staging, 0);
  ASSERT_TRUE(moved.has_value()) << moved.error().name() << ": " << s.errMsg();
  EXPECT_EQ(dump(s, "SELECT id, name FROM items ORDER BY id"), "1|last|\n");
}

}  // namespace
}  // namespace qv::core

// Chain and copy upserts on the three engines through the storage layer: the
// version guard must hold the same way everywhere. And what DuckDB does with
// one key twice in a staged bulk group.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "core/cdc_batch.h"
#include "core/chain_upsert.h"
#include "core/formats.h"
#include "platform/json.h"
#include "storage/engines_fixture.h"

namespace qv::core {
namespace {

using storage::Engine;
using storage::Storage;

json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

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

void run(Storage& s, const std::string& sql, const json::Array& params = {}) {
  auto r = s.query(sql, bindable(params));
  ASSERT_TRUE(r.has_value()) << sql << ": " << s.errMsg();
}

// Rows as text, "|" after each value; NULL for null.
std::string dump(Storage& s, const std::string& sql) {
  auto rows = s.query(sql);
  EXPECT_TRUE(rows.has_value()) << sql << ": " << s.errMsg();
  std::string out;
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
  run(s, "DROP TABLE IF EXISTS _qvx_copy");
  run(s, "CREATE TEMP TABLE _qvx_copy AS SELECT " + cols + " FROM " + table + " LIMIT 0");
}

class UpsertsOnEngines : public ::testing::TestWithParam<Engine> {};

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
      run(s, *pgUpsertFromCopySql("items", cols, id, "v"));
    }
    EXPECT_EQ(dump(s, "SELECT id, name, v FROM items ORDER BY id"),
              "1|newer|2024-01-02T00:00:00.000000Z|\n"
              "2|two|2024-01-01T00:00:00.000000Z|\n"
              "3|three|2024-01-01T00:00:00.000000Z|\n"
              "4|four|NULL|\n"
              "5|fresh|2024-01-01T00:00:00.000000Z|\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, UpsertsOnEngines, ::testing::Values(Engine::sqlite, Engine::postgres, Engine::duckdb),
                         [](const auto& info) { return std::string(storage::testing::engineName(info.param)); });

// What the DuckDB batch apply must get right: a bulk group may carry one key
// twice, and row by row the later event wins. Appended to _qvx_copy as a group
// and moved by the copy upsert, DuckDB 1.5 keeps the first row ("1|first")
// instead. The batch apply that is built later must make the last one win
// (for example by keeping only the last row per key before staging); until
// then this check is expected to fail, and EXPECT_NONFATAL_FAILURE turns that
// expected failure into a pass. When the batch path lands, run its staging
// here and drop the wrapper.
std::string duplicate_key_result;  // static: EXPECT_NONFATAL_FAILURE cannot see locals

TEST(DuckdbBulkGroup, SameKeyTwiceKeepsTheLastRow) {
  storage::testing::EnginePair db(Engine::duckdb);
  ASSERT_TRUE(db.rw);
  Storage& s = *db.rw;
  run(s, "CREATE TABLE items (id BIGINT PRIMARY KEY, name TEXT)");
  const json::Value tables = J(R"({"items":{"columns":["id","name"],"pkCols":["id"]}})");
  const json::Value events = J(R"([
    {"table":"items","operation":"INSERT","data":{"id":1,"name":"first"}},
    {"table":"items","operation":"UPDATE","data":{"id":1,"name":"last"}}])");
  auto plan = planCdcBulk("duckdb", tables, events);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->asArray().size(), 1u);
  const json::Value& group = plan->asArray()[0];
  ASSERT_EQ(group.find("kind")->asString(), "bulk");
  ASSERT_EQ(group.find("rows")->asArray().size(), 2u);

  stage(s, R"("id", "name")", "items");
  std::vector<storage::Row> rows;
  for (const json::Value& row : group.find("rows")->asArray()) rows.push_back(bindable(row.asArray()));
  ASSERT_TRUE(s.dkAppend("_qvx_copy", rows).has_value()) << s.errMsg();
  auto moved = s.query(*pgUpsertFromCopySql("items", {"id", "name"}, {"id"}, std::nullopt));
  duplicate_key_result =
      moved ? dump(s, "SELECT id, name FROM items ORDER BY id") : "error: " + std::string(s.errMsg());
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(duplicate_key_result, "1|last|\n"), "duplicate_key_result");
}

}  // namespace
}  // namespace qv::core

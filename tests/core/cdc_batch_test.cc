/*
 * Checks how planCdcBulk cuts a batch of change events into bulk, single and drop segments, and
 * which SQL the bulk ones carry. Events and table descriptors are written as JSON literals and
 * parsed by J; the case table compares a one-line summary of each plan, while a second test
 * compares a whole plan as JSON text, so there member order and SQL spelling count too. The small
 * field and set helpers are called directly. No database is involved: only the plan is checked,
 * not its effect on a table.
 */
#include "core/cdc_batch.h"

#include <gtest/gtest.h>

namespace qv::core {
namespace {

json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Segments in a short form: bulk(table:events:rows), single(event:why), drop(event:why).
std::string summary(const json::Value& plan) {
  std::string out;
  for (const json::Value& s : plan.asArray()) {
    // Segments are joined in plan order, so the comparison also checks the order in which they
    // would run.
    if (!out.empty()) out += ' ';
    const std::string& kind = s.find("kind")->asString();
    if (kind == "bulk") {
      // The events are indexes into the batch. Columns are not shown, so the rows alone reveal the
      // order of their values.
      out += "bulk(" + s.find("table")->asString() + ":" + json::toString(*s.find("events")) + ":" +
             json::toString(*s.find("rows")) + ")";
    } else {
      out += kind + "(" + std::to_string(s.find("event")->asInt()) + ":" + s.find("why")->asString() + ")";
    }
  }
  return out;
}

// Most entries differ from a plain table in one property that decides how its events are planned.
// In t the tombstone column is not among the columns, in tt it is, which lets a null tombstone
// join a bulk row. The value 5 for "odd" is no descriptor, so that table counts as not followed.
const char* kTables = R"({
  "t": {"columns":["id","a","b"],"pkCols":["id"],"tombstoneColumn":"gone"},
  "u": {"columns":["id","a"],"pkCols":["id"]},
  "tt": {"columns":["id","gone"],"pkCols":["id"],"tombstoneColumn":"gone"},
  "blobby": {"columns":["id","a"],"pkCols":["id"],"blobCols":["a"]},
  "fresh": {"columns":["id"],"pkCols":["id"],"unseeded":true},
  "seeded": {"columns":["id"],"pkCols":["id"],"anchor":{"seedSeq":10,"seedStream":"S"}},
  "nokey": {"columns":["id"]},
  "both": {"columns":["x","y"],"pkCols":["x","y"]},
  "odd": 5
})";

// Each case plans one batch on its own, so no open group carries over from one case to the next.
TEST(CdcBatch, Plans) {
  struct Case {
    const char* engine;
    const char* events;
    const char* summary;
  };
  // A group is listed when it closes, not where it began. In the interleaved case event 2 closes
  // u's group, which comes first, while t's group stays open to the end and takes events 0 and 3.
  // Where several reasons fit, the first one checked is given: a DELETE with the unknown member zz
  // is "delete", and a non-null "gone" on t is "tombstone", not "unknown-column".
  const Case cases[] = {
      {"sqlite",
       R"([{"table":"t","operation":"INSERT","data":{"id":1,"a":1}},{"table":"t","operation":"INSERT","data":{"id":2,"a":2}},
           {"table":"t","operation":"INSERT","data":{"a":3,"id":3}}])",
       "bulk(t:[0,1,2]:[[1,1],[2,2],[3,3]])"},
      // Fewer members close the group; an update lacking a column is partial.
      {"sqlite",
       R"([{"table":"t","operation":"INSERT","data":{"id":1,"a":1,"b":1}},{"table":"t","operation":"INSERT","data":{"id":2,"a":2}},
           {"table":"t","operation":"UPDATE","data":{"id":2,"a":2}},{"table":"t","operation":"UPDATE","data":{"b":3,"id":3,"a":3}}])",
       "bulk(t:[0]:[[1,1,1]]) bulk(t:[1]:[[2,2]]) single(2:partial-update) bulk(t:[3]:[[3,3,3]])"},
      {"sqlite",
       R"([{"table":"t","operation":"INSERT","data":{"id":1}},{"table":"t","operation":"DELETE","data":{"id":1}},
           {"table":"t","operation":"INSERT","data":{"id":2}}])",
       "bulk(t:[0]:[[1]]) single(1:delete) bulk(t:[2]:[[2]])"},
      // Drops leave the group open and come before its bulk segment.
      {"sqlite",
       R"([{"table":"t","operation":"INSERT","data":{"id":1}},{"table":"t","operation":"INSERT"},
           {"table":"seeded","operation":"INSERT","data":{"id":1},"seq":10,"stream":"S"},
           {"table":"seeded","operation":"INSERT","data":{"id":2},"seq":11,"stream":"S"},
           {"table":"t","operation":"INSERT","data":{"id":2}}])",
       "drop(1:no-data) drop(2:gate) bulk(t:[0,4]:[[1],[2]]) bulk(seeded:[3]:[[2]])"},
      // Interleaved tables: a single event closes only its own table's group.
      {"sqlite",
       R"([{"table":"t","operation":"INSERT","data":{"id":1}},{"table":"u","operation":"INSERT","data":{"id":1}},
           {"table":"u","operation":"UPSERT","data":{"id":2}},{"table":"t","operation":"INSERT","data":{"id":2}}])",
       "bulk(u:[1]:[[1]]) single(2:operation) bulk(t:[0,3]:[[1],[2]])"},
      {"postgres",
       R"([{"table":"t","operation":"INSERT","data":{"id":1}},{"table":"x","operation":"INSERT","data":{"id":1}},
           {"table":"t","operation":"INSERT"}])",
       "single(0:engine) single(1:not-followed) drop(2:no-data)"},
      // Reasons in their order.
      {"sqlite",
       R"([{"table":"odd","operation":"INSERT","data":{"id":1}},{"table":"t","operation":"INSERT","data":{"id":1},"optimistic":true},
           {"table":"fresh","operation":"INSERT","data":{"id":1}},{"table":"blobby","operation":"INSERT","data":{"id":1}},
           {"table":"t","operation":"INSERT","data":{"id":1,"gone":false}},{"table":"t","operation":"INSERT","data":{"id":1,"zz":1}},
           {"table":"t","operation":"UPDATE","data":{"id":2,"old.id":1,"a":1,"b":1}},{"table":"nokey","operation":"INSERT","data":{"id":1}},
           {"table":"t","operation":"INSERT","data":{"id":null}},{"table":"t","operation":"INSERT","data":{"a":1}},
           {"table":"t","operation":"INSERT","data":{"id":1,"a":{"$bin":"AA=="}}},{"table":"t","operation":"insert","data":{"id":1}},
           {"table":"t","operation":"DELETE","data":{"id":1,"zz":1}},{"table":"tt","operation":"INSERT","data":{"id":1,"gone":null}}])",
       "single(0:not-followed) single(1:optimistic) single(2:unseeded) single(3:blob-table) single(4:tombstone) "
       "single(5:unknown-column) single(6:key-change) single(7:keyless) single(8:incomplete-key) "
       "single(9:incomplete-key) "
       "single(10:bytes) single(11:operation) single(12:delete) bulk(tt:[13]:[[1,null]])"},
      // DuckDB groups blob values and blob tables.
      {"duckdb",
       R"([{"table":"blobby","operation":"INSERT","data":{"id":1,"a":{"$bin":"AA=="}}},
           {"table":"blobby","operation":"INSERT","data":{"id":2,"a":{"$bin":"AQ=="}}}])",
       R"(bulk(blobby:[0,1]:[[1,{"$bin":"AA=="}],[2,{"$bin":"AQ=="}]]))"},
      // An unchanged previous key joins; a null previous key is no key change.
      {"sqlite",
       R"([{"table":"u","operation":"UPDATE","data":{"id":1,"old.id":1,"a":1}},{"table":"u","operation":"UPDATE","data":{"old.id":null,"id":2,"a":2}},
           7, {"table":"u","operation":"UPDATE","data":{"id":3,"old.id":1.0,"a":3}}])",
       "bulk(u:[0,1]:[[1,1],[2,2]]) single(3:key-change)"},
      {"sqlite", "[]", ""},
      {"sqlite", "{}", ""},
  };
  const json::Value tables = J(kTables);
  for (const Case& c : cases) {
    auto plan = planCdcBulk(c.engine, tables, J(c.events));
    ASSERT_TRUE(plan.has_value());
    // An event that is not an object, like the 7 in one batch, gets no segment but keeps its
    // index, so the event after it is number 3. An events value that is not an array gives an
    // empty plan.
    EXPECT_EQ(summary(*plan), c.summary) << c.events;
  }
  // Tables given as an array hold no descriptor by name, so the event is planned as one of a table
  // that is not followed.
  auto none = planCdcBulk("sqlite", J("[]"), J(R"([{"table":"t","operation":"INSERT","data":{"id":1}}])"));
  EXPECT_EQ(summary(*none), "single(0:not-followed)");
}

// Fixes the exact text of a plan, so a change of member names, their order or the SQL shows here.
TEST(CdcBatch, SegmentShapes) {
  // The delete is event 1 but comes first, because the group of "both" closes only at the end of
  // the batch.
  auto plan = planCdcBulk(
      "sqlite", J(kTables),
      J(R"([{"table":"both","operation":"INSERT","data":{"y":1,"x":2}},{"table":"t","operation":"DELETE","data":{"id":1}}])"));
  ASSERT_TRUE(plan.has_value());
  // The columns follow the member order of the event, y before x, so the row is [1,2], while the
  // conflict target follows pkCols. Both columns belong to the key, which leaves nothing to set,
  // hence DO NOTHING.
  EXPECT_EQ(
      json::toString(*plan),
      R"([{"kind":"single","event":1,"why":"delete"},{"kind":"bulk","table":"both","cols":["y","x"],"sql":"INSERT INTO both (\"y\", \"x\") SELECT )"
      R"(json_extract(value, '$[0]'), json_extract(value, '$[1]') FROM json_each(?) WHERE true ON CONFLICT(\"x\", \"y\") DO NOTHING",)"
      R"("rows":[[1,2]],"events":[0]}])");
  // With a column outside the key the conflict updates it, and the key itself is not set. SQLite
  // needs the WHERE true: after a SELECT without it, the parser would take ON for a join
  // condition.
  EXPECT_EQ(
      *cdcBulkSql("t", {"id", "a"}, {"id"}),
      R"(INSERT INTO t ("id", "a") SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]') FROM json_each(?) )"
      R"(WHERE true ON CONFLICT("id") DO UPDATE SET "a" = excluded."a")");
  EXPECT_EQ(json::toString(*segment("drop", 4, "gate")), R"({"kind":"drop","event":4,"why":"gate"})");
}

TEST(CdcBatch, SmallHelpers) {
  EXPECT_TRUE(boolField(J(R"({"a":true})"), "a"));
  // Only a JSON true counts; the number 1 does not, and neither does a value that is not an
  // object.
  EXPECT_FALSE(boolField(J(R"({"a":1})"), "a"));
  EXPECT_FALSE(boolField(J("[true]"), "a"));
  // What matters is that the member is present and not null, so even false marks the row as
  // tombstoned. Without a tombstone column nothing is.
  EXPECT_TRUE(tombstoned(J(R"({"g":false})"), "g"));
  EXPECT_FALSE(tombstoned(J(R"({"g":null})"), "g"));
  EXPECT_FALSE(tombstoned(J(R"({"g":1})"), std::nullopt));
  // Order does not matter, but size and members do: {"a","b"} differs from {"a"}, and {"a","c"}
  // from {"a","b"} at equal size.
  EXPECT_TRUE(sameSet({"a", "b"}, {"b", "a"}));
  EXPECT_FALSE(sameSet({"a", "b"}, {"a"}));
  EXPECT_FALSE(sameSet({"a", "c"}, {"a", "b"}));
}

}  // namespace
}  // namespace qv::core

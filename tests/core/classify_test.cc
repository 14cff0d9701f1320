/*
 * Checks a set of pure decision functions: whether SQL only reads, what kind of foreign key
 * failure a message reports, how two register maps merge, and which outbox entries or seeded
 * events are held back. Each test walks a table of inputs with their expected answers. JSON inputs
 * are parsed from text, and JSON results are compared as serialised text, so the order of keys
 * counts as part of the result.
 */
#include "core/classify.h"

#include <gtest/gtest.h>

namespace qv::core {
namespace {

// A parse failure is recorded but does not stop the test; the caller then goes on with a default
// Value.
json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(Classify, ReadOnlySql) {
  struct Case {
    std::string sql;
    bool read_only;
  };
  // The first word must be a reading one, and a writing word outside quotes and comments refuses
  // the statement, so even the harmless replace() function is refused. Words match whole:
  // updated_at and t_drop pass. Trailing semicolons and blanks are fine, but a second statement is
  // not, even a select. The padded cases put the deciding text behind 5000 spaces.
  const Case cases[] = {
      {"SELECT * FROM t;; \n ", true},
      {"select 1; select 2", false},
      {"select 'drop table t' from x", true},
      {"select \"delete\" from x", true},
      {"select 'it''s; drop' from x", true},
      {"select updated_at from t", true},
      {"select 1 -- delete\n", true},
      {"select 1 /* insert */ from t", true},
      {"with x as (delete from t returning *) select * from x", false},
      {"pragma table_info(t)", true},
      {"pragma journal_mode=wal", false},
      {"pragma journal_mode = 'a=b'", false},
      {"   explain select 1", true},
      {"(select 1)", false},
      {"/* note */ select 1", true},
      {"-- note\nselect 1", true},
      {"values (1)", true},
      {"VALUES(1)", true},
      {"insert into t values (1)", false},
      {"select 1 from t where x = 'unclosed", true},
      {"select * from t; ", true},
      {"", false},
      {" ;; ", false},
      {"selectx 1", false},
      {"select replace(a, 'x', 'y') from t", false},
      {"create table t (a)", false},
      {"select 1 from t_drop", true},
      {"select 1 from drop_t", true},
      {"select 1 from \"drop\"", true},
      {"'", false},
      {"select 1 from t" + std::string(5000, ' ') + "where a = 1", true},
      {"select 1 from t" + std::string(5000, ' ') + "; drop table t", false},
  };
  // The message is cut to 80 characters because of the padded statements.
  for (const Case& c : cases) EXPECT_EQ(isReadOnlySql(c.sql), c.read_only) << c.sql.substr(0, 80);
}

TEST(Classify, ForeignKeyFailureKind) {
  struct Case {
    const char* message;
    const char* kind;
  };
  // Case is ignored for the foreign key texts, and a mismatch wins over a missing table named in
  // the same message. An empty answer is shown as "none".
  const Case cases[] = {
      {"FOREIGN KEY MISMATCH - \"c\" referencing \"p\"", "mismatch"},
      {"Foreign Key Mismatch", "mismatch"},
      {"foreign key mismatch; no such table: p", "mismatch"},
      {"FOREIGN KEY constraint failed", "missing-parent"},
      {"foreign key constraint failed", "missing-parent"},
      {"no such table: main.p", "missing-parent"},
      {"no such table:p", "none"},
      {"UNIQUE constraint failed", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(foreignKeyFailureKind(c.message).value_or("none"), c.kind) << c.message;
}

TEST(Classify, MergeRegisters) {
  struct Case {
    const char* a;
    const char* b;
    const char* merged;
  };
  // For each register the greater t wins, then the greater w, and on a full tie the left side
  // stays: v 1 against v 2 gives 1. A missing t loses to a present one. Left keys keep their
  // places and new right keys follow, so b,a merged with c,a gives b,a,c. A side that is not an
  // object adds nothing, and a register that is not an object loses to one that is.
  const Case cases[] = {
      {R"({"r":{"t":"2024-01-01","w":"a"}})", R"({"r":{"t":"2024-01-02","w":"b"}})",
       R"({"r":{"t":"2024-01-02","w":"b"}})"},
      {R"({"r":{"t":"2024-01-02","w":"a"}})", R"({"r":{"t":"2024-01-01","w":"b"}})",
       R"({"r":{"t":"2024-01-02","w":"a"}})"},
      {R"({"r":{"t":"x","w":"a"}})", R"({"r":{"t":"x","w":"b","v":1}})", R"({"r":{"t":"x","w":"b","v":1}})"},
      {R"({"r":{"t":"x","w":"b","v":1}})", R"({"r":{"t":"x","w":"a"}})", R"({"r":{"t":"x","w":"b","v":1}})"},
      {R"({"r":{"t":"x","w":"a","v":1}})", R"({"r":{"t":"x","w":"a","v":2}})", R"({"r":{"t":"x","w":"a","v":1}})"},
      {R"({"r":{"t":"x"}})", R"({"r":{"w":"z"}})", R"({"r":{"t":"x"}})"},
      // A longer text with the same beginning is greater.
      {R"({"r":{"t":"x"}})", R"({"r":{"t":"x1"}})", R"({"r":{"t":"x1"}})"},
      {R"({"b":{"t":"1"},"a":{"t":"1"}})", R"({"c":{"t":"0"},"a":{"t":"2"}})",
       R"({"b":{"t":"1"},"a":{"t":"2"},"c":{"t":"0"}})"},
      {"[1]", R"({"c":{"t":"0"}})", R"({"c":{"t":"0"}})"},
      {R"({"c":{"t":"0"}})", "null", R"({"c":{"t":"0"}})"},
      {R"({"r":5})", R"({"r":{"t":"0"}})", R"({"r":{"t":"0"}})"},
  };
  for (const Case& c : cases) {
    auto merged = mergeRegisters(J(c.a), J(c.b));
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(json::toString(*merged), c.merged) << c.a << " + " << c.b;
  }
}

TEST(Classify, OutboxWatermarkGate) {
  struct Case {
    const char* entries;
    std::optional<std::string_view> watermark;
    const char* gate;
  };
  // Entries at or before the watermark are refused, compared to the microsecond: .123456789 counts
  // as equal to .123456, while .123457 is sent. Entry d has no fraction and must still sort as
  // earlier, although as plain text its Z is greater than a dot. Entries without a version are
  // sent, and without a watermark nothing is refused.
  const Case cases[] = {
      {R"([{"msgId":"a","version":"2024-01-01T00:00:00.123456789Z"},{"msgId":"b","version":"2024-01-01T00:00:00.123457Z"},)"
       R"({"msgId":"c"},{"msgId":"d","version":"2024-01-01T00:00:00Z"},5])",
       "2024-01-01T00:00:00.123456Z", R"({"send":["b","c",""],"refuse":["a","d"]})"},
      {R"([{"msgId":"a","version":"2000-01-01T00:00:00Z"}])", std::nullopt, R"({"send":["a"],"refuse":[]})"},
      {R"([{"msgId":"a","version":"2000-01-01T00:00:00Z"}])", "", R"({"send":["a"],"refuse":[]})"},
      {"[]", "2024-01-01T00:00:00Z", R"({"send":[],"refuse":[]})"},
  };
  for (const Case& c : cases) {
    auto gate = outboxWatermarkGate(J(c.entries).asArray(), c.watermark);
    ASSERT_TRUE(gate.has_value());
    EXPECT_EQ(json::toString(*gate), c.gate) << c.entries;
  }
}

TEST(Classify, SeedGate) {
  struct Case {
    const char* event;
    const char* anchor;
    bool drops;
  };
  const char* anchor = R"({"seedSeq":10,"seedStream":"CDC_a","seedLsn":6})";
  // On the seed's own stream an event is dropped up to and including seedSeq: 10 goes, 11 stays.
  // Another stream's seq keeps the event even with lsn 1. Where seq is absent or not an integer,
  // such as "1" or 1.0, lsn decides and the limit is exclusive: 5 goes, 6 stays. An event or
  // anchor that is not an object drops nothing.
  const Case cases[] = {
      {R"({"seq":10,"stream":"CDC_a"})", anchor, true},
      {R"({"seq":11,"stream":"CDC_a"})", anchor, false},
      {R"({"seq":1,"stream":"CDC_b","lsn":1})", anchor, false},
      {R"({"seq":1,"stream":"CDC_a"})", R"({"seedLsn":6})", false},
      {R"({"lsn":5})", anchor, true},
      {R"({"lsn":6})", anchor, false},
      {R"({"seq":"1","stream":"CDC_a","lsn":5})", anchor, true},
      {R"({"seq":1.0,"stream":"CDC_a","lsn":7})", anchor, false},
      {R"({"lsn":5})", "[]", false},
      {"7", anchor, false},
  };
  for (const Case& c : cases) EXPECT_EQ(seedGateDrops(J(c.event), J(c.anchor)), c.drops) << c.event << " " << c.anchor;
}

}  // namespace
}  // namespace qv::core

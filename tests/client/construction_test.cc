// The sync client's construction pieces that need no server: start-up marks,
// the diagnostic switches, the grammar check and the per-engine SQL texts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "client/grammar.h"
#include "client/sql_exec.h"
#include "client/startup.h"
#include "client/switches.h"
#include "client/values.h"
#include "core/grammar.h"
#include "jetstream/stderr_capture.h"

namespace qv::client {
namespace {

using jetstream::testing::StderrCapture;
using storage::Engine;

// Table-driven checks of small helpers: each test feeds literal inputs and compares the exact
// result, reading log output back through a scoped StderrCapture. The switch test works on
// process-wide state, so it sets the environment before each readSwitches call and clears its
// variables by the end. kHash is the value core::grammarHashHex must return, and the hash option
// cases are built from it.
constexpr const char* kHash = "848d9fc837290875e2a9065e6b624e4faf9602563575e984b76c76d53ba54fe1";

TEST(Startup, MarksUpToSixteenAndReportsOnce) {
  Startup never;
  never.mark("db");
  EXPECT_EQ(never.n, 0u);  // not started: no marks, no report
  {
    StderrCapture err;
    never.report("p");
    EXPECT_EQ(err.text(), "");
  }

  Startup s;
  s.start();
  // Seventeen names against room for sixteen, so p is the last one kept and q the first one
  // refused.
  static const char* const kNames[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i",
                                       "j", "k", "l", "m", "n", "o", "p", "q"};
  for (const char* name : kNames) s.mark(name);
  EXPECT_EQ(s.n, 16u);  // the seventeenth is dropped
  std::string line = s.line("ann");
  EXPECT_EQ(line.rfind("ann: connected in ", 0), 0u) << line;
  // The bytes c2 b7 are the UTF-8 middle dot between marks. The zeros rely on the marks being
  // taken back to back.
  EXPECT_NE(line.find("ms: a 0 \xc2\xb7 b 0"), std::string::npos) << line;
  EXPECT_NE(line.find(" \xc2\xb7 p 0"), std::string::npos) << line;
  // A kept q would be printed with a space on both sides, like p above, so the padded search would
  // find it.
  EXPECT_EQ(line.find(" q "), std::string::npos) << line;
  {
    StderrCapture err;
    s.report("ann");
    s.report("ann");
    s.mark("late");
    std::string text = err.text();
    // The first and the last occurrence coincide only if the phrase does not appear twice. The
    // second report must therefore print no further line.
    EXPECT_EQ(text.find("connected in"), text.rfind("connected in")) << "reported twice: " << text;
  }
  EXPECT_EQ(s.n, 16u);
}

TEST(Switches, CountsParseAsUnsignedDecimalOrZero) {
  struct Case {
    const char* text;
    uint64_t want;
  };
  // The null case stands for an unset variable. A bare strtoull would skip the blank in " 3", stop
  // at the x in "3x" and wrap "-3" to a huge count; here the whole text must be digits. One past
  // UINT64_MAX gives 0, neither wrapped nor clamped.
  const Case cases[] = {{nullptr, 0},
                        {"", 0},
                        {"3", 3},
                        {"0", 0},
                        {"abc", 0},
                        {"-3", 0},
                        {"3x", 0},
                        {" 3", 0},
                        {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", 0}};
  for (const Case& c : cases) EXPECT_EQ(parseSwitchCount(c.text), c.want) << (c.text ? c.text : "(unset)");
}

TEST(Switches, EveryReadOverwritesAndTheDropCounterRunsOn) {
  ::setenv("QV_TAIL_TRACE", "", 1);
  ::setenv("QV_TEST_DROP_DELIVERY", "3", 1);
  // Loads both variables set above. The second call further down must replace both results, so
  // nothing of this first read may linger.
  readSwitches();
  EXPECT_TRUE(traceEnabled());  // set, even empty
  {
    StderrCapture err;
    // The placeholders take the list's values in order: {s} becomes CDC_x and {d} becomes 2.
    tr("{s}: fetched {d} msg(s)", {"CDC_x", 2});
    EXPECT_TRUE(err.contains("info(libqv): trace: CDC_x: fetched 2 msg(s)")) << err.text();
  }
  // Every third delivery of the process, counting on across reads.
  int dropped = 0, first = 0;
  // Six calls at a period of three hold two drops wherever the process-wide counter stands: from 0
  // the calls 3 and 6 drop, from 1 the calls 2 and 5. Hence the total is asserted, not which calls
  // were dropped.
  for (int i = 1; i <= 6; ++i) {
    if (testDropDelivery()) {
      ++dropped;
      if (first == 0) first = i;
    }
  }
  EXPECT_EQ(dropped, 2);
  ::unsetenv("QV_TAIL_TRACE");
  ::setenv("QV_TEST_DROP_DELIVERY", "abc", 1);
  readSwitches();
  EXPECT_FALSE(traceEnabled());
  // The text "abc" parses to 0, and a period of 0 means that no delivery is dropped.
  EXPECT_EQ(testDropEvery(), 0u);
  EXPECT_FALSE(testDropDelivery());
  {
    StderrCapture err;
    tr("quiet");
    EXPECT_EQ(err.text(), "");
  }
  ::unsetenv("QV_TEST_DROP_DELIVERY");
}

TEST(Grammar, HashOptionMatchesTrimmedAndInAnyCase) {
  // Room for the 64 hex digits and no terminating zero, so the buffer itself must not be used as a
  // C string.
  char own[64];
  ASSERT_EQ(core::grammarHashHex(own), kHash);
  std::string upper = kHash;
  // The cast to unsigned char is required because toupper is undefined for negative char values
  // other than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string option;
    bool match;
  };
  // Only surrounding white space and letter case are forgiven. A blank option is a mismatch, not a
  // skipped check, and so are one digit too few, one too many and an eight-digit prefix.
  const Case cases[] = {{kHash, true},
                        {upper, true},
                        {std::string(" \t") + kHash + "\r\n", true},
                        {"", false},
                        {"   ", false},
                        {std::string(kHash).substr(0, 63), false},
                        {std::string(kHash) + "0", false},
                        {"848d9fc8", false}};
  for (const Case& c : cases) EXPECT_EQ(grammarHashMatches(c.option), c.match) << "[" << c.option << "]";
}

TEST(Grammar, StringsNeedObjectsOnTheWayAndANonEmptyText) {
  auto doc = json::parse(R"({"a":{"b":"x","n":3,"e":""},"s":"top","arr":[1]})");
  ASSERT_TRUE(doc);
  auto ok = grammarString(*doc, {"a", "b"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "x");
  EXPECT_EQ(*grammarString(*doc, {"s"}), "top");
  StderrCapture err;
  // Each path fails in its own way: a number, an empty string, an absent key, a step through a
  // string and a step into an array, where "0" is not taken as an index. The caller sees the same
  // code for all five.
  for (GrammarPath bad : {GrammarPath{"a", "n"}, GrammarPath{"a", "e"}, GrammarPath{"a", "zz"}, GrammarPath{"s", "b"},
                          GrammarPath{"arr", "0"}}) {
    auto r = grammarString(*doc, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Code::GrammarKeyMissing);
  }
  EXPECT_TRUE(err.contains("error(libqv): grammar.json: required key missing or not a string: a.n\n")) << err.text();
}

TEST(SqlText, DdlRewritesPerEngine) {
  const std::string inbox =
      "CREATE TABLE IF NOT EXISTS _qvx_inbox (id INTEGER PRIMARY KEY AUTOINCREMENT, tbl TEXT NOT NULL, lsn INTEGER "
      "NOT NULL)";
  EXPECT_EQ(ddlFor(Engine::sqlite, inbox), inbox);
  // The key phrase has to be replaced as a whole. Turning INTEGER into BIGINT alone would leave
  // AUTOINCREMENT behind, which PostgreSQL does not accept.
  EXPECT_EQ(ddlFor(Engine::postgres, inbox),
            "CREATE TABLE IF NOT EXISTS _qvx_inbox (id BIGSERIAL PRIMARY KEY, tbl TEXT NOT NULL, lsn BIGINT NOT NULL)");
  // The id draws its default from a sequence named after the table with _seq added. This statement
  // does not create that sequence.
  EXPECT_EQ(ddlFor(Engine::duckdb, inbox),
            "CREATE TABLE IF NOT EXISTS _qvx_inbox (id BIGINT PRIMARY KEY DEFAULT nextval('_qvx_inbox_seq'), tbl TEXT "
            "NOT NULL, lsn BIGINT NOT NULL)");
  // Only INTEGER after a space changes.
  EXPECT_EQ(ddlFor(Engine::postgres, "ALTER TABLE _qvx_generations ADD COLUMN anchor_seq INTEGER"),
            "ALTER TABLE _qvx_generations ADD COLUMN anchor_seq BIGINT");
  // Of the three INTEGER words only b's has a space before it; the others follow a tab and a
  // parenthesis and stay.
  EXPECT_EQ(ddlFor(Engine::duckdb, "CREATE TABLE t (a\tINTEGER, b INTEGER,(INTEGER))"),
            "CREATE TABLE t (a\tINTEGER, b BIGINT,(INTEGER))");
  EXPECT_EQ(ddlFor(Engine::postgres, "ALTER TABLE _qvx_stream_seq ADD COLUMN created TEXT"),
            "ALTER TABLE _qvx_stream_seq ADD COLUMN created TEXT");
}

TEST(SqlText, DropsCascadeOnTheServerEngines) {
  struct Case {
    Engine engine;
    const char* sql;
    const char* want;
  };
  // Trailing blanks and semicolons are stripped before CASCADE is added, so "t ;; " ends as "t
  // CASCADE;". A statement that already cascades is not given a second one. Lower-case drops, view
  // drops, a drop without a table name and everything for SQLite come back unchanged.
  const Case cases[] = {
      {Engine::sqlite, "DROP TABLE IF EXISTS t;", "DROP TABLE IF EXISTS t;"},
      {Engine::postgres, "DROP TABLE IF EXISTS t;", "DROP TABLE IF EXISTS t CASCADE;"},
      {Engine::duckdb, "DROP TABLE IF EXISTS \"t__migrating\";", "DROP TABLE IF EXISTS \"t__migrating\" CASCADE;"},
      {Engine::postgres, "DROP TABLE IF EXISTS t ;; ", "DROP TABLE IF EXISTS t CASCADE;"},
      {Engine::postgres, "DROP TABLE IF EXISTS t CASCADE;", "DROP TABLE IF EXISTS t CASCADE;"},
      {Engine::postgres, "DROP TABLE IF EXISTS MYCASCADE;", "DROP TABLE IF EXISTS MYCASCADE;"},
      {Engine::postgres, "drop table if exists t;", "drop table if exists t;"},
      {Engine::duckdb, "DROP VIEW IF EXISTS t_view;", "DROP VIEW IF EXISTS t_view;"},
      {Engine::postgres, "DROP TABLE IF EXISTS", "DROP TABLE IF EXISTS"},
  };
  for (const Case& c : cases) EXPECT_EQ(cascadeFor(c.engine, c.sql), c.want) << c.sql;
}

TEST(Values, JsonBindsAsStorageValues) {
  using storage::Value;
  auto doc = json::parse(R"([1, 1.5, "s", true, null, {"$bin":"AAE="}, [1,2], {"a":1},
                             123456789012345678901234567890, {"$bin":"not base64!"}])");
  ASSERT_TRUE(doc);
  // Expected values in the order of the document above. AAE= decodes to the bytes 0 and 1, and the
  // blob needs its explicit length because it starts with a zero byte. The 30-digit number exceeds
  // 64 bits and keeps its digits as text; a $bin whose content is not base64 stays as its JSON
  // text.
  const Value want[] = {Value::integer(1),
                        Value::real(1.5),
                        Value::text("s"),
                        Value::boolean(true),
                        Value::null(),
                        Value::blob(std::string("\x00\x01", 2)),
                        Value::text("[1,2]"),
                        Value::text("{\"a\":1}"),
                        Value::text("123456789012345678901234567890"),
                        Value::text("{\"$bin\":\"not base64!\"}")};
  const json::Array& items = doc->asArray();
  // Must stop the test on a mismatch, since the loop indexes want by the position in items.
  ASSERT_EQ(items.size(), std::size(want));
  for (size_t i = 0; i < items.size(); ++i) {
    auto v = jsonToStorage(items[i]);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, want[i]) << "element " << i;
  }
}

}  // namespace
}  // namespace qv::client

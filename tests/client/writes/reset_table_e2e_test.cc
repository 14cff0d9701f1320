// A sent write whose table is re-keyed or dropped upstream before its
// verdict is settled: through the exported functions against a real
// nats-server, with the server side (the processor's verdict and change
// events, the new descriptor) played by the JavaScript client. The host
// gets the verdict's outcome exactly once, whether the verdict stood before
// the migration or came after it, while it was away too, whether it flushes
// or only polls, and the replica holds the server's rows.
#include <gtest/gtest.h>

#include <map>

#include "client/writes/writes_deployment.h"

namespace qv::client::testing {
namespace {

const std::string& kRekeyed = kTodosRekeyed;
const std::string kDropped = R"({"dropped":true})";

struct SentWrite {
  const char* name;
  const std::string& descriptor;  // the table's next one
  bool verdict_first;             // the verdict stands before the migration
  bool closed_meanwhile;          // the verdict comes while the host is away
  bool flushed;                   // and the next handle flushes, or only polls
  const char* verdict;
  const char* outcome;
};

void PrintTo(const SentWrite& w, std::ostream* os) { *os << w.name; }

class ResetTable : public WritesDeployment, public ::testing::WithParamInterface<SentWrite> {
 protected:
  // Whether the replica's todos is keyed by (id, title), or gone.
  bool migrated(uint64_t h) {
    if (GetParam().descriptor != kDropped) return todosRekeyed(h);
    return holds(h, "SELECT count(*) = 0 FROM sqlite_master WHERE name = 'todos'");
  }
};

TEST_P(ResetTable, ASentWriteKeepsItsVerdictsOutcome) {
  const SentWrite& w = GetParam();
  deployment(R"({"todos":)" + descriptor(false) + "}", R"({"p":"acme"})");
  chain(1, 0);
  const std::string opts = options("p", R"(["todos"])");
  uint64_t h = connect(opts);
  sync(h);
  uint64_t last_seq = rows("cdc.todos.row", "todos", 1, 3).back();
  ASSERT_TRUE(caughtUp(h, "todos"));

  // Sent at once: the MUTATIONS stream takes it, and no processor answers.
  const std::string id = write(h, "todos", "insert", R"({"id":7})", R"({"title":"v7"})");
  ASSERT_NE(id, "");
  // The processor's part: the row when it applied the write, and the verdict.
  auto answer = [&] {
    if (std::string(w.verdict).find("accepted") != std::string::npos) {
      last_seq = rows("cdc.todos.row", "todos", 7, 7).back();
    }
    verdict(id, w.verdict);
  };

  size_t listed = 0;
  auto count = [&](const json::Value& r) {
    ASSERT_EQ(r.find("error"), nullptr) << jsonText(r);
    for (const json::Value& o : r.find("outcomes")->asArray()) {
      ASSERT_EQ(o.find("msgId")->asString(), id) << jsonText(r);
      EXPECT_EQ(o.find("outcome")->asString(), w.outcome) << jsonText(o);
      ++listed;
    }
  };
  if (w.verdict_first) answer();
  // The producer cuts a full of the re-keyed table before it publishes the
  // new descriptor.
  if (w.descriptor == kRekeyed) chain(2, last_seq);
  peer({"kv-put", "schemas", "todos", w.descriptor});
  if (!w.verdict_first) {
    ASSERT_TRUE(waitUntil([&] {
      json::Value r = poll(h, 100);
      count(r);
      return migrated(h);
    }));
    EXPECT_EQ(listed, 0u) << "an outcome before the verdict";
    EXPECT_EQ(poll(h, 0).find("pending")->asInt(), 1);
    if (w.closed_meanwhile) close(h);
    answer();
    if (w.closed_meanwhile) {
      h = connect(opts);
      sync(h);
      // Published while nobody listened: a flush looks it up, and so do
      // the polls of a host that never flushes.
      if (w.flushed) {
        json::Value flushed = parsed(host().take(host().flush(h, 0)));
        EXPECT_EQ(flushed.find("settled")->asInt(), 1) << jsonText(flushed);
      }
    }
  }
  ASSERT_TRUE(waitUntil([&] {
    json::Value r = poll(h, 100);
    count(r);
    return listed > 0 && r.find("pending")->asInt() == 0;
  })) << listed
      << " outcome(s) listed";
  for (int i = 0; i < 3; ++i) count(poll(h, 100));
  EXPECT_EQ(listed, 1u);

  if (w.descriptor == kDropped) {
    EXPECT_TRUE(migrated(h));
  } else {
    ASSERT_TRUE(caughtUp(h, "todos"));
    EXPECT_EQ(replica(h, "todos"), expected("todos"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResetTable,
    ::testing::Values(
        SentWrite{"RekeyedAfterTheVerdict", kRekeyed, true, false, false, R"({"status":"accepted"})", "applied"},
        SentWrite{"RekeyedBeforeTheVerdict", kRekeyed, false, false, false, R"({"status":"accepted"})", "applied"},
        SentWrite{"RekeyedBeforeARejection", kRekeyed, false, false, false, R"({"status":"rejected"})", "rejected"},
        SentWrite{"RekeyedThenTheVerdictWhileAway", kRekeyed, false, true, true, R"({"status":"accepted"})", "applied"},
        SentWrite{"RekeyedThenTheVerdictWhileAwayOnlyPolled", kRekeyed, false, true, false, R"({"status":"accepted"})",
                  "applied"},
        SentWrite{"DroppedThenARejectionWhileAwayOnlyPolled", kDropped, false, true, false, R"({"status":"rejected"})",
                  "rejected"},
        SentWrite{"DroppedAfterTheVerdict", kDropped, true, false, false, R"({"status":"accepted"})", "applied"},
        SentWrite{"DroppedBeforeTheVerdict", kDropped, false, false, false, R"({"status":"accepted"})", "applied"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::client::testing

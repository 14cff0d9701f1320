// What the poll step does about what the server changed under it, reached
// through the client's test hooks (the linked library):
//
// A hole pruned under the live consumer: messages 11 and 12 delivered with 19
// and 20 after position 10, while the stream dropped 13 and 14 (15 to 18
// belong to a table the client does not follow) and now begins at 15. The
// client applies 11 and 12, heals the hole from the producer's chain cut at
// 19, acknowledges 19 without applying it and applies 20. The server's prune
// is made right after the pull, through the client's test hook, so that the
// four messages are already delivered when it happens.
#include <gtest/gtest.h>

#include "capi/handle_table.h"
#include "capi/sync_box.h"
#include "client/poll/deployment_fixture.h"
#include "jetstream/stderr_capture.h"

namespace qv::client::testing {
namespace {

class Hole : public Deployment {
 protected:
  bool linked() const override { return true; }

  // The full snapshot of `todos` as the record holds it up to `seq`.
  std::string snapshot(uint64_t seq) {
    std::map<int64_t, std::string> rows;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      json::Value e = parsed(line);
      if (static_cast<uint64_t>(e.find("seq")->asInt()) > seq) continue;
      const json::Value& ev = *e.find("events");
      if (ev.find("table")->asString() != "todos") continue;
      rows[ev.find("data")->find("id")->asInt()] = ev.find("data")->find("title")->asString();
    }
    std::string doc = R"({"columns":["id","title"],"rows":[)";
    bool first = true;
    for (const auto& [id, title] : rows) {
      doc += (first ? "[" : ",[") + std::to_string(id) + ",\"" + title + "\"]";
      first = false;
    }
    return doc + "]}";
  }

  // The generation manifest of `todos` and its full snapshot object.
  void chain(int gen, uint64_t cut, const std::string& month) {
    const std::string object = "full" + std::to_string(gen);
    const std::string at = "2024-" + month + "-01T00:00:00Z";
    setup(R"({"kv":{"generations":{"_default.todos":{"gen":)" + std::to_string(gen) +
          R"(,"cdc_stream":"CDC_PUBLIC","cutoff_seq":)" + std::to_string(cut) + R"(,"cutoff_version":")" + at +
          R"(","base":{"object":")" + object + R"(","cutoff":")" + at + R"(","gen":)" + std::to_string(gen) +
          R"(}}}},"objects":{"gen-_default":{")" + object + R"(":)" + snapshot(cut) + "}}}");
  }
};

TEST_F(Hole, APrunedHoleIsHealedFromTheChainAndTheRestApplied) {
  setup(R"({"streams":[{"name":"CDC_PUBLIC","subjects":["cdc.todos.>","cdc.others.>"]},)"
        R"({"name":"MUTATIONS","subjects":["mutation.>"]},)"
        R"({"name":"VERDICTS","subjects":["mutation_ack.>"],"allow_direct":true}],)"
        R"("kv":{"schemas":{"todos":)" +
        descriptor(false) + R"(},"tenants":{},"live":{},"generations":{}}})");
  chain(1, 0, "01");
  ::setenv("QV_TAIL_TRACE", "1", 1);
  uint64_t h = connect(options("p", R"(["todos"])"));
  ::unsetenv("QV_TAIL_TRACE");
  sync(h);
  rows("cdc.todos.row", "todos", 1, 10);
  ASSERT_TRUE(caughtUp(h, "todos"));

  EXPECT_EQ(rows("cdc.todos.row", "todos", 11, 14), (std::vector<uint64_t>{11, 12, 13, 14}));
  rows("cdc.others.row", "others", 15, 18);
  rows("cdc.todos.row", "todos", 19, 20);
  peer({"delete-msgs", "CDC_PUBLIC", "13", "14"});
  auto& box = dynamic_cast<capi::SyncBox&>(*capi::clients().get(h));
  bool pruned = false;
  box.c->after_pull_for_test = [&](size_t delivered) {
    if (pruned || delivered == 0) return;
    pruned = true;
    peer({"purge-below", "CDC_PUBLIC", "15"});
    chain(2, 19, "02");
  };
  jetstream::testing::StderrCapture err;
  // The pull that delivers them may come a poll later than the publish.
  json::Value r;
  for (int i = 0; i < 20 && !pruned; ++i) r = poll(h, 2000);
  const std::string log = err.text();
  box.c->after_pull_for_test = nullptr;
  ASSERT_TRUE(pruned);
  EXPECT_EQ(r.find("applied")->asInt(), 3) << jsonText(r);
  EXPECT_EQ(jsonText(*r.find("seeded")), R"(["todos"])");
  for (const char* line : {
           "trace: CDC_PUBLIC: offered 2 event(s) before a hole, gated 0, position 10 \xe2\x86\x92 12",
           "warning(libqv): CDC_PUBLIC: 6 message(s) pruned under the live consumer (position 12, delivered 19)",
           "trace: CDC_PUBLIC: offered 1 event(s), gated 0, position 19 \xe2\x86\x92 20",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(replica(h, "todos"), expected("todos"));
  EXPECT_EQ(replica(h, "todos").size(), 16u);  // 1 to 14 (13 and 14 from the chain), 19 and 20
  // Nothing is left unacknowledged, and nothing comes again.
  EXPECT_EQ(poll(h, 300).find("applied")->asInt(), 0);
}

// A quiet tail's idle check runs at most once per 25 s of the client's wall
// clock, which the test moves.
TEST_F(Hole, AQuietTailIsCheckedAtMostOncePer25Seconds) {
  deployment(R"({"todos":)" + descriptor(false) + "}", "{}");
  ::setenv("QV_TAIL_TRACE", "1", 1);
  uint64_t h = connect(options("p", R"(["todos"])"));
  ::unsetenv("QV_TAIL_TRACE");
  sync(h);
  rows("cdc.todos.row", "todos", 1, 3);
  ASSERT_TRUE(caughtUp(h, "todos"));
  auto& box = dynamic_cast<capi::SyncBox&>(*capi::clients().get(h));
  int64_t now = box.c->wall_ms();
  box.c->wall_ms = [&now] { return now; };
  // Whether a quiet poll after moving the clock by `ms` ran an idle check.
  auto checked = [&](int64_t ms) {
    now += ms;
    jetstream::testing::StderrCapture err;
    poll(h, 50);
    return err.text().find("trace: CDC_PUBLIC: idle ") != std::string::npos;
  };
  EXPECT_TRUE(checked(25000));
  EXPECT_FALSE(checked(0));
  EXPECT_FALSE(checked(24999));
  EXPECT_TRUE(checked(1));
  box.c->wall_ms = core::msNow;
}

}  // namespace
}  // namespace qv::client::testing

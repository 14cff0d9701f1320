// The pace of a host's poll loop while nothing can be done, through the
// exported functions against a real nats-server: a replica whose database
// fails, a change stream that is set aside. Each poll takes its wait unless
// a wake, a verdict or a served request ends it, and none of these leaves
// consumers behind on the server.
#include <gtest/gtest.h>

#include <future>

#include "capi/handle_table.h"
#include "capi/sync_box.h"
#include "client/poll/deployment_fixture.h"
#include "client/sync_client.h"

namespace qv::client::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class PollPace : public Deployment {
 protected:
  bool linked() const override { return true; }
  static SyncClient& clientOf(uint64_t h) { return *dynamic_cast<capi::SyncBox&>(*capi::clients().get(h)).c; }

  void SetUp() override {
    Deployment::SetUp();
    deployment(R"({"todos":)" + descriptor(false) + "}", "{}");
  }

  struct Timed {
    json::Value reply;
    milliseconds took{0};
  };
  Timed timedPoll(uint64_t h, uint64_t wait_ms) {
    const auto start = Clock::now();
    json::Value reply = poll(h, wait_ms);
    return {std::move(reply), std::chrono::duration_cast<milliseconds>(Clock::now() - start)};
  }
  // A poll of `wait_ms` on another thread, woken as soon as it runs.
  Timed wokenPoll(uint64_t h, uint64_t wait_ms) {
    auto running = std::async(std::launch::async, [&] { return timedPoll(h, wait_ms); });
    EXPECT_EQ(host().wake(h), 0);
    return running.get();
  }

  // Polls of `wait_ms` for `span`: how many there were, and how many of them
  // failed or applied events. A poll that applies returns once the batch is
  // in, so only the others count against the pace.
  struct Pace {
    int polls = 0;
    int failed = 0;
    int applying = 0;
    milliseconds spent{0};
    // At most twice as many idle polls as the wait allows in the time spent.
    bool kept(uint64_t wait_ms) const { return polls - applying <= 2 * spent.count() / static_cast<int64_t>(wait_ms); }
  };
  Pace pollFor(
      uint64_t h, uint64_t wait_ms, std::chrono::seconds span,
      const std::function<bool()>& until = [] { return false; }) {
    Pace p;
    const auto start = Clock::now();
    while (Clock::now() - start < span && !until()) {
      json::Value r = poll(h, wait_ms);
      ++p.polls;
      if (r.find("error") != nullptr) {
        ++p.failed;
      } else if (r.find("applied")->asInt() > 0) {
        ++p.applying;
      }
    }
    p.spent = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return p;
  }

  size_t consumers(const std::string& stream) {
    const json::Value info = peer({"info", stream});
    const json::Value* names = info.find("consumers");
    EXPECT_NE(names, nullptr) << jsonText(info);
    return names != nullptr ? names->asArray().size() : SIZE_MAX;
  }
};

TEST_F(PollPace, AFailingDatabaseLeavesNoConsumersAndItsPollsTakeTheirWait) {
  uint64_t h = connect(options("p", R"(["todos"])"));
  ASSERT_EQ(sync(h).find("error"), nullptr);
  rows("cdc.todos.row", "todos", 1, 3);
  ASSERT_TRUE(caughtUp(h, "todos"));

  // The database full at its current size: rows of 40 KiB need new pages.
  SyncClient& c = clientOf(h);
  auto pages = c.st->query("PRAGMA page_count");
  ASSERT_TRUE(pages);
  ASSERT_TRUE(c.st->execSimple("PRAGMA max_page_count = " + std::to_string((*pages)[0][0].asInt())));
  rows("cdc.todos.row", "todos", 4, 9, std::string(40 * 1024, 'x'));
  ASSERT_TRUE(waitUntil([&] { return poll(h, 200).find("error") != nullptr; }));

  constexpr uint64_t kWaitMs = 250;
  const Pace failing = pollFor(h, kWaitMs, std::chrono::seconds(20));
  EXPECT_GT(failing.failed, 0);
  EXPECT_TRUE(failing.kept(kWaitMs)) << failing.polls << " polls in " << failing.spent.count() << " ms";
  EXPECT_LE(consumers("CDC_PUBLIC"), 2u);  // the client's one tail, plus one

  const Timed woken = wokenPoll(h, 60000);
  EXPECT_NE(woken.reply.find("error"), nullptr) << jsonText(woken.reply);
  EXPECT_LT(woken.took, std::chrono::seconds(30));

  ASSERT_TRUE(c.st->execSimple("PRAGMA max_page_count = 1000000000"));
  ASSERT_TRUE(caughtUp(h, "todos"));
  EXPECT_EQ(replica(h, "todos").size(), 9u);
  EXPECT_LE(consumers("CDC_PUBLIC"), 2u);
}

TEST_F(PollPace, WhileItsOnlyStreamIsSetAsideAPollWaitsForWhatItCanActOn) {
  uint64_t h = connect(options("p", R"(["todos"])"));
  ASSERT_EQ(sync(h).find("error"), nullptr);
  ASSERT_TRUE(clientOf(h).t->js().sendRequest("STREAM.DELETE.CDC_PUBLIC", ""));
  ASSERT_TRUE(waitUntil([&] { return jsonText(*poll(h, 100).find("unreadable")) == R"(["_default"])"; }));

  constexpr uint64_t kWaitMs = 200;
  const Pace idle = pollFor(h, kWaitMs, std::chrono::seconds(3));
  EXPECT_EQ(idle.failed, 0);
  EXPECT_TRUE(idle.kept(kWaitMs)) << idle.polls << " polls in " << idle.spent.count() << " ms";

  const Timed woken = wokenPoll(h, 60000);
  EXPECT_EQ(woken.reply.find("error"), nullptr) << jsonText(woken.reply);
  EXPECT_LT(woken.took, std::chrono::seconds(30));

  // A write's verdict, sent while a long poll waits, ends it and is settled.
  const json::Value written =
      parsed(host().take(host().mutate(h, "todos", "insert", R"({"id":1})", R"({"title":"w"})")));
  ASSERT_NE(written.find("msgId"), nullptr) << jsonText(written);
  auto waiting = std::async(std::launch::async, [&] { return timedPoll(h, 60000); });
  peer({"send", "mutation_ack.p." + written.find("msgId")->asString(), R"({"status":"accepted"})"});
  const Timed settled = waiting.get();
  EXPECT_EQ(settled.reply.find("settled")->asInt(), 1)
      << jsonText(settled.reply) << " after " << settled.took.count() << " ms";
  EXPECT_LT(settled.took, std::chrono::seconds(30));
}

}  // namespace
}  // namespace qv::client::testing

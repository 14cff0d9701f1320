// What one stream's fault leaves the others, through qv_client_poll against
// a real nats-server, the JavaScript peer as the producer: a table whose row
// another session of the replica's PostgreSQL database holds, while a
// tenant's table on another stream flows; and a poll that waits until woken
// while a pull request an earlier poll left open expires.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "capi/handle_table.h"
#include "capi/sync_box.h"
#include "client/poll/deployment_fixture.h"
#include "client/sync_client.h"
#include "storage/engines_fixture.h"

namespace qv::client::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

class StreamFaults : public Deployment {
 protected:
  bool linked() const override { return true; }
  static SyncClient& clientOf(uint64_t h) { return *dynamic_cast<capi::SyncBox&>(*capi::clients().get(h)).c; }

  // A poll on a thread of its own; a test that fails before it returned
  // wakes it, so nothing is left waiting.
  class Polling {
   public:
    Polling(StreamFaults& test, uint64_t h, uint64_t wait_ms)
        : test_(test), h_(h), running_(std::async(std::launch::async, [=, this] { return test_.poll(h_, wait_ms); })) {}
    ~Polling() {
      if (running_.valid()) (void)joined(seconds(0));
    }
    Polling(const Polling&) = delete;
    Polling& operator=(const Polling&) = delete;

    bool returned() const { return running_.wait_for(seconds(0)) == std::future_status::ready; }
    // Its reply when it returned by itself within `bound`; else the test
    // fails, and the reply it gives when woken.
    json::Value joined(seconds bound) {
      if (running_.wait_for(bound) != std::future_status::ready) {
        ADD_FAILURE() << "the poll did not return within " << bound.count() << " s";
        while (running_.wait_for(seconds(1)) != std::future_status::ready) test_.host().wake(h_);
      }
      return running_.get();
    }

   private:
    StreamFaults& test_;
    uint64_t h_;
    std::future<json::Value> running_;
  };

  // Waits until a pull request waits on the server for `consumer` of
  // `stream`; asked on the client's own connection, which is quick.
  bool pullOpen(uint64_t h, const std::string& stream, const std::string& consumer) {
    return waitUntil([&] {
      auto info = clientOf(h).t->js().getConsumerInfo(stream, consumer);
      return info && info->num_waiting > 0;
    });
  }
};

// Projects on CDC_PUBLIC and acme's notes on CDC_acme, on PostgreSQL. While
// another session holds project 1, its update cannot be stored: that stream
// waits with its batch, listed unreadable, and the notes published meanwhile
// arrive within 10 s, as does a verdict; a poll that waits until woken
// waits for them rather than answer the failure again and again. Once the
// lock goes, the replica equals the model row for row.
TEST_F(StreamFaults, ALockedRowHoldsUpOnlyItsOwnStream) {
  setup(R"({"streams":[{"name":"CDC_PUBLIC","subjects":["cdc.projects.>","cdc._default.>"]},)"
        R"({"name":"CDC_acme","subjects":["cdc.acme.>"]},)"
        R"({"name":"MUTATIONS","subjects":["mutation.>"]},)"
        R"({"name":"VERDICTS","subjects":["mutation_ack.>"],"allow_direct":true}],)"
        R"("kv":{"schemas":{"projects":)" +
        descriptor(false) + R"(,"notes":)" + descriptor(true) +
        R"(},"tenants":{"p":"acme"},"live":{},"generations":{}}})");
  rows("cdc.projects.row", "projects", 1, 3);
  rows("cdc.acme.notes.row", "notes", 101, 102, "v", "acme");
  const std::string url = storage::testing::freshPostgresUrl();
  const uint64_t h = connect(options("p", R"(["projects","notes"])", R"("dbUrl":)" + jsonText(json::Value(url))));
  ASSERT_EQ(sync(h).find("error"), nullptr);
  auto equal = [&] {
    return replica(h, "projects") == expected("projects") && replica(h, "notes") == expected("notes");
  };
  ASSERT_TRUE(waitUntil([&] { return poll(h, 200).find("error") == nullptr && equal(); }));

  SyncClient& c = clientOf(h);
  ASSERT_TRUE(c.st->execSimple("SET statement_timeout = '300ms'"));
  auto opened = storage::Storage::openPostgres(url.c_str(), false);
  ASSERT_TRUE(opened);
  std::unique_ptr<storage::Storage> other = std::move(*opened);
  ASSERT_TRUE(other->execSimple("BEGIN"));
  ASSERT_TRUE(other->query("SELECT id FROM projects WHERE id = 1 FOR UPDATE"));
  rows("cdc.projects.row", "projects", 1, 1, "locked");
  ASSERT_TRUE(waitUntil([&] {
    poll(h, 200);
    return c.resting.contains("CDC_PUBLIC");
  }));

  const auto locked = Clock::now();
  rows("cdc.acme.notes.row", "notes", 103, 105, "v", "acme");
  const json::Value written =
      parsed(host().take(host().mutate(h, "projects", "insert", R"({"id":50})", R"({"title":"mine"})")));
  ASSERT_NE(written.find("msgId"), nullptr) << jsonText(written);
  const std::string msg_id = written.find("msgId")->asString();
  peer({"send", "mutation_ack.p." + msg_id, R"({"status":"rejected","reason":"no"})"});
  json::Value last;
  bool listed = false;
  std::string outcome;
  const bool flowed = waitUntil(
      [&] {
        last = poll(h, 200);
        if (const json::Value* u = last.find("unreadable")) listed = listed || jsonText(*u) == R"(["_default"])";
        if (const json::Value* o = last.find("outcomes")) {
          for (const json::Value& entry : o->asArray()) {
            if (entry.find("msgId")->asString() == msg_id) outcome = entry.find("outcome")->asString();
          }
        }
        return replica(h, "notes") == expected("notes") && !outcome.empty();
      },
      seconds(10));
  EXPECT_TRUE(flowed) << "notes and the verdict not in within 10 s; the last reply: " << jsonText(last);
  std::printf("the notes and the verdict came %lld ms after the notes went out\n",
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(Clock::now() - locked).count()));
  EXPECT_EQ(outcome, "rejected");
  EXPECT_TRUE(listed) << "the locked table's stream was never listed unreadable";
  EXPECT_EQ(replica(h, "projects").at(1), "v1");

  {
    // With nothing else to tell, it waits; a note ends the wait.
    Polling waiting(*this, h, UINT64_MAX);
    std::this_thread::sleep_for(milliseconds(1500));
    const bool early = waiting.returned();
    rows("cdc.acme.notes.row", "notes", 106, 106, "v", "acme");
    const json::Value back = waiting.joined(seconds(10));
    EXPECT_FALSE(early) << jsonText(back);
    EXPECT_EQ(back.find("error"), nullptr) << jsonText(back);
    EXPECT_EQ(replica(h, "notes"), expected("notes")) << jsonText(back);
  }
  const json::Value info = peer({"info", "CDC_PUBLIC"});
  const json::Value* tails = info.find("consumers");
  ASSERT_NE(tails, nullptr);
  EXPECT_LE(tails->asArray().size(), 1u);  // the dropped tail's, if not yet deleted

  ASSERT_TRUE(other->execSimple("ROLLBACK"));
  other.reset();
  const auto unlocked = Clock::now();
  ASSERT_TRUE(waitUntil(
      [&] {
        last = poll(h, 200);
        return last.find("error") == nullptr && equal();
      },
      seconds(30)))
      << jsonText(last);
  std::printf("the replica equalled the model %lld ms after the lock went\n",
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(Clock::now() - unlocked).count()));
  EXPECT_EQ(jsonText(*poll(h, 0).find("unreadable")), "[]");
}

// A poll of 6 s that an event ends early leaves its pull requests open on the
// server; a poll that waits until woken, right after it, outlasts their
// expiry and returns with the next event.
TEST_F(StreamFaults, AnEarlierPullsExpiryDoesNotEndAPollThatWaitsUntilWoken) {
  deployment(R"({"todos":)" + descriptor(false) + "}", "{}");
  const uint64_t h = connect(options("p", R"(["todos"])"));
  ASSERT_EQ(sync(h).find("error"), nullptr);
  rows("cdc.todos.row", "todos", 1, 2);
  ASSERT_TRUE(caughtUp(h, "todos"));
  ASSERT_TRUE(noPullOpen("CDC_PUBLIC"));

  ASSERT_EQ(clientOf(h).tails.size(), 1u);
  const std::string consumer = clientOf(h).tails.front().sub->consumer_info.name;

  constexpr uint64_t kBoundedMs = 6000;
  const auto start = Clock::now();
  json::Value ended;
  {
    Polling bounded(*this, h, kBoundedMs);
    ASSERT_TRUE(pullOpen(h, "CDC_PUBLIC", consumer));
    rows("cdc.todos.row", "todos", 3, 3);
    ended = bounded.joined(seconds(30));
  }
  ASSERT_EQ(ended.find("applied")->asInt(), 1) << jsonText(ended);
  ASSERT_LT(Clock::now() - start, milliseconds(kBoundedMs)) << "the event did not end the poll early";

  Polling waiting(*this, h, UINT64_MAX);
  std::this_thread::sleep_until(start + milliseconds(kBoundedMs) + milliseconds(1500));
  const bool early = waiting.returned();
  rows("cdc.todos.row", "todos", 4, 4);
  const json::Value back = waiting.joined(seconds(10));
  EXPECT_FALSE(early) << "returned at the earlier pull's expiry: " << jsonText(back);
  EXPECT_EQ(back.find("applied")->asInt(), 1) << jsonText(back);
  EXPECT_EQ(replica(h, "todos"), expected("todos"));
}

}  // namespace
}  // namespace qv::client::testing

// Faults of one pull or one stream, through qv_client_poll against a real
// nats-server, the JavaScript peer as the producer: a poll that waits until
// woken while a pull request an earlier poll left open expires.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "capi/handle_table.h"
#include "capi/sync_box.h"
#include "client/poll/deployment_fixture.h"
#include "client/sync_client.h"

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

// The pace of a host's poll loop while nothing can be done, through the
// exported functions against a real nats-server: a replica whose database
// fails, a change stream that is set aside, a server slow to answer. Each
// poll takes its wait unless a wake, a verdict or a served request ends it,
// and none of these leaves consumers behind on the server.
#include <gtest/gtest.h>

#include <future>

#include "capi/handle_table.h"
#include "capi/sync_box.h"
#include "client/poll/deployment_fixture.h"
#include "client/sync_client.h"
#include "jetstream/stderr_capture.h"
#include "storage/storage.h"
#include "support/delay_proxy.h"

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

  // The server's advisories of consumers `made` ("CREATED") or "DELETED" on
  // `stream`, counted on a connection of its own.
  class Advisories {
   public:
    Advisories(const std::string& url, const std::string& stream, const std::string& made) {
      EXPECT_TRUE(conn_.connect(url));
      auto sub = conn_.subscribeSync("$JS.EVENT.ADVISORY.CONSUMER." + made + "." + stream + ".*");
      EXPECT_TRUE(sub);
      if (sub) sub_ = *sub;
      // The server has taken the subscription once it answers what follows it.
      EXPECT_TRUE(conn_.request("$JS.API.INFO", "", platform::Timeout::after(std::chrono::seconds(5))));
    }
    ~Advisories() {
      if (sub_ != nullptr) sub_->deinit();
    }
    Advisories(const Advisories&) = delete;
    Advisories& operator=(const Advisories&) = delete;

    // Those seen so far, waiting up to `settle` for one more.
    size_t count(milliseconds settle = milliseconds(200)) {
      while (sub_ != nullptr && sub_->nextMsgTimeout(platform::Timeout::after(settle))) ++seen_;
      return seen_;
    }

   private:
    const nats::ConnectionOptions options_;
    nats::Connection conn_{options_};
    nats::Subscription* sub_ = nullptr;
    size_t seen_ = 0;
  };

  // A poll that waits until woken, on a thread of its own. A test that fails
  // before it returned wakes it, so nothing is left waiting.
  class WaitingPoll {
   public:
    WaitingPoll(PollPace& test, uint64_t h)
        : test_(test),
          h_(h),
          running_(std::async(std::launch::async, [this] { return test_.timedPoll(h_, UINT64_MAX); })) {}
    ~WaitingPoll() {
      if (running_.valid()) (void)joined(std::chrono::seconds(0));
    }
    WaitingPoll(const WaitingPoll&) = delete;
    WaitingPoll& operator=(const WaitingPoll&) = delete;

    // Its reply when it returned by itself within `bound`; else the test
    // fails, and the reply it gives when woken.
    Timed joined(std::chrono::seconds bound) {
      if (running_.wait_for(bound) != std::future_status::ready) {
        ADD_FAILURE() << "a poll waiting until woken did not return within " << bound.count() << " s";
        while (running_.wait_for(std::chrono::seconds(1)) != std::future_status::ready) test_.host().wake(h_);
      }
      return running_.get();
    }

   private:
    PollPace& test_;
    uint64_t h_;
    std::future<Timed> running_;
  };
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

  // The failed batch is kept and tried again here: the server makes no
  // consumer for the failed polls.
  Advisories made(server_->url(), "CDC_PUBLIC", "CREATED");
  constexpr uint64_t kWaitMs = 250;
  const Pace failing = pollFor(h, kWaitMs, std::chrono::seconds(20));
  EXPECT_GT(failing.failed, 0);
  EXPECT_TRUE(failing.kept(kWaitMs)) << failing.polls << " polls in " << failing.spent.count() << " ms";
  EXPECT_LE(consumers("CDC_PUBLIC"), 2u);  // the client's one tail, plus one
  EXPECT_LE(made.count(), 8u) << "in " << failing.polls << " polls";

  const Timed woken = wokenPoll(h, 60000);
  EXPECT_NE(woken.reply.find("error"), nullptr) << jsonText(woken.reply);
  EXPECT_LT(woken.took, std::chrono::seconds(30));

  ASSERT_TRUE(c.st->execSimple("PRAGMA max_page_count = 1000000000"));
  ASSERT_TRUE(caughtUp(h, "todos"));
  EXPECT_EQ(replica(h, "todos").size(), 9u);
  EXPECT_LE(consumers("CDC_PUBLIC"), 2u);
}

// A poll that waits until woken tries again what failed, on a back-off, and
// returns with the rows once the fault has passed: a batch that met another
// connection's lock, and a stream set aside then made again.
TEST_F(PollPace, APollWaitingUntilWokenReturnsWithTheRowsOnceAFaultHasPassed) {
  uint64_t h = connect(options("p", R"(["todos"])"));
  ASSERT_EQ(sync(h).find("error"), nullptr);
  rows("cdc.todos.row", "todos", 1, 8);
  ASSERT_TRUE(caughtUp(h, "todos"));

  SyncClient& c = clientOf(h);
  ASSERT_TRUE(c.st->execSimple("PRAGMA busy_timeout = 50"));
  auto opened = storage::Storage::open(c.opts.db_path.c_str());
  ASSERT_TRUE(opened);
  std::unique_ptr<storage::Storage> holder = std::move(*opened);
  ASSERT_TRUE(holder->execSimple("BEGIN EXCLUSIVE"));
  rows("cdc.todos.row", "todos", 9, 12);
  ASSERT_TRUE(waitUntil([&] { return poll(h, 200).find("error") != nullptr; }));
  {
    jetstream::testing::StderrCapture log;
    WaitingPoll waiting(*this, h);
    // The waiting poll met the lock too.
    EXPECT_TRUE(waitUntil([&] { return log.contains("not applied: the database failed"); }));
    EXPECT_TRUE(holder->execSimple("COMMIT"));
    holder.reset();
    const Timed back = waiting.joined(std::chrono::seconds(30));
    EXPECT_EQ(back.reply.find("error"), nullptr) << jsonText(back.reply);
    const json::Value* applied = back.reply.find("applied");
    EXPECT_TRUE(applied != nullptr && applied->asInt() > 0) << jsonText(back.reply);
  }
  rows("cdc.todos.row", "todos", 13, 15);
  EXPECT_TRUE(caughtUp(h, "todos"));
  EXPECT_EQ(replica(h, "todos").size(), 15u);
}

TEST_F(PollPace, APollWaitingUntilWokenReturnsWithTheRowsOfAStreamSetAsideThenMadeAgain) {
  uint64_t h = connect(options("p", R"(["todos"])"));
  ASSERT_EQ(sync(h).find("error"), nullptr);
  ASSERT_TRUE(clientOf(h).t->js().sendRequest("STREAM.DELETE.CDC_PUBLIC", ""));
  ASSERT_TRUE(waitUntil([&] { return jsonText(*poll(h, 100).find("unreadable")) == R"(["_default"])"; }));
  {
    WaitingPoll waiting(*this, h);
    deployment(R"({"todos":)" + descriptor(false) + "}", "{}");
    rows("cdc.todos.row", "todos", 1, 3);
    const Timed back = waiting.joined(std::chrono::seconds(40));
    EXPECT_EQ(back.reply.find("error"), nullptr) << jsonText(back.reply);
    const json::Value* applied = back.reply.find("applied");
    EXPECT_TRUE(applied != nullptr && applied->asInt() > 0) << jsonText(back.reply);
  }
  EXPECT_TRUE(caughtUp(h, "todos"));
  EXPECT_EQ(jsonText(*poll(h, 0).find("unreadable")), "[]");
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

// Every answer to a stream info comes 1.5 s late: inside a request's
// time-out, so the stream and its tail stay as they are, and the seeding
// pass still sees what only the stream's info shows.
TEST_F(PollPace, AServerSlowToAnswerStreamInfoDoesNotStallTheClient) {
  qv::testing::DelayProxy proxy(server_->port());
  proxy.delayAnswers("$JS.API.STREAM.INFO.", milliseconds(1500));
  uint64_t h = connectThrough(proxy.url());
  ASSERT_EQ(sync(h).find("error"), nullptr);

  constexpr uint64_t kWaitMs = 200;
  Pace pace;
  auto count = [&](const Pace& stretch) {
    pace.polls += stretch.polls;
    pace.failed += stretch.failed;
    pace.applying += stretch.applying;
    pace.spent += stretch.spent;
  };
  auto catchUp = [&] {
    const auto want = expected("todos");
    count(pollFor(h, kWaitMs, std::chrono::seconds(30), [&] { return replica(h, "todos") == want; }));
    EXPECT_EQ(replica(h, "todos"), want);
  };
  for (int batch = 0; batch < 4; ++batch) {
    rows("cdc.todos.row", "todos", batch * 100 + 1, batch * 100 + 100);
    count(pollFor(h, kWaitMs, std::chrono::seconds(3)));
  }
  catchUp();
  // The stream made anew, counting from 1 again: only its info shows the
  // client that its position lies past the end.
  ASSERT_TRUE(clientOf(h).t->js().sendRequest("STREAM.DELETE.CDC_PUBLIC", ""));
  deployment(R"({"todos":)" + descriptor(false) + "}", "{}");
  rows("cdc.todos.row", "todos", 401, 450);
  catchUp();

  EXPECT_EQ(pace.failed, 0);
  EXPECT_TRUE(pace.kept(kWaitMs)) << pace.polls << " polls in " << pace.spent.count() << " ms";
  EXPECT_LE(consumers("CDC_PUBLIC"), 2u);
  EXPECT_GT(proxy.delayed(), 0u);
  EXPECT_EQ(jsonText(*poll(h, 0).find("unreadable")), "[]");
}

// The server answers a stream info after the request's time-out, once at a
// time. Seeding learns nothing of the stream from that, and sets nothing
// aside; the tail asking where the stream starts, at a jump in its sequence
// past a message of a table the client does not follow, takes nothing past
// the jump for done.
TEST_F(PollPace, AStreamInfoAnsweredAfterItsTimeOutSetsNothingAsideAndSkipsNothing) {
  const std::string info = "$JS.API.STREAM.INFO.CDC_PUBLIC";
  qv::testing::DelayProxy proxy(server_->port());
  uint64_t h = connectThrough(proxy.url());
  ASSERT_EQ(sync(h).find("error"), nullptr);
  rows("cdc.todos.row", "todos", 1, 1);
  proxy.delayAnswers(info, milliseconds(6000), 1);
  const json::Value synced = sync(h);
  EXPECT_EQ(proxy.delayed(), 1u);
  EXPECT_EQ(jsonText(*synced.find("unreadable")), "[]") << jsonText(synced);
  EXPECT_EQ(replica(h, "todos").size(), 1u);

  publish(R"([{"subject":"cdc._default.other","events":{"table":"other","operation":"INSERT","data":{"id":1}}}])");
  rows("cdc.todos.row", "todos", 2, 51);
  bool slowed = false;
  clientOf(h).after_pull_for_test = [&](size_t delivered) {
    if (delivered == 0 || slowed) return;
    slowed = true;
    proxy.delayAnswers(info, milliseconds(6000), 1);
  };
  ASSERT_TRUE(waitUntil([&] {
    poll(h, 200);
    return slowed;
  }));
  clientOf(h).after_pull_for_test = nullptr;
  rows("cdc.todos.row", "todos", 52, 60);
  EXPECT_TRUE(caughtUp(h, "todos"));
  EXPECT_EQ(proxy.delayed(), 2u);
}

// Every JetStream answer 4.5 s late, inside a request's time-out: a close
// ends the poll's own requests as it ends its wait, and returns at once
// rather than after each of them. A poll of 100 ms meets the slow answers in
// its first idle check, after its wait; one of a minute in the making of the
// tail it lost, before its pull.
TEST_F(PollPace, CloseEndsAPollWhoseServerAnswersSlowly) {
  qv::testing::DelayProxy proxy(server_->port());
  for (const uint64_t wait_ms : {uint64_t{100}, uint64_t{60000}}) {
    SCOPED_TRACE(wait_ms);
    proxy.delayAnswers("$JS.API.", milliseconds(0));
    uint64_t h = connectThrough(proxy.url());
    ASSERT_EQ(sync(h).find("error"), nullptr);
    if (wait_ms > 100) clientOf(h).dropTail("CDC_PUBLIC");
    const uint64_t before = proxy.delayed();
    proxy.delayAnswers("$JS.API.", milliseconds(4500));
    auto polling = std::async(std::launch::async, [&] { return timedPoll(h, wait_ms); });
    ASSERT_TRUE(waitUntil([&] { return proxy.delayed() > before; }));
    std::this_thread::sleep_for(milliseconds(150));  // past the short wait
    const auto start = Clock::now();
    EXPECT_EQ(host().close(h), 0);
    const auto closing = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    EXPECT_LT(closing, std::chrono::seconds(2));
    const Timed polled = polling.get();
    std::printf("wait %llu ms: close took %lld ms; the poll answered after %lld ms\n",
                static_cast<unsigned long long>(wait_ms), static_cast<long long>(closing.count()),
                static_cast<long long>(polled.took.count()));
  }
}

// A stream info answered 1.5 s late: a poll of 200 ms whose idle check asks
// for it returns near its wait, and the check is made at a later poll.
TEST_F(PollPace, ABoundedPollReturnsNearItsWaitWhileStreamInfoIsSlow) {
  qv::testing::DelayProxy proxy(server_->port());
  uint64_t h = connectThrough(proxy.url());
  ASSERT_EQ(sync(h).find("error"), nullptr);
  proxy.delayAnswers("$JS.API.STREAM.INFO.", milliseconds(1500));
  const Timed first = timedPoll(h, 200);  // a new tail's first idle check
  EXPECT_EQ(first.reply.find("error"), nullptr) << jsonText(first.reply);
  EXPECT_LT(first.took, milliseconds(2000));
  std::printf("the poll of 200 ms took %lld ms\n", static_cast<long long>(first.took.count()));
  SyncClient& c = clientOf(h);
  ASSERT_EQ(c.tails.size(), 1u);
  EXPECT_EQ(c.tails.front().watch_ms, 0) << "the check cut short counts as made";
  // Not skipped: a later poll gives it the time the server needs.
  EXPECT_TRUE(waitUntil([&] {
    poll(h, 200);
    return c.tails.size() == 1 && c.tails.front().watch_ms != 0;
  }));
  EXPECT_EQ(jsonText(*poll(h, 0).find("unreadable")), "[]");
}

// A tail's new consumer whose create is answered 7 s late, past its
// time-out, once and every time: the server made it all the same, and the
// next poll finds it by name rather than make a second one. Nothing is set
// aside for the late answer, and the rows come long before a back-off would
// have let them.
TEST_F(PollPace, AConsumerCreateAnsweredLateCostsNoSecondConsumer) {
  qv::testing::DelayProxy proxy(server_->port());
  uint64_t h = connectThrough(proxy.url());
  ASSERT_EQ(sync(h).find("error"), nullptr);
  int first = 1;
  for (const uint64_t late : {uint64_t{1}, UINT64_MAX}) {
    SCOPED_TRACE(late);
    ASSERT_TRUE(caughtUp(h, "todos"));
    const size_t standing = consumers("CDC_PUBLIC");
    clientOf(h).dropTail("CDC_PUBLIC");
    const uint64_t before = proxy.delayed();
    proxy.delayAnswers("$JS.API.CONSUMER.CREATE.", milliseconds(7000), late);
    rows("cdc.todos.row", "todos", first, first + 9);
    first += 10;
    const auto want = expected("todos");
    const auto start = Clock::now();
    bool unreadable = false;
    EXPECT_TRUE(waitUntil(
        [&] {
          const json::Value r = poll(h, 200);
          if (const json::Value* u = r.find("unreadable"); u != nullptr && jsonText(*u) != "[]") unreadable = true;
          return replica(h, "todos") == want;
        },
        std::chrono::seconds(30)));
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    EXPECT_LT(took, std::chrono::seconds(8));
    std::printf("late creates %s: the rows arrived after %lld ms\n", late == 1 ? "once" : "always",
                static_cast<long long>(took.count()));
    EXPECT_FALSE(unreadable);
    EXPECT_GT(proxy.delayed(), before);
    // The tail's consumer in place of the one it dropped, and no other.
    EXPECT_LE(consumers("CDC_PUBLIC"), standing) << jsonText(peer({"info", "CDC_PUBLIC"}));
    proxy.delayAnswers("$JS.API.CONSUMER.CREATE.", milliseconds(0));
  }
}

}  // namespace
}  // namespace qv::client::testing

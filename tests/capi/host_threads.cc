// Host threads on one handle, against a real nats-server with the deployment
// played by the JavaScript peer: calls that overlap run one after the other,
// a close or wipe during a long poll or a request nobody answers wakes it and
// waits for it, and a wait too long for the clocks lasts until woken. Its own
// binary, so that the ThreadSanitizer run builds and runs it too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capi/client_fixture.h"
#include "capi/handle_table.h"
#include "capi/sync_box.h"
#include "client/poll/deployment_fixture.h"
#include "nats/connection.h"
#include "qvcore.h"

namespace qv::client::testing {
namespace {

bool hasError(const json::Value& v) { return v.find("error") != nullptr; }

class HostThreads : public Deployment {
 protected:
  // Sanitizer builds see into the library only when it is linked in.
  bool linked() const override { return true; }

  // A client of the public table "todos", synced, with rows 1 to 20 arrived.
  uint64_t syncedClient() {
    uint64_t h = connect(options("p", R"(["todos"])"));
    if (h == 0) return 0;
    EXPECT_FALSE(hasError(sync(h)));
    EXPECT_TRUE(caughtUp(h, "todos"));
    return h;
  }

  // Takes the handle out of the fixture's list, which would close it again.
  void forget(uint64_t h) { std::erase(handles_, h); }

  // A poll on its own thread; its reply once done.
  struct LongPoll {
    std::thread thread;
    std::atomic<bool> done{false};
    std::string reply;
  };
  void startPoll(LongPoll& lp, uint64_t h, uint64_t wait_ms) {
    lp.thread = std::thread([this, &lp, h, wait_ms] {
      lp.reply = host().take(host().poll(h, wait_ms));
      lp.done.store(true);
    });
  }
};

// Four threads poll, query, write and stamp on one handle at once. Every call
// answers as it would alone, and the writes and stamps all count.
TEST_F(HostThreads, OverlappingCallsRunOneAfterAnother) {
  deployment(R"({"todos":)" + descriptor(false) + "}", "{}");
  rows("cdc.todos.row", "todos", 1, 20);
  const uint64_t h = syncedClient();
  ASSERT_NE(h, 0u);
  rows("cdc.todos.row", "todos", 21, 40);
  constexpr int kWrites = 30, kReads = 100, kStamps = 100, kPolls = 25;
  std::vector<std::string> ids, stamps;
  std::atomic<int> bad{0};
  auto check = [&](const std::string& reply, const char* key) {
    json::Value v = parsed(reply);
    if (hasError(v) || v.find(key) == nullptr) {
      ADD_FAILURE() << reply;
      bad.fetch_add(1);
    }
    return v;
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kPolls; ++i) check(host().take(host().poll(h, 20)), "applied");
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kReads; ++i) check(host().take(host().query(h, "SELECT id, title FROM todos", nullptr)), "rows");
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kWrites; ++i) {
      const std::string key = "{\"id\":" + std::to_string(1000 + i) + "}";
      json::Value v = check(host().take(host().mutate(h, "todos", "insert", key.c_str(), R"({"title":"w"})")), "msgId");
      if (const json::Value* id = v.find("msgId")) ids.push_back(id->asString());
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kStamps; ++i) {
      json::Value v = check(host().take(host().stamp(h)), "stamp");
      if (const json::Value* s = v.find("stamp")) stamps.push_back(s->asString());
    }
  });
  for (auto& t : threads) t.join();
  ASSERT_EQ(bad.load(), 0);

  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), size_t{kWrites});
  ASSERT_EQ(stamps.size(), size_t{kStamps});
  EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
  EXPECT_EQ(std::set<std::string>(stamps.begin(), stamps.end()).size(), size_t{kStamps});
  // Nobody answers the writes here: each stays queued, and each has its row.
  EXPECT_EQ(poll(h).find("pending")->asInt(), kWrites);
  auto want = expected("todos");
  for (int i = 0; i < kWrites; ++i) want[1000 + i] = "w";
  EXPECT_TRUE(waitUntil([&] { return !hasError(poll(h, 50)) && replica(h, "todos") == want; }));
}

// A close or wipe on one thread while another polls with a long wait, and a
// third waits to query: the poll is woken and ends before the client is torn
// down, the waiting query answers as for a closed handle, and nothing is used
// after it is freed. One round polls a connection that is already closed.
TEST_F(HostThreads, CloseOrWipeDuringALongPoll) {
  deployment(R"({"todos":)" + descriptor(false) + "}", "{}");
  rows("cdc.todos.row", "todos", 1, 20);
  enum class End { close, wipe, closeAfterHangUp };
  for (const End end : {End::close, End::wipe, End::closeAfterHangUp, End::close}) {
    SCOPED_TRACE(static_cast<int>(end));
    const uint64_t h = syncedClient();
    ASSERT_NE(h, 0u);
    auto& box = dynamic_cast<capi::SyncBox&>(*capi::clients().get(h));
    const std::string db = box.c->opts.db_path;
    if (end == End::closeAfterHangUp) box.c->t->conn().close();

    LongPoll lp;
    startPoll(lp, h, 90000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the poll has begun its wait
    std::string queried;
    std::thread query([&] { queried = host().take(host().query(h, "SELECT 1", nullptr)); });
    forget(h);
    std::thread ending([&] { EXPECT_EQ(end == End::wipe ? qv_client_wipe(h) : host().close(h), 0); });
    // Bounds a failing run only: a poll not woken lasts its whole wait.
    EXPECT_TRUE(waitUntil([&] { return lp.done.load(); }, std::chrono::seconds(30))) << "the poll was not woken";
    ending.join();
    lp.thread.join();
    query.join();
    const json::Value r = parsed(lp.reply);
    if (end == End::closeAfterHangUp) {
      EXPECT_EQ(jsonText(r), R"({"error":"ConnectionClosed"})");
    } else {
      EXPECT_FALSE(hasError(r)) << lp.reply;
    }
    EXPECT_EQ(queried, R"({"error":"UnknownHandle"})");
    EXPECT_EQ(capi::testing::exists(db), end != End::wipe);
    EXPECT_EQ(host().take(host().stamp(h)), R"({"error":"UnknownHandle"})");
  }
}

// A wait longer than any clock can count ("until woken") waits until the
// host wakes the poll, and answers as a woken poll does. Flush and request
// take such waits too.
TEST_F(HostThreads, HugeWaitsLastUntilWoken) {
  deployment(R"({"todos":)" + descriptor(false) + "}", "{}");
  rows("cdc.todos.row", "todos", 1, 20);
  const uint64_t h = syncedClient();
  ASSERT_NE(h, 0u);
  for (const uint64_t wait : {UINT64_MAX, uint64_t{1} << 62, uint64_t{INT64_MAX} / 1000 + 1}) {
    SCOPED_TRACE(wait);
    LongPoll lp;
    startPoll(lp, h, wait);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(lp.done.load()) << lp.reply;
    EXPECT_EQ(host().wake(h), 0);
    lp.thread.join();
    EXPECT_FALSE(hasError(parsed(lp.reply))) << lp.reply;
  }
  EXPECT_EQ(parsed(host().take(host().flush(h, UINT64_MAX))).find("sent")->asInt(), 0);
  EXPECT_EQ(host().take(host().request(h, "nobody.listens", "{}", UINT64_MAX)), R"({"error":"NoResponders"})");
}

// A request nobody answers, waiting until woken: a wake ends it with a named
// error, and a close or wipe from another thread ends it and returns at once
// instead of waiting as long as the request would.
TEST_F(HostThreads, AWakeCloseOrWipeEndsARequestNobodyAnswers) {
  deployment(R"({"todos":)" + descriptor(false) + "}", "{}");
  SilentService silent(server_->url(), "svc.silent");
  enum class End { wake, close, wipe };
  for (const End end : {End::wake, End::close, End::wipe}) {
    SCOPED_TRACE(static_cast<int>(end));
    const uint64_t h = syncedClient();
    ASSERT_NE(h, 0u);
    std::atomic<bool> done{false};
    std::string reply;
    std::thread requester([&] {
      reply = host().take(host().request(h, "svc.silent", "{}", UINT64_MAX));
      done.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the request has begun its wait
    EXPECT_FALSE(done.load()) << reply;
    if (end == End::wake) {
      EXPECT_TRUE(waitUntil(
          [&] {
            EXPECT_EQ(host().wake(h), 0);
            return done.load();
          },
          std::chrono::seconds(10)))
          << "the wake did not end the request";
    } else {
      forget(h);
      std::atomic<bool> closed{false};
      std::thread closer([&] {
        EXPECT_EQ(end == End::wipe ? qv_client_wipe(h) : host().close(h), 0);
        closed.store(true);
      });
      EXPECT_TRUE(waitUntil([&] { return closed.load(); }, std::chrono::seconds(2))) << "the close waited";
      if (!closed.load()) silent.answerAll();  // bounds a failing run
      closer.join();
    }
    if (!done.load()) silent.answerAll();
    requester.join();
    EXPECT_EQ(reply, R"({"error":"Interrupted"})");
  }
}

// A wake that finds no wait ends the next one, a request's too: one that
// lands just before the request begins its wait is not lost.
TEST_F(HostThreads, AWakeJustBeforeARequestEndsIt) {
  deployment(R"({"todos":)" + descriptor(false) + "}", "{}");
  SilentService silent(server_->url(), "svc.silent");
  const uint64_t h = syncedClient();
  ASSERT_NE(h, 0u);
  EXPECT_FALSE(hasError(parsed(host().take(host().poll(h, 0)))));
  EXPECT_EQ(host().wake(h), 0);
  std::atomic<bool> done{false};
  std::string reply;
  std::thread requester([&] {
    reply = host().take(host().request(h, "svc.silent", "{}", 60000));
    done.store(true);
  });
  EXPECT_TRUE(waitUntil([&] { return done.load(); }, std::chrono::seconds(10))) << "the wake was lost";
  if (!done.load()) silent.answerAll();  // bounds a failing run
  requester.join();
  EXPECT_EQ(reply, R"({"error":"Interrupted"})");

  // Spent on that request: the next one waits for its answer.
  std::thread answering([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    silent.answerAll();
  });
  EXPECT_EQ(parsed(host().take(host().request(h, "svc.silent", "{}", 30000))).find("error"), nullptr);
  answering.join();
}

}  // namespace
}  // namespace qv::client::testing

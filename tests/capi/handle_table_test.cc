#include "capi/handle_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capi/client_call.h"
#include "qvcore.h"
#include "support/temp_dir.h"

namespace qv::capi {
namespace {

// A box of the tests' own: a revoked flag, a wake counter behind a mutex (as
// a message queue has), files to wipe, and a count of destructions.
struct Counters {
  std::atomic<int> destroyed{0};
};

class TestBox : public ClientBox {
 public:
  explicit TestBox(Counters* counters, std::vector<std::string> files = {})
      : counters_(counters), files_(std::move(files)), payload_(new int[16]()) {}
  ~TestBox() override {
    delete[] payload_;
    payload_ = nullptr;
    counters_->destroyed.fetch_add(1);
  }
  bool revoked() const noexcept override { return revoked_.load(std::memory_order_relaxed); }
  void wake() noexcept override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++payload_[0];  // touches memory the destructor frees
    ++wakes_;
    woken_.notify_all();
  }
  std::vector<std::string> localFiles() const override { return files_; }

  std::atomic<bool> revoked_{false};
  int wakes() {
    std::lock_guard<std::mutex> guard(mutex_);
    return wakes_;
  }
  // Waits as a poll does, until the next wake(); then touches the box.
  void waitForWake() {
    std::unique_lock<std::mutex> lock(mutex_);
    const int seen = wakes_;
    woken_.wait(lock, [&] { return wakes_ != seen; });
    ++payload_[1];
  }
  // Plain memory that overlapping calls would race on.
  int& scratch() { return payload_[2]; }

 private:
  Counters* counters_;
  std::vector<std::string> files_;
  std::mutex mutex_;
  std::condition_variable woken_;
  int wakes_ = 0;
  int* payload_;
};

// A call through the exported functions' frame; its reply text, freed.
template <class Work>
std::string call(uint64_t handle, Work&& work) {
  char* reply = withCall(handle, std::forward<Work>(work));
  std::string text = reply != nullptr ? reply : "<null>";
  qv_free(reply);
  return text;
}

constexpr uint64_t kGen1 = uint64_t{1} << 32;

TEST(HandleTable, HandleValuesAndLowestFreeSlot) {
  HandleTable table;
  Counters counters;
  auto first = table.insert(std::make_unique<TestBox>(&counters));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 4294967296u);
  ASSERT_NE(table.remove(*first), nullptr);
  EXPECT_EQ(counters.destroyed.load(), 1);
  uint64_t slot0 = *table.insert(std::make_unique<TestBox>(&counters));
  EXPECT_EQ(slot0, 8589934592u);
  uint64_t slot1 = *table.insert(std::make_unique<TestBox>(&counters));
  EXPECT_EQ(slot1, kGen1 | 1);
  EXPECT_TRUE(table.remove(slot0));
  uint64_t reused = *table.insert(std::make_unique<TestBox>(&counters));
  EXPECT_EQ(reused, (uint64_t{3} << 32) | 0);
  EXPECT_EQ(table.liveCount(), 2);
  EXPECT_NE(table.get(slot1), nullptr);
  EXPECT_EQ(table.get(slot0), nullptr);  // an older generation of slot 0
  EXPECT_EQ(table.get(0), nullptr);
  EXPECT_EQ(table.get(kGen1 | 64), nullptr);
  // The table never destroys what it holds; its users do.
  EXPECT_NE(table.remove(reused), nullptr);
  EXPECT_NE(table.remove(slot1), nullptr);
  EXPECT_EQ(counters.destroyed.load(), 4);
}

TEST(HandleTable, SixtyFifthIsRefusedAndTornDown) {
  HandleTable table;
  Counters counters;
  std::vector<uint64_t> handles;
  for (int i = 0; i < 64; ++i) handles.push_back(*table.insert(std::make_unique<TestBox>(&counters)));
  auto extra = table.insert(std::make_unique<TestBox>(&counters));
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error(), HandleError::HandleTableFull);
  EXPECT_STREQ(errorName(extra.error()), "HandleTableFull");
  EXPECT_EQ(counters.destroyed.load(), 1);
  EXPECT_EQ(table.liveCount(), 64);
  for (uint64_t h : handles) EXPECT_NE(table.remove(h), nullptr);
  EXPECT_EQ(table.liveCount(), 0);
}

TEST(HandleTable, GenerationWrapsToOne) {
  HandleTable table;
  Counters counters;
  table.setGenerationForTest(0, UINT32_MAX);
  uint64_t h = *table.insert(std::make_unique<TestBox>(&counters));
  EXPECT_EQ(h, uint64_t{UINT32_MAX} << 32);
  EXPECT_NE(table.remove(h), nullptr);
  EXPECT_EQ(*table.insert(std::make_unique<TestBox>(&counters)), kGen1);
  EXPECT_NE(table.remove(kGen1), nullptr);
}

TEST(HandleTable, PurgedRing) {
  HandleTable table;
  Counters counters;
  uint64_t h = *table.insert(std::make_unique<TestBox>(&counters));
  EXPECT_EQ(table.revokedState(h), 0);
  EXPECT_EQ(table.revokedState(h + (uint64_t{1} << 32)), -1);
  EXPECT_NE(table.purge(h), nullptr);
  EXPECT_TRUE(table.wasPurged(h));
  EXPECT_EQ(table.revokedState(h), 1);
  EXPECT_FALSE(table.wasPurged(0));  // empty ring entries are 0, never a handle
  EXPECT_EQ(table.purge(h), nullptr);
  // 63 more purges keep h; the 64th overwrites it.
  for (uint64_t i = 0; i < 63; ++i) table.recordPurge((uint64_t{100} + i) << 32);
  EXPECT_TRUE(table.wasPurged(h));
  table.recordPurge(uint64_t{500} << 32);
  EXPECT_FALSE(table.wasPurged(h));
  EXPECT_EQ(table.revokedState(h), -1);
  EXPECT_TRUE(table.wasPurged(uint64_t{100} << 32));
}

TEST(HandleTable, RevokedFlagOfLiveClient) {
  HandleTable table;
  Counters counters;
  auto box = std::make_unique<TestBox>(&counters);
  TestBox* raw = box.get();
  uint64_t h = *table.insert(std::move(box));
  raw->revoked_ = true;
  EXPECT_EQ(table.revokedState(h), 1);
  EXPECT_TRUE(table.visit(h, [](ClientBox& b) { b.wake(); }));
  EXPECT_EQ(raw->wakes(), 1);
  EXPECT_FALSE(table.visit(h + 1, [](ClientBox& b) { b.wake(); }));
  EXPECT_NE(table.remove(h), nullptr);
}

// The exported functions over the process-wide table. Each test leaves it empty.
TEST(ClientExports, CloseWakeRevokedLive) {
  Counters counters;
  auto box = std::make_unique<TestBox>(&counters);
  TestBox* raw = box.get();
  uint64_t h = *clients().insert(std::move(box));
  EXPECT_EQ(handleIndex(h), 0u);
  EXPECT_EQ(qv_client_live(), 1);
  EXPECT_EQ(qv_client_wake(h), 0);
  EXPECT_EQ(raw->wakes(), 1);
  EXPECT_EQ(qv_client_revoked(h), 0);
  EXPECT_EQ(qv_client_close(0), 1);
  EXPECT_EQ(qv_client_close(kGen1 | 64), 1);
  EXPECT_EQ(qv_client_close(h), 0);
  EXPECT_EQ(counters.destroyed.load(), 1);
  EXPECT_EQ(qv_client_close(h), 1);
  EXPECT_EQ(qv_client_wake(h), 1);
  EXPECT_EQ(qv_client_revoked(h), -1);
  EXPECT_EQ(qv_client_live(), 0);
  char* gone = goneJson(h);
  EXPECT_STREQ(gone, R"({"error":"UnknownHandle"})");
  qv_free(gone);
}

TEST(ClientExports, PurgedHandleAnswersRevoked) {
  Counters counters;
  uint64_t h = *clients().insert(std::make_unique<TestBox>(&counters));
  EXPECT_NE(clients().purge(h), nullptr);
  char* gone = goneJson(h);
  EXPECT_STREQ(gone, R"({"error":"Revoked"})");
  qv_free(gone);
  EXPECT_EQ(qv_client_revoked(h), 1);
  EXPECT_EQ(qv_client_close(h), 1);
  for (uint64_t i = 0; i < 64; ++i) clients().recordPurge((uint64_t{7000} + i) << 32);
  gone = goneJson(h);
  EXPECT_STREQ(gone, R"({"error":"UnknownHandle"})");
  qv_free(gone);
  EXPECT_EQ(qv_client_revoked(h), -1);
}

TEST(ClientExports, WipeDeletesFilesAfterTeardown) {
  qv::testing::TempDir dir("qvwipe");
  std::vector<std::string> files = {dir.file("replica.db"), dir.file("replica.db-wal"), dir.file("absent")};
  qv::testing::writeFile(files[0], "x");
  qv::testing::writeFile(files[1], "y");
  Counters counters;
  uint64_t h = *clients().insert(std::make_unique<TestBox>(&counters, files));
  EXPECT_EQ(qv_client_wipe(h), 0);
  EXPECT_EQ(counters.destroyed.load(), 1);
  EXPECT_FALSE(std::ifstream(files[0]).good());
  EXPECT_FALSE(std::ifstream(files[1]).good());
  EXPECT_EQ(qv_client_wipe(h), 1);
}

// qv_client_wake and qv_client_revoked may run on any thread while the
// handle is closed: they work inside the table lock, so they either find the
// box before the close takes it out or find nothing afterwards. Run under
// ThreadSanitizer (and AddressSanitizer) this shows no race and no use after free.
TEST(ClientExports, WakeAndRevokedRacingClose) {
  Counters counters;
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    uint64_t h = *clients().insert(std::make_unique<TestBox>(&counters));
    std::atomic<bool> go{false};
    std::atomic<int> after_close_live{0};
    std::atomic<bool> closed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) {
          bool was_closed = closed.load();
          int answer = t == 0 ? qv_client_wake(h) : qv_client_revoked(h);
          bool live = t == 0 ? answer == 0 : answer != -1;
          if (was_closed && live) after_close_live.fetch_add(1);
        }
      });
    }
    go.store(true);
    EXPECT_EQ(qv_client_close(h), 0);
    closed.store(true);
    for (auto& th : threads) th.join();
    EXPECT_EQ(after_close_live.load(), 0);
  }
  EXPECT_EQ(counters.destroyed.load(), kRounds);
  EXPECT_EQ(qv_client_live(), 0);
}

// Calls on one handle from four threads at once run one after the other:
// none sees another inside, and the plain memory they all change shows no
// race under ThreadSanitizer.
TEST(ClientExports, CallsOnOneHandleTakeTurns) {
  Counters counters;
  auto box = std::make_unique<TestBox>(&counters);
  TestBox* raw = box.get();
  uint64_t h = *clients().insert(std::move(box));
  constexpr int kThreads = 4, kCalls = 300;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        std::string reply = call(h, [&](ClientBox&) -> char* {
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          int seen = raw->scratch();
          std::this_thread::yield();
          raw->scratch() = seen + 1;
          inside.fetch_sub(1);
          return dupeZ("{}");
        });
        EXPECT_EQ(reply, "{}");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(raw->scratch(), kThreads * kCalls);
  EXPECT_EQ(qv_client_close(h), 0);
}

// Close and wipe during a call that waits until woken: they wake it, wait for
// it to leave and only then tear the box down, and a call waiting for the
// handle meanwhile answers as for a closed handle.
TEST(ClientExports, CloseAndWipeWakeTheRunningCallAndWaitForIt) {
  for (const bool wipe : {false, true}) {
    SCOPED_TRACE(wipe ? "wipe" : "close");
    Counters counters;
    auto box = std::make_unique<TestBox>(&counters);
    TestBox* raw = box.get();
    uint64_t h = *clients().insert(std::move(box));
    std::atomic<bool> running{false};
    std::atomic<int> destroyed_inside{-1};
    std::thread poller([&] {
      std::string reply = call(h, [&](ClientBox&) -> char* {
        running.store(true);
        raw->waitForWake();
        destroyed_inside.store(counters.destroyed.load());
        return dupeZ("{\"polled\":true}");
      });
      EXPECT_EQ(reply, R"({"polled":true})");
    });
    while (!running.load()) std::this_thread::yield();
    std::thread waiter([&] {
      EXPECT_EQ(call(h, [](ClientBox&) { return dupeZ("{}"); }), R"({"error":"UnknownHandle"})");
    });
    EXPECT_EQ(wipe ? qv_client_wipe(h) : qv_client_close(h), 0);
    EXPECT_EQ(destroyed_inside.load(), 0);  // the call ended before the teardown
    EXPECT_EQ(counters.destroyed.load(), 1);
    poller.join();
    waiter.join();
    EXPECT_EQ(call(h, [](ClientBox&) { return dupeZ("{}"); }), R"({"error":"UnknownHandle"})");
  }
}

// A call that purges its own client (as a poll does on a revocation with
// purge) tears the box down inside the call; a call waiting for the handle
// then answers Revoked without touching the box.
TEST(ClientExports, PurgeByTheRunningCall) {
  Counters counters;
  uint64_t h = *clients().insert(std::make_unique<TestBox>(&counters));
  std::atomic<bool> running{false};
  std::atomic<bool> release{false};
  std::thread waiter;
  std::string reply = call(h, [&](ClientBox&) -> char* {
    running.store(true);
    waiter = std::thread([&] {
      release.store(true);
      EXPECT_EQ(call(h, [](ClientBox&) { return dupeZ("{}"); }), R"({"error":"Revoked"})");
    });
    while (!release.load()) std::this_thread::yield();
    clients().purge(h).reset();
    return errJson("Revoked");
  });
  EXPECT_EQ(reply, R"({"error":"Revoked"})");
  waiter.join();
  EXPECT_EQ(counters.destroyed.load(), 1);
  EXPECT_EQ(qv_client_live(), 0);
}

}  // namespace
}  // namespace qv::capi

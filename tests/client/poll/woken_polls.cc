// A host that wakes its poll often, as a host does to take its turn for a
// write, while the server is slow to answer JetStream: each poll returns
// soon after its wake, and the client still follows the stream, since what a
// woken poll asked is taken up by the polls after it. The sync, which a wake
// does not end, finishes meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "client/poll/deployment_fixture.h"
#include "support/delay_proxy.h"

namespace qv::client::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class WokenPolls : public Deployment {
 protected:
  void SetUp() override {
    Deployment::SetUp();
    deployment(R"({"todos":)" + descriptor(false) + "}", "{}");
  }
};

// One thread syncs and then polls with a wait of 200 ms, another wakes it
// every 0 to 50 ms; every JetStream answer comes 300 ms late. Events
// published in three batches after two seconds of this arrive while the
// wakes go on. Then, with answers 2 s late, a poll still returns well before
// any answer could have come: it waits for none after its wake.
TEST_F(WokenPolls, AHostWakingItsPollOftenFollowsTheStreamAndEachPollReturnsSoonAfterItsWake) {
  qv::testing::DelayProxy proxy(server_->port());
  proxy.delayAnswers("$JS.API.", milliseconds(300));
  const uint64_t h = connectThrough(proxy.url());
  ASSERT_NE(h, 0u);

  struct Span {
    Clock::time_point start, end;
  };
  std::mutex mutex;  // guards the two lists
  std::vector<Span> polls;
  std::vector<Clock::time_point> wakes;
  std::atomic<bool> stop{false};
  json::Value synced;
  std::thread poller([&] {
    synced = sync(h);
    while (!stop.load()) {
      const auto start = Clock::now();
      poll(h, 200);
      std::lock_guard<std::mutex> guard(mutex);
      polls.push_back({start, Clock::now()});
    }
  });
  std::thread waker([&] {
    std::minstd_rand pause(55);
    while (!stop.load()) {
      {
        std::lock_guard<std::mutex> guard(mutex);
        wakes.push_back(Clock::now());
      }
      host().wake(h);
      std::this_thread::sleep_for(milliseconds(pause() % 51));
    }
  });
  // Also when an assertion leaves the test early.
  struct Join {
    std::atomic<bool>& stop;
    std::thread& a;
    std::thread& b;
    void operator()() {
      stop.store(true);
      if (a.joinable()) a.join();
      if (b.joinable()) b.join();
    }
    ~Join() { (*this)(); }
  } join{stop, poller, waker};

  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (int batch = 0; batch < 3; ++batch) {
    rows("cdc.todos.row", "todos", batch * 10 + 1, batch * 10 + 10);
    std::this_thread::sleep_for(milliseconds(500));
  }
  const auto want = expected("todos");
  const auto published = Clock::now();
  EXPECT_TRUE(waitUntil([&] { return replica(h, "todos") == want; }, std::chrono::seconds(20)))
      << replica(h, "todos").size() << " of " << want.size() << " rows";
  const auto followed = std::chrono::duration_cast<milliseconds>(Clock::now() - published);

  proxy.delayAnswers("$JS.API.", milliseconds(2000));
  const auto slower = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  join();
  EXPECT_EQ(synced.find("error"), nullptr) << jsonText(synced);

  // How long each poll ran on after the first wake that came while it ran.
  std::vector<milliseconds> after_wake;
  size_t late = 0;
  for (const Span& p : polls) {
    if (p.start < slower) continue;
    const auto w = std::lower_bound(wakes.begin(), wakes.end(), p.start);
    if (w == wakes.end() || *w >= p.end) continue;
    after_wake.push_back(std::chrono::duration_cast<milliseconds>(p.end - *w));
    if (after_wake.back() >= milliseconds(1000)) ++late;
  }
  ASSERT_FALSE(after_wake.empty());
  std::sort(after_wake.begin(), after_wake.end());
  EXPECT_EQ(late, 0u) << "of " << after_wake.size() << " woken polls; the slowest ran on " << after_wake.back().count()
                      << " ms after its wake";
  std::printf(
      "rows followed %lld ms after the last batch; %zu polls in all; with answers 2 s late, %zu woken polls "
      "ran on %lld ms (median) and %lld ms (most) after their wake\n",
      static_cast<long long>(followed.count()), polls.size(), after_wake.size(),
      static_cast<long long>(after_wake[after_wake.size() / 2].count()),
      static_cast<long long>(after_wake.back().count()));
}

}  // namespace
}  // namespace qv::client::testing

/*
 * Checks how tasks, blocking waits and cancellation work together. A test spawns a task that
 * blocks, cancels it from the test thread, then awaits it before reading what the task recorded.
 * Cancelable waits must end with Canceled, while a plain Lock must keep waiting until the mutex is
 * free. The test thread itself is not a task, so its waits end by event or deadline.
 */
#include "platform/task.h"

#include <gtest/gtest.h>

#include <atomic>

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

TEST(Task, CancelEndsCancelableWaitsWithCanceledAndIsAwaited) {
  // Each blocking primitive, entered by a task that is then cancelled.
  Mutex held;
  Lock outer(held);  // the lock test below contends with this
  Event never;
  Mutex m;
  Condition c;
  struct Case {
    const char* name;
    std::function<Result<void, TaskError>()> block;
  };
  std::vector<Case> cases = {
      {"event", [&] { return never.wait(); }},
      {"condition",
       [&]() -> Result<void, TaskError> {
         Lock lock(m);
         return c.wait(lock, std::nullopt, [] { return false; });
       }},
      {"condition with deadline",
       [&]() -> Result<void, TaskError> {
         Lock lock(m);
         return c.wait(lock, MonoClock::now() + 1h, [] { return false; });
       }},
      {"sleep", [&] { return sleepFor(1h); }},
      {"lock",
       [&]() -> Result<void, TaskError> {
         auto r = held.lockCancelable();
         // Only a successful lock is released; after Canceled the task does not own the mutex.
         if (r) held.unlock();
         return r;
       }},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::atomic<bool> entered{false};
    std::optional<Result<void, TaskError>> result;
    Event done;
    Task t = Task::spawn([&] {
      entered = true;
      result.emplace(cs.block());
      done.set();
    });
    while (!entered) std::this_thread::yield();
    // The task is blocked (or about to block); it must still end on cancel.
    EXPECT_FALSE(done.wait(Timeout::after(20ms)).has_value());
    t.cancel();
    t.await();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error(), TaskError::Canceled);
  }
}

TEST(Task, UncancelableLockIgnoresCancellation) {
  Mutex m;
  Lock outer(m);
  std::atomic<bool> got{false};
  Task t = Task::spawn([&] {
    Lock inner(m);  // uncancelable
    got = true;
  });
  t.cancel();
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(got);
  // Must come before the await: the task ignores the cancel and still needs this mutex, so
  // awaiting first would deadlock.
  outer.unlock();
  t.await();
  EXPECT_TRUE(got);
}

TEST(Task, HostThreadsAreNeverCanceledAndDeadlinesTimeOut) {
  EXPECT_FALSE(currentTaskCanceled());
  Event e;
  auto start = MonoClock::now();
  auto r = e.wait(Timeout::after(15ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TaskError::Timeout);
  EXPECT_GE(MonoClock::now() - start, 15ms);
  e.set();
  // The deadline passed a second ago, yet an event already set counts as success, not Timeout.
  EXPECT_TRUE(e.wait(Timeout::at(MonoClock::now() - 1s)));
}

TEST(Task, GroupCancelsAndAwaitsEveryTask) {
  std::atomic<int> ended{0};
  {
    TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      group.spawn([&] {
        auto r = sleepFor(1h);
        if (!r && r.error() == TaskError::Canceled) ended++;
      });
    }
    group.cancelAndAwait();
    // Checked while the group is still alive, so the count of 4 owes nothing to its destructor.
    EXPECT_EQ(ended, 4);
    EXPECT_TRUE(group.empty());
  }
}

TEST(Task, StopCallbackWakesForeignBlockingCalls) {
  // The hook a socket reader uses: a stop callback on the task's token.
  std::atomic<bool> woken{false};
  Task t = Task::spawn([&] {
    // If the stop was requested before this line, the constructor runs the callback at once, so an
    // early cancel is not lost.
    std::stop_callback cb(currentStopToken(), [&] { woken = true; });
    while (!woken) std::this_thread::yield();
  });
  t.cancelAndAwait();
  EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace qv::platform

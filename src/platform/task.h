// Task runtime: threads that can be cancelled and then awaited, and the locks,
// conditions and events they block in.
//
// A task is a std::jthread; cancelling it requests a stop on its stop_token.
// Code running on a task reaches that token through currentStopToken(), so
// "cancelable" waits and locks fail with Canceled once their task is cancelled
// (host threads have no token and are never cancelled). Uncancelable variants
// ignore cancellation; clean-up paths use them. Deadlines are on the monotonic
// clock. A blocked socket read is woken by a std::stop_callback on
// currentStopToken() that shuts the socket down or signals an eventfd.
//
// Threads: every type here is safe for concurrent use, except that one Task or
// TaskGroup is driven (spawn, cancel, await) by one owner at a time.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/result.h"

namespace qv::platform {

enum class TaskError { Canceled, Timeout };
const char* errorName(TaskError e);

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

// A time limit: none (wait without end), a duration counted from when the wait
// starts, or an absolute monotonic deadline.
class Timeout {
 public:
  static Timeout none() { return Timeout(); }
  static Timeout after(std::chrono::nanoseconds d) { return Timeout(d); }
  static Timeout at(MonoTime t) { return Timeout(t); }
  // The deadline of a wait that starts now; none for an unlimited wait.
  std::optional<MonoTime> deadline() const;
  bool isNone() const { return !duration_ && !at_; }

 private:
  Timeout() = default;
  explicit Timeout(std::chrono::nanoseconds d) : duration_(d) {}
  explicit Timeout(MonoTime t) : at_(t) {}
  std::optional<std::chrono::nanoseconds> duration_;
  std::optional<MonoTime> at_;
};

// The stop token of the calling task; a token that never stops on host threads.
std::stop_token currentStopToken();
bool currentTaskCanceled();

// A mutex whose cancelable lock gives up with Canceled when the calling task is
// cancelled while it waits. Meets Lockable, so it works with std::unique_lock
// and Condition.
class Mutex {
 public:
  void lock() { m_.lock(); }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }
  Result<void, TaskError> lockCancelable();

 private:
  std::mutex m_;
};

using Lock = std::unique_lock<Mutex>;

// Takes the lock cancelably; on Canceled the returned lock does not own it.
Result<Lock, TaskError> lockCancelable(Mutex& m);

// A condition variable over Mutex. Waits re-check `pred` after every wake-up.
class Condition {
 public:
  void signal() { cv_.notify_one(); }
  void broadcast() { cv_.notify_all(); }

  // Waits until pred() holds (ok), the deadline passes (Timeout) or the calling
  // task is cancelled (Canceled). The lock is held again on return.
  template <class Pred>
  Result<void, TaskError> wait(Lock& lock, std::optional<MonoTime> deadline, Pred pred) {
    std::stop_token st = currentStopToken();
    if (deadline) {
      if (cv_.wait_until(lock, st, *deadline, pred)) return {};
      return unexpected(st.stop_requested() ? TaskError::Canceled : TaskError::Timeout);
    }
    if (cv_.wait(lock, st, pred)) return {};
    return unexpected(TaskError::Canceled);
  }
  template <class Pred>
  void waitUncancelable(Lock& lock, Pred pred) {
    cv_.wait(lock, pred);
  }

 private:
  std::condition_variable_any cv_;
};

// A manual-reset event.
class Event {
 public:
  void set();
  void reset();
  bool isSet();
  // ok once set; Timeout or Canceled otherwise.
  Result<void, TaskError> wait(Timeout timeout = Timeout::none());

 private:
  Mutex mutex_;
  Condition cond_;
  bool set_ = false;
};

// Sleeps for the duration; Canceled when the calling task is cancelled first.
Result<void, TaskError> sleepFor(std::chrono::nanoseconds d);

// One concurrent task. Destroying a running task cancels and awaits it.
class Task {
 public:
  Task() = default;
  Task(Task&&) = default;
  Task& operator=(Task&&);
  ~Task() { cancelAndAwait(); }

  // Starts `body` on a new thread; std::system_error escapes when the thread
  // cannot be made.
  static Task spawn(std::function<void()> body);

  bool started() const { return thread_.joinable(); }
  void cancel() { thread_.request_stop(); }
  void await() {
    if (thread_.joinable()) thread_.join();
  }
  void cancelAndAwait() {
    cancel();
    await();
  }

 private:
  std::jthread thread_;
};

// Tasks started together and stopped together (a connection's manager task, a
// subscription's handler task).
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { cancelAndAwait(); }

  void spawn(std::function<void()> body);
  void cancel();
  void await();
  void cancelAndAwait() {
    cancel();
    await();
  }
  bool empty();

 private:
  std::mutex mutex_;
  std::vector<Task> tasks_;
};

}  // namespace qv::platform

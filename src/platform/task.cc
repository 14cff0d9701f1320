// Task runtime: the current task's stop token lives in a thread-local set by
// Task::spawn, so cancelable waits need no extra argument.
#include "platform/task.h"

#include <algorithm>
#include <thread>

namespace qv::platform {

namespace {
thread_local std::stop_token current_token;

// Longest pause of a cancelable lock between two tries. Locks are held only
// for short, non-blocking sections, so a waiter first yields, then backs off.
constexpr auto kLockPoll = std::chrono::milliseconds(2);
}  // namespace

const char* errorName(TaskError e) {
  switch (e) {
    case TaskError::Canceled:
      return "Canceled";
    case TaskError::Timeout:
      return "Timeout";
  }
  return "Unknown";
}

std::optional<MonoTime> Timeout::deadline() const {
  if (at_) return at_;
  if (duration_) return MonoClock::now() + *duration_;
  return std::nullopt;
}

std::stop_token currentStopToken() { return current_token; }
bool currentTaskCanceled() { return current_token.stop_requested(); }

Result<void, TaskError> Mutex::lockCancelable() {
  const std::stop_token& st = current_token;
  if (st.stop_requested()) return unexpected(TaskError::Canceled);
  if (m_.try_lock()) return {};
  if (!st.stop_possible()) {
    m_.lock();
    return {};
  }
  // Polling with try_lock rather than a timed lock: ThreadSanitizer does not
  // see locks taken through pthread_mutex_clocklock and reports false races.
  std::chrono::microseconds pause(1);
  for (int tries = 0; !m_.try_lock(); ++tries) {
    if (st.stop_requested()) return unexpected(TaskError::Canceled);
    if (tries < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::microseconds>(pause * 2, kLockPoll);
    }
  }
  return {};
}

Result<Lock, TaskError> lockCancelable(Mutex& m) {
  auto r = m.lockCancelable();
  if (!r) return unexpected(r.error());
  return Lock(m, std::adopt_lock);
}

void Event::set() {
  Lock lock(mutex_);
  set_ = true;
  cond_.broadcast();
}

void Event::reset() {
  Lock lock(mutex_);
  set_ = false;
}

bool Event::isSet() {
  Lock lock(mutex_);
  return set_;
}

Result<void, TaskError> Event::wait(Timeout timeout) {
  auto deadline = timeout.deadline();
  auto lock = lockCancelable(mutex_);
  if (!lock) return unexpected(lock.error());
  return cond_.wait(*lock, deadline, [this] { return set_; });
}

Result<void, TaskError> sleepFor(std::chrono::nanoseconds d) {
  Mutex m;
  Condition c;
  Lock lock(m);
  auto r = c.wait(lock, MonoClock::now() + d, [] { return false; });
  if (!r && r.error() == TaskError::Canceled) return r;
  return {};
}

Task& Task::operator=(Task&& other) {
  if (this != &other) {
    cancelAndAwait();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Task Task::spawn(std::function<void()> body) {
  Task t;
  t.thread_ = std::jthread([body = std::move(body)](std::stop_token st) {
    current_token = st;
    body();
    current_token = std::stop_token();
  });
  return t;
}

void TaskGroup::spawn(std::function<void()> body) {
  Task t = Task::spawn(std::move(body));
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(t));
}

void TaskGroup::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& t : tasks_) t.cancel();
}

void TaskGroup::await() {
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.await();
}

bool TaskGroup::empty() {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_.empty();
}

}  // namespace qv::platform

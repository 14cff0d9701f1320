// The call gate of one client handle: the exported calls on a handle take
// turns through it, so a host that calls from several threads at once gets
// its calls one after the other instead of two of them inside one client.
//
// A gate is shared between its box and every call that found the box in the
// handle table, so it outlives the box: a call still waiting when the handle
// is closed (or purged) learns that from the gate and never touches the box.
//
// Safe for concurrent use. markGone() only stores an atomic flag, so the
// handle table may call it under its spin lock; the other members block.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace qv::capi {

class CallGate {
 public:
  CallGate() = default;
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  // Waits until no other call runs on the handle and begins this one: true.
  // False, without waiting further, once the handle is gone.
  bool enter();
  // Ends the call begun by a successful enter().
  void leave();
  // The handle left the table: every later or waiting enter() answers false.
  void markGone() noexcept { gone_.store(true, std::memory_order_release); }
  // After markGone(): turns away the waiting calls and waits until the running
  // call, if any, has left. `wake` runs before the first wait and again every
  // few milliseconds, since a poll may begin its wait after a wake-up that
  // found nothing to wake.
  void retire(const std::function<void()>& wake);

 private:
  bool gone() const noexcept { return gone_.load(std::memory_order_acquire); }

  std::atomic<bool> gone_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_:
  bool busy_ = false;
};

}  // namespace qv::capi

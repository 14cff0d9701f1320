// The call gate of a client handle.
#include "capi/call_gate.h"

#include <chrono>

namespace qv::capi {
namespace {

// How often a closing thread repeats its wake-up while a call still runs.
constexpr std::chrono::milliseconds kRewake{10};

}  // namespace

bool CallGate::enter() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !busy_ || gone(); });
  if (gone()) return false;
  busy_ = true;
  return true;
}

void CallGate::leave() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = false;
  }
  changed_.notify_all();
}

void CallGate::retire(const std::function<void()>& wake) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Taken after markGone(): a caller that tested the flag before it was set is
  // asleep by now, and this wakes it to test again.
  changed_.notify_all();
  while (busy_) {
    lock.unlock();
    wake();
    lock.lock();
    changed_.wait_for(lock, kRewake, [this] { return !busy_; });
  }
}

}  // namespace qv::capi

// A test-and-set spin lock: one atomic flag, acquire on taking, release on
// freeing, no fairness and no timeout. Held only for short, bounded work or
// for one Storage transaction whose holder is the only user of that handle.
#pragma once
#include <atomic>

namespace qv::storage {

class SpinLock {
 public:
  void lock() {
    while (v_.exchange(true, std::memory_order_acquire)) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
  void unlock() { v_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> v_{false};
};

}  // namespace qv::storage

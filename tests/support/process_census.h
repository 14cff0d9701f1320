// Counts of this process's open descriptors and threads, for tests that show
// that work they started left nothing running or open behind it.
#pragma once
#include <dirent.h>

#include <chrono>
#include <thread>

namespace qv::testing {

// Entries of a /proc folder: open descriptors or threads of this process.
inline int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

inline int openFds() { return countEntries("/proc/self/fd"); }
inline int threads() { return countEntries("/proc/self/task"); }

// The thread count once joined threads have left /proc: a joined thread's
// task entry can outlive pthread_join by a moment, so a count taken right
// after a close may still include it. Waits (at most 2 s) until the count
// is at most `expected`, or until it holds still when no figure is given.
inline int settledThreads(int expected = -1) {
  int n = threads();
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int now = threads();
    if (expected >= 0 ? now <= expected : now == n) return now;
    n = now;
  }
  return n;
}

}  // namespace qv::testing

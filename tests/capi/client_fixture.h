// Helpers for the client tests of the C interface: credentials texts with a
// hand-made JWT (its claims are read, never verified, before a renewal), and
// counts of the process's open descriptors and threads.
#pragma once
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "enroll/creds.h"
#include "enroll/user_keys.h"
#include "platform/base64.h"
#include "qvcore.h"

namespace qv::capi::testing {

// A credentials text for a fresh user key whose JWT carries `claims` (a
// JSON object text without braces, e.g. "\"name\":\"ann\",\"iat\":1").
inline std::string credsWithClaims(const std::string& claims) {
  enroll::UserKeys keys;
  if (!enroll::newUserKeys(keys)) return "";
  std::string jwt = platform::base64UrlEncode(R"({"typ":"JWT","alg":"ed25519-nkey"})") + "." +
                    platform::base64UrlEncode("{\"sub\":\"" + std::string(keys.public_key) + "\"," + claims + "}") +
                    "." + platform::base64UrlEncode(std::string(64, 'x'));
  return enroll::credsText(jwt, keys.seed).value_or("");
}

// Entries of a /proc folder: open descriptors or threads of this process.
inline int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
  }
  return n;
}
inline bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// qv_last_error's text, or "<none>".
inline std::string lastError() {
  const char* e = qv_last_error();
  return e != nullptr ? e : "<none>";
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

}  // namespace qv::capi::testing

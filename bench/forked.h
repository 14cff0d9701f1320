// Runs one benchmark case in a forked process, so that each case's peak
// memory is its own: the child's answer comes back through a pipe.
#pragma once
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <type_traits>

namespace bench {

// work() in a child; its answer (trivially copyable), none when the child
// did not answer or did not exit cleanly. `maxrss_kb` receives the child's
// peak resident size.
template <class T, class Work>
std::optional<T> inChild(Work&& work, long* maxrss_kb = nullptr) {
  static_assert(std::is_trivially_copyable_v<T>);
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    close(fds[0]);
    const T answer = work();
    (void)!write(fds[1], &answer, sizeof answer);
    std::_Exit(0);
  }
  close(fds[1]);
  T answer;
  const bool got = read(fds[0], &answer, sizeof answer) == sizeof answer;
  close(fds[0]);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  if (maxrss_kb != nullptr) *maxrss_kb = usage.ru_maxrss;
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return answer;
}

}  // namespace bench

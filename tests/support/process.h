// Child processes for tests: started with an argument vector, signalled, and
// always reaped. The destructor kills a child that is still running.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qv::testing {

struct SpawnOptions {
  std::string stdout_path;  // empty: inherit
  std::string stderr_path;  // empty: inherit
  std::vector<std::string> env;  // extra NAME=VALUE entries
  std::string cwd;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  // Throws std::runtime_error when the program cannot be started.
  static ChildProcess spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  void signal(int sig) const;
  // Waits for the exit; the exit status as waitpid reports it, or none on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // SIGTERM, then SIGKILL after the grace period; always reaps.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
};

// Runs a command to its end and returns its exit code (-1 when it could not run).
int runCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();

}  // namespace qv::testing

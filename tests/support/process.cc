/*
 * Starts, signals and reaps child processes, runs commands to completion and picks free ports. A
 * ChildProcess holds a pid from spawn() until wait() has reaped it and set the field to -1; from
 * then on signal() and stop() do nothing, so a pid reused by the kernel is not hit. Moving passes
 * the pid on, and the destructor stops a child still held.
 */
#include "support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qv::testing {

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far must be reaped before its pid is overwritten, as nothing else knows
    // it.
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { stop(std::chrono::seconds(5)); }

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  // The arrays are built before fork(), while allocating is still unproblematic in a threaded
  // process. They point into argv and env_copy, which must not change until exec.
  std::vector<std::string> env_copy;
  for (char** e = environ; *e != nullptr; ++e) env_copy.emplace_back(*e);
  for (const auto& extra : options.env) env_copy.push_back(extra);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_copy) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // Tells a failed exec from a good one: success closes the write end through O_CLOEXEC and the
  // parent reads end of file, failure sends errno.
  int error_pipe[2];
  if (pipe2(error_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // In a process group of its own, the child does not get a terminal's Ctrl-C meant for the
    // test.
    setpgid(0, 0);
    auto redirect = [](const std::string& path, int fd) {
      if (path.empty()) return;
      int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        dup2(out, fd);
        close(out);
      }
    };
    redirect(options.stdout_path, 1);
    redirect(options.stderr_path, 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    execve(args[0], args.data(), envp.data());
    // execve took the name as a path; this one searches PATH for a bare name.
    execvpe(args[0], args.data(), envp.data());
    int err = errno;
    (void)!write(error_pipe[1], &err, sizeof err);
    _exit(127);
  }
  // While the parent held its own write end, the read below would never see end of file.
  close(error_pipe[1]);
  int err = 0;
  ssize_t n = read(error_pipe[0], &err, sizeof err);
  close(error_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    waitpid(pid, nullptr, 0);
    throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(err));
  }
  ChildProcess child;
  child.pid_ = pid;
  return child;
}

void ChildProcess::signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    // On ECHILD there is no child left to wait for, and status is still 0.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      pid_ = -1;
      return status;
    }
    // Checked after waitpid, so a zero timeout still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  kill(pid_, SIGCONT);  // a stopped child cannot act on SIGTERM
  kill(pid_, SIGTERM);
  if (!wait(grace)) {
    kill(pid_, SIGKILL);
    wait(std::chrono::seconds(30));
  }
}

int runCommand(const std::vector<std::string>& argv, std::string* output) {
  std::string command;
  for (const auto& a : argv) {
    command += "'";
    // Inside single quotes the shell expands nothing; a quote in the argument closes them, adds an
    // escaped one and reopens: it's becomes 'it'\''s'.
    for (char c : a) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "' ";
  }
  command += "2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buf[4096];
  size_t n;
  // Read to the end even when output is null, or the command could block on a full pipe.
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
    if (output != nullptr) output->append(buf, n);
  }
  int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname() then tells which it took.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace qv::testing

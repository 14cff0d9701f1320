// Shared helpers of the connection tests: waiting on conditions with a
// deadline, capturing the client's log lines, counting open files, a scripted
// fake server and the JavaScript peer process.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "nats/connection.h"
#include "support/nats_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qv::nats {
// Error names in gtest messages.
inline void PrintTo(Error e, std::ostream* os) { *os << errorName(e); }
}  // namespace qv::nats

namespace qv::nats::testing {

using namespace std::chrono_literals;

using qv::testing::waitUntil;

// The client's log lines go to standard error; these tests read them at
// debug level, without colour.
inline const bool kDebugLogs = [] {
  ::setenv("QV_LOG_LEVEL", "debug", 0);
  ::setenv("NO_COLOR", "1", 1);
  return true;
}();

// Every line written to standard error while alive (the client's log lines,
// all levels) goes to a file instead; they are printed when the test failed.
class LogCapture {
 public:
  LogCapture() : dir_("qvlog"), path_(dir_.file("stderr")) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~LogCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    if (::testing::Test::HasFailure()) std::printf("---- captured log ----\n%s", dump().c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "level(nats): message" lines turned into "level: message".
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string text = qv::testing::readFile(path_);
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(start, nl - start);
      size_t scope = line.find("(nats): ");
      if (scope != std::string::npos) line = line.substr(0, scope) + ": " + line.substr(scope + 8);
      out.push_back(line);
      start = nl + 1;
    }
    return out;
  }
  std::string dump() {
    std::string out;
    for (const auto& l : lines()) out += l.substr(0, 300) + "\n";
    return out;
  }
  bool contains(std::string_view text) {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  size_t count(std::string_view text) {
    size_t n = 0;
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  // No line holds any of the secrets.
  void expectNoSecrets(const std::vector<std::string>& secrets) {
    for (const auto& l : lines())
      for (const auto& s : secrets) EXPECT_EQ(l.find(s), std::string::npos) << "secret in log line: " << l;
  }

 private:
  qv::testing::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

inline size_t openFileCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

inline size_t threadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

inline ConnectionOptions fastOptions() {
  ConnectionOptions o;
  o.reconnect.reconnect_wait = 50ms;
  o.reconnect.reconnect_jitter = 10ms;
  return o;
}

// A scripted TCP peer on a loopback port: each accepted connection runs the
// script on the server's thread. Stopped and joined by the destructor.
class FakeServer {
 public:
  using Script = std::function<void(int fd, FakeServer& self)>;
  explicit FakeServer(Script script, int rcvbuf = 0) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (rcvbuf > 0) ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeServer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  bool stopping() const { return stop_; }
  std::atomic<int> accepted{0};

  static void send(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until `needle` has been seen (or EOF); returns everything read.
  static std::string readUntil(int fd, std::string_view needle, std::string* carry = nullptr) {
    std::string got = carry ? *carry : std::string();
    char buf[65536];
    while (got.find(needle) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  void run() {
    while (!stop_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted;
      script_(fd, *this);
      ::close(fd);
    }
  }
  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline const char* kInfoLine =
    "INFO {\"server_id\":\"FAKE\",\"version\":\"2.10.0\",\"headers\":true,\"max_payload\":1048576}\r\n";

// The JavaScript peer (tests/peer/connection_peer.mjs) as a child process.
class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> args) : dir_("qvpeer") {
    std::string peer_dir =
        std::filesystem::absolute(std::getenv("QV_PEER_DIR") ? std::getenv("QV_PEER_DIR") : "tests/peer");
    std::vector<std::string> argv = {"node", peer_dir + "/connection_peer.mjs"};
    argv.insert(argv.end(), args.begin(), args.end());
    qv::testing::SpawnOptions spawn;
    spawn.stdout_path = dir_.file("out");
    spawn.stderr_path = dir_.file("err");
    spawn.cwd = peer_dir;
    process_ = qv::testing::ChildProcess::spawn(argv, spawn);
  }
  std::string output() { return qv::testing::readFile(dir_.file("out")); }
  std::string errors() { return qv::testing::readFile(dir_.file("err")); }
  std::vector<std::string> outputLines() {
    std::vector<std::string> lines;
    std::string text = output();
    size_t start = 0;
    while (true) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) break;
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }
  bool waitForReady() {
    return waitUntil([&] { return output().find("READY\n") != std::string::npos; }, 20s);
  }
  // Exit status 0 within the limit.
  bool finished(std::chrono::milliseconds limit = 20s) {
    auto st = process_.wait(limit);
    return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
  }

 private:
  qv::testing::TempDir dir_;
  qv::testing::ChildProcess process_;
};

}  // namespace qv::nats::testing

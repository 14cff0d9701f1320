// Captures what the process writes to standard error (the log's lines) while
// alive, through a temporary file standing in for file descriptor 2.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace qv::jetstream::testing {

class StderrCapture {
 public:
  StderrCapture() {
    char path[] = "/tmp/qvjs-stderr-XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~StderrCapture() {
    restore();
    ::close(fd_);
  }
  // Everything written so far.
  std::string text() {
    std::fflush(stderr);
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(fd_, buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }
  bool contains(std::string_view line) { return text().find(line) != std::string::npos; }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace qv::jetstream::testing

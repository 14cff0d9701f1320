// Blocking socket I/O that a task cancellation interrupts: every wait polls
// the socket together with an eventfd that the calling task's stop callback
// signals, so a cancelled reader or flusher returns Canceled at once.
//
// One IoWaker per task (it is armed with that task's stop token). Sockets are
// non-blocking file descriptors owned by Socket (closed on destruction).
// Errors: Canceled, and socket errors mapped to named errors (mapErrno).
#pragma once
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "nats/errors.h"

namespace qv::nats {

Error mapErrno(int err);

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// Wakes the blocking calls below when the task owning `token` is cancelled.
class IoWaker {
 public:
  explicit IoWaker(std::stop_token token);
  ~IoWaker();
  IoWaker(const IoWaker&) = delete;
  IoWaker& operator=(const IoWaker&) = delete;

  int fd() const { return efd_; }
  bool canceled() const { return token_.stop_requested(); }

 private:
  void signal();
  int efd_ = -1;
  std::stop_token token_;
  std::optional<std::stop_callback<std::function<void()>>> callback_;
};

// Waits until `fd` is ready for `events` (POLLIN/POLLOUT); deadline in ms (-1 none).
// Result: true when ready, false on time-out.
Result<bool> waitReady(int fd, short events, IoWaker& waker, int timeout_ms = -1);

// Reads what the socket has (at least one byte); 0 means end of stream.
Result<size_t> readSome(const Socket& s, uint8_t* buf, size_t cap, IoWaker& waker);
// One vectored write; returns the bytes the socket took (possibly fewer).
Result<size_t> writeSome(const Socket& s, const iovec* iov, int count, IoWaker& waker);

}  // namespace qv::nats

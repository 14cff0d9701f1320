/*
 * Makes non-blocking descriptors behave like blocking ones that a cancellation can interrupt.
 * readSome and writeSome try the system call first and turn to waitReady only when it would block.
 * waitReady polls the socket together with the IoWaker's eventfd, which the stop callback makes
 * readable.
 */
#include "nats/socket_io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace qv::nats {

Error mapErrno(int err) {
  switch (err) {
    case ECONNREFUSED:
      return Error::ConnectionRefused;
    case ENETUNREACH:
    case EHOSTUNREACH:
      return Error::NetworkUnreachable;
    case ECONNRESET:
      return Error::ConnectionResetByPeer;
    case EPIPE:
      return Error::BrokenPipe;
    case ENOMEM:
    case ENOBUFS:
      return Error::OutOfMemory;
    case ETIMEDOUT:
      return Error::Timeout;
    default:
      return Error::SocketError;
  }
}

// The source is left at -1, so a descriptor has one owner to close it.
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IoWaker::IoWaker(std::stop_token token) : token_(std::move(token)) {
  efd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Registered once efd_ is set, because with a stop already requested the callback runs at once,
  // inside this constructor.
  callback_.emplace(token_, std::function<void()>([this] { signal(); }));
}

IoWaker::~IoWaker() {
  // Destroying the callback waits for a call running on another thread, so signal() cannot write
  // to a closed descriptor.
  callback_.reset();
  if (efd_ >= 0) ::close(efd_);
}

void IoWaker::signal() {
  uint64_t one = 1;
  if (efd_ >= 0) {
    ssize_t r = ::write(efd_, &one, sizeof one);
    (void)r;
  }
}

Result<bool> waitReady(int fd, short events, IoWaker& waker, int timeout_ms) {
  while (true) {
    if (waker.canceled()) return unexpected(Error::Canceled);
    pollfd fds[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    // Without an eventfd the socket is polled alone, and a cancellation is noticed only after that
    // poll returns.
    int n = ::poll(fds, waker.fd() >= 0 ? 2 : 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(mapErrno(errno));
    }
    // Checked before the result, so a cancelled task gets Canceled even if the socket is ready
    // too.
    if (waker.canceled()) return unexpected(Error::Canceled);
    if (n == 0) return false;
    if (fds[0].revents) return true;
  }
}

Result<size_t> readSome(const Socket& s, uint8_t* buf, size_t cap, IoWaker& waker) {
  while (true) {
    if (waker.canceled()) return unexpected(Error::Canceled);
    ssize_t n = ::read(s.fd(), buf, cap);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return unexpected(mapErrno(errno));
    auto ready = waitReady(s.fd(), POLLIN, waker);
    if (!ready) return unexpected(ready.error());
  }
}

Result<size_t> writeSome(const Socket& s, const iovec* iov, int count, IoWaker& waker) {
  while (true) {
    if (waker.canceled()) return unexpected(Error::Canceled);
    // sendmsg with MSG_NOSIGNAL: a peer that went away must give EPIPE, not
    // kill the host process with SIGPIPE.
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(s.fd(), &msg, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return unexpected(mapErrno(errno));
    auto ready = waitReady(s.fd(), POLLOUT, waker);
    if (!ready) return unexpected(ready.error());
  }
}

}  // namespace qv::nats

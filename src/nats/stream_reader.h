// A buffered reader over a socket and a buffer the caller owns: bytes read from
// the socket wait in the buffer until the caller discards them. The reader
// task of a TLS socket uses one over the TLS read buffer for the clear-text
// INFO line, the handshake and the records that follow.
//
// One thread at a time (the reader task). Errors: those of readSome (Canceled,
// socket errors).
#pragma once
#include <cstdint>
#include <cstring>
#include <span>

#include "nats/errors.h"
#include "nats/socket_io.h"

namespace qv::nats {

class StreamReader {
 public:
  // `socket`, `waker` and `buffer` must outlive the reader.
  StreamReader(const Socket& socket, IoWaker& waker, std::span<uint8_t> buffer)
      : socket_(socket), waker_(waker), buffer_(buffer) {}

  std::span<const uint8_t> buffered() const { return {buffer_.data() + start_, end_ - start_}; }
  size_t capacity() const { return buffer_.size(); }
  // The buffer holds as many unread bytes as it can.
  bool full() const { return end_ - start_ == buffer_.size(); }

  void discard(size_t n) {
    start_ += n < end_ - start_ ? n : end_ - start_;
    if (start_ == end_) start_ = end_ = 0;
  }

  // Reads what the socket has (at least one byte) behind the buffered bytes,
  // moving them to the front first when the tail has no room. 0 means end of
  // stream. Requires !full().
  Result<size_t> fill() {
    if (end_ == buffer_.size() && start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    auto n = readSome(socket_, buffer_.data() + end_, buffer_.size() - end_, waker_);
    if (!n) return unexpected(n.error());
    end_ += *n;
    return *n;
  }

 private:
  const Socket& socket_;
  IoWaker& waker_;
  std::span<uint8_t> buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace qv::nats

// Socket side of the TLS runtime: the handshake loop of the reader task and
// the record writes of the flusher task.
#include <sys/uio.h>

#include "nats/tls_runtime.h"
#include "platform/log.h"

namespace qv::nats {
namespace {

// Repeated writes until the socket took every byte.
Result<void> writeAll(const Socket& socket, IoWaker& waker, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    auto n = writeSome(socket, &iov, 1, waker);
    if (!n) return unexpected(n.error());
    bytes = bytes.subspan(*n);
  }
  return {};
}

}  // namespace

Result<void> performTlsHandshake(const Socket& socket, IoWaker& waker, StreamReader& reader, TlsRuntime& rt) {
  log::debug(log::Scope::Nats, "Starting TLS handshake with {s}", {rt.host()});
  if (auto begun = rt.beginHandshake(); !begun) return begun;
  // The client's handshake bytes go out through the cleartext buffer, which
  // is not needed for decrypted data before the handshake ends.
  std::span<uint8_t> out = rt.cleartextBuffer();
  while (true) {
    auto step = rt.handshakeStep(reader.buffered(), out);
    if (!step) return unexpected(step.error());
    reader.discard(step->consumed);
    if (step->produced > 0) {
      if (auto w = writeAll(socket, waker, out.first(step->produced)); !w) return w;
    }
    if (step->done) break;
    if (step->produced == out.size()) continue;  // more queued to send
    auto n = reader.fill();
    if (!n) return unexpected(n.error());
    if (*n == 0) {
      log::debug(log::Scope::Nats, "Connection closed by server during TLS handshake (EOF)");
      return unexpected(Error::ConnectionFailed);
    }
  }
  log::debug(log::Scope::Nats, "TLS handshake with {s} completed", {rt.host()});
  return {};
}

Result<void> writeTls(const Socket& socket, IoWaker& waker, TlsRuntime& rt, std::span<const uint8_t> plaintext) {
  std::span<uint8_t> out = rt.outBuffer();
  while (!plaintext.empty()) {
    auto e = rt.encrypt(plaintext, out);
    if (!e) return unexpected(e.error());
    if (e->consumed == 0 && e->produced == 0) return unexpected(Error::TlsCipherNoSpaceLeft);
    if (auto w = writeAll(socket, waker, out.first(e->produced)); !w) return w;
    plaintext = plaintext.subspan(e->consumed);
  }
  return {};
}

}  // namespace qv::nats

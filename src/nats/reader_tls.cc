// The reader task of a TLS socket: the server's clear-text INFO line (unless
// the handshake comes first), the TLS handshake, then records decrypted into
// the parser. The flusher may write once the handshake has succeeded.
#include <cstring>
#include <string_view>

#include "nats/connection.h"
#include "nats/connection_internal.h"
#include "nats/parser.h"
#include "nats/stream_reader.h"
#include "nats/tls_runtime.h"
#include "platform/log.h"

namespace qv::nats {

Result<void> Connection::readExpectedInfo(StreamReader& reader, ParserHandler& handlers) {
  size_t line_length = 0;
  while (true) {
    auto bytes = reader.buffered();
    const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(bytes.data(), '\n', bytes.size()));
    if (lf) {
      line_length = static_cast<size_t>(lf - bytes.data()) + 1;
      break;
    }
    if (reader.full()) {
      log::error(log::Scope::Nats, "Server INFO line does not fit the read buffer");
      return unexpected(Error::NoInfoReceived);
    }
    auto n = reader.fill();
    if (!n) return unexpected(n.error());
    if (*n == 0) {
      log::debug(log::Scope::Nats, "Connection closed by server before INFO (EOF)");
      return unexpected(Error::ConnectionFailed);
    }
  }
  // Only the line goes to the parser: the bytes after it are the server's
  // first TLS handshake bytes.
  std::string_view line(reinterpret_cast<const char*>(reader.buffered().data()), line_length);
  log::debug(log::Scope::Nats, "Read {d} bytes: {s}", {line.size(), line});
  auto parsed = parser_->parse(handlers, line);
  reader.discard(line_length);
  if (!parsed) return parsed;
  platform::Lock lock(mutex_);
  if (handshake_state_ == HandshakeState::failed) return unexpected(handshake_error_.value_or(Error::ConnectionFailed));
  if (handshake_state_ == HandshakeState::waiting_for_info) return unexpected(Error::NoInfoReceived);
  return {};
}

Result<void> Connection::runReaderTls(Socket& socket, TlsRuntime& rt, platform::Event& ready, IoWaker& waker,
                                      ParserHandler& handlers) {
  StreamReader reader(socket, waker, rt.readBuffer());
  if (!rt.opts().handshake_first) {
    if (auto info = readExpectedInfo(reader, handlers); !info) return info;
  }
  if (auto hs = performTlsHandshake(socket, waker, reader, rt); !hs) return hs;
  ready.set();
  std::span<uint8_t> cleartext = rt.cleartextBuffer();
  while (true) {
    auto d = rt.decrypt(reader.buffered(), cleartext);
    if (!d) return unexpected(d.error());
    reader.discard(d->ciphertext_pos);
    if (d->cleartext > 0) {
      reads_.fetch_add(1);
      std::string_view bytes(reinterpret_cast<const char*>(cleartext.data()), d->cleartext);
      log::debug(log::Scope::Nats, "Read {d} decrypted bytes: {s}", {bytes.size(), bytes});
      if (auto parsed = parser_->parse(handlers, bytes); !parsed) return parsed;
    }
    if (d->closed) {
      log::debug(log::Scope::Nats, "Connection closed by server (TLS close_notify)");
      return {};
    }
    // More whole records may wait in the session when the cleartext buffer
    // filled up; a failure held back is reported without waiting for bytes.
    if (d->ciphertext_pos > 0 || d->cleartext == cleartext.size() || d->failed) continue;
    auto n = reader.fill();
    if (!n) return unexpected(n.error());
    if (*n == 0) {
      log::debug(log::Scope::Nats, "Connection closed by server (EOF)");
      return {};
    }
  }
}

}  // namespace qv::nats

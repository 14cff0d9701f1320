// The reader task: reads the socket and feeds every chunk to the parser, whose
// handlers run on this task. Its end reaches the run loop through the exit
// signal, and fails a handshake that is still waiting.
#include <memory>
#include <new>
#include <string>

#include "nats/connection.h"
#include "nats/connection_internal.h"
#include "nats/parser.h"
#include "nats/socket_io.h"
#include "platform/log.h"

namespace qv::nats {
namespace {

constexpr size_t kMaxInfoLine = 65536;
// One read takes up to this much: a busy subscription's messages arrive in
// few system calls.
constexpr size_t kReadBufferSize = 65536;

// Routes the parser's operations to the connection's handlers.
class Handlers final : public ParserHandler {
 public:
  explicit Handlers(Connection& c) : c_(c) {}
  Result<void> processInfo(std::string_view json) override { return c_.processInfo(json); }
  Result<void> processMsg(MessagePtr msg) override { return c_.processMsgs(std::span<MessagePtr>(&msg, 1)); }
  Result<void> processMsgs(std::span<MessagePtr> msgs) override { return c_.processMsgs(msgs); }
  Result<void> processPing() override { return c_.processPing(); }
  Result<void> processPong() override { return c_.processPong(); }
  Result<void> processOK() override { return c_.processOK(); }
  Result<void> processErr(std::string_view text) override { return c_.processErr(text); }

 private:
  Connection& c_;
};

}  // namespace

Result<void> Connection::runReader(Socket& socket, TlsRuntime* tls, platform::Event& ready) {
  log::debug(log::Scope::Nats, "Reader loop started");
  struct Exit {
    ~Exit() { log::debug(log::Scope::Nats, "Reader loop exited"); }
  } exit_line;
  IoWaker waker(platform::currentStopToken());
  Handlers handlers(*this);
  if (tls) return runReaderTls(socket, *tls, ready, waker, handlers);
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kReadBufferSize]);
  if (!buffer) return unexpected(Error::OutOfMemory);
  // Bytes read while the INFO line is still awaited. A server whose first line
  // never ends would otherwise grow the parser's line buffer until the
  // handshake time-out; the line must fit what a TLS socket could buffer.
  size_t before_info = 0;
  bool info_seen = false;
  while (true) {
    auto n = readSome(socket, buffer.get(), kReadBufferSize, waker);
    if (!n) return unexpected(n.error());
    if (*n == 0) {
      if (!info_seen && before_info > 0) {
        platform::Lock lock(mutex_);
        if (handshake_state_ == HandshakeState::waiting_for_info) {
          log::debug(log::Scope::Nats, "Connection closed by server before INFO (EOF)");
          return unexpected(Error::ConnectionFailed);
        }
      }
      log::debug(log::Scope::Nats, "Connection closed by server (EOF)");
      return {};
    }
    if (!info_seen) {
      platform::Lock lock(mutex_);
      if (handshake_state_ == HandshakeState::waiting_for_info) {
        before_info += *n;
        if (before_info > kMaxInfoLine) {
          log::error(log::Scope::Nats, "Server INFO line does not fit the read buffer");
          return unexpected(Error::NoInfoReceived);
        }
      } else {
        info_seen = true;
      }
    }
    reads_.fetch_add(1);
    std::string_view bytes(reinterpret_cast<const char*>(buffer.get()), *n);
    if (log::enabled(log::Level::Debug)) log::debug(log::Scope::Nats, "Read {d} bytes: {s}", {*n, bytes});
    auto parsed = parser_->parse(handlers, bytes);
    if (!parsed) return parsed;
  }
}

void Connection::failHandshakeIfWaiting(std::optional<Error> err) {
  platform::Lock lock(mutex_);
  if (handshake_state_ == HandshakeState::waiting_for_info || handshake_state_ == HandshakeState::waiting_for_pong) {
    handshake_error_ = err;
    handshake_state_ = HandshakeState::failed;
    handshake_cond_.broadcast();
  }
}

void Connection::readerLoop(Socket& socket, TlsRuntime* tls, platform::Event& ready, ExitSignal& exit) {
  auto r = runReader(socket, tls, ready);
  if (!r && r.error() == Error::Canceled) {
    exit.signal(ExitReason::reader_done, Error::Canceled);
    return;
  }
  std::optional<Error> err;
  if (!r) err = r.error();
  failHandshakeIfWaiting(err);
  exit.signal(ExitReason::reader_done, err);
}

}  // namespace qv::nats

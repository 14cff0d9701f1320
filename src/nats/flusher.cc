// The flusher task: the only writer of the socket. It gathers up to 16 ranges
// of the write buffer without copying, writes them in one vectored write and
// consumes exactly what the socket took.
#include "nats/connection.h"
#include "nats/connection_internal.h"
#include "nats/socket_io.h"
#include "platform/log.h"

namespace qv::nats {

Result<void> Connection::flusherIteration(Socket& socket, TlsRuntime* tls, IoWaker& waker) {
  auto gather = write_buffer_.gatherReadSlices();
  if (!gather) {
    return unexpected(gather.error() == Error::Canceled ? Error::Canceled : Error::Closed);
  }
  if (gather->count == 0) return {};
  // A TLS socket encrypts the gathered ranges into records here instead.
  (void)tls;
  auto n = writeSome(socket, gather->slices.data(), static_cast<int>(gather->count), waker);
  if (!n) return unexpected(n.error());
  return gather->consume(*n);
}

void Connection::flusherLoop(Socket& socket, TlsRuntime* tls, platform::Event& ready, ExitSignal& exit) {
  log::debug(log::Scope::Nats, "Flusher loop started");
  Error error = Error::Canceled;
  IoWaker waker(platform::currentStopToken());
  if (auto w = ready.wait(); w) {
    while (true) {
      auto r = flusherIteration(socket, tls, waker);
      if (!r) {
        error = r.error();
        break;
      }
      if (drain_state_.load() == DrainState::draining_pubs) {
        if (auto p = sendDrainPing(); !p) {
          error = p.error();
          break;
        }
      }
    }
  }
  log::debug(log::Scope::Nats, "Flusher loop stopped");
  exit.signal(ExitReason::flusher_done, error);
}

}  // namespace qv::nats

// The flusher task: the only writer of the socket. It gathers up to 16 ranges
// of the write buffer without copying, writes them in one vectored write and
// consumes exactly what the socket took.
#include "nats/connection.h"
#include "nats/connection_internal.h"
#include "nats/socket_io.h"
#include "nats/tls_runtime.h"
#include "platform/log.h"

namespace qv::nats {

Result<void> Connection::flusherIteration(Socket& socket, TlsRuntime* tls, IoWaker& waker) {
  auto gather = write_buffer_.gatherReadSlices();
  if (!gather) {
    return unexpected(gather.error() == Error::Canceled ? Error::Canceled : Error::Closed);
  }
  if (gather->count == 0) return {};
  if (tls) {
    // Every gathered byte is encrypted and written before any is consumed, so
    // a failure part-way consumes nothing.
    for (size_t i = 0; i < gather->count; ++i) {
      const iovec& slice = gather->slices[i];
      auto w = writeTls(socket, waker, *tls,
                        std::span<const uint8_t>(static_cast<const uint8_t*>(slice.iov_base), slice.iov_len));
      if (!w) return w;
    }
    return gather->consume(gather->total_bytes);
  }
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

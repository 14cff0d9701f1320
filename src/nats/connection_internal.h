// Pieces shared by the connection's source files only: the per-socket exit
// signal and small formatting helpers. Other modules use connection.h.
#pragma once
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "nats/errors.h"
#include "nats/options.h"
#include "platform/task.h"

namespace qv::nats {

enum class ExitReason : uint8_t {
  none = 0,
  reader_done = 1,
  flusher_done = 2,
  reconnect_requested = 3,
  close_requested = 4,
};

// Why a live socket ends. The first signal wins: the reason moves from none
// by compare-and-swap, and only the winner stores its error and sets the event.
// A nudge sets the event with the reason still none: the run loop wakes to
// look at its checks again (a probe began) and resets the event.
struct ExitSignal {
  platform::Event event;
  std::optional<Error> err;
  std::atomic<ExitReason> reason{ExitReason::none};

  void signal(ExitReason r, std::optional<Error> e) {
    ExitReason expected = ExitReason::none;
    if (!reason.compare_exchange_strong(expected, r)) return;
    err = e;
    event.set();
  }
  void nudge() { event.set(); }
};

// "error.<Name>" as log lines write errors.
inline std::string errText(Error e) { return std::string("error.") + errorName(e); }
inline std::string errText(std::optional<Error> e) { return e ? errText(*e) : std::string("null"); }

// A duration written largest unit first: 2.05s, 2m, 1h1m, 150ms, 10us, 7ns.
std::string formatDuration(std::chrono::nanoseconds d);

// The wait before reconnection attempt `attempts` + 1: the custom callback's
// answer, else reconnect_wait plus a uniform jitter in [0, reconnect_jitter).
// `tls`: the connection runs over TLS, so reconnect_jitter_tls applies.
std::chrono::nanoseconds computeReconnectDelay(const ReconnectOptions& r, uint32_t attempts, bool tls = false);

bool isAuthError(Error e);
// Maps the text of -ERR to one of the server's named errors.
Error parseProtocolError(std::string_view text);

}  // namespace qv::nats

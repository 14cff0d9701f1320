// One connection attempt and, when it succeeds, the whole life of its socket:
// select, dial, handshake, re-subscribe, flush the reconnect buffer, go live,
// keep alive, and tear the socket down with both its tasks awaited.
#include <sys/socket.h>

#include <new>
#include <span>

#include "nats/connection.h"
#include "nats/connection_internal.h"
#include "nats/dial.h"
#include "nats/parser.h"
#include "nats/subscription.h"
#include "nats/tls_runtime.h"
#include "platform/log.h"

namespace qv::nats {

// The pool has no lock, so the pick runs under mutex_. It raises the server's reconnects and
// updates current_server_ through the reference; runConnection sets reconnects back to 0 after a
// completed handshake, so only attempts since the last success count towards max_reconnect.
Result<Server*> Connection::selectNextServer() {
  auto lock = platform::lockCancelable(mutex_);
  if (!lock) return unexpected(Error::Canceled);
  if (finishedLocked()) return unexpected(Error::ConnectionClosed);
  return server_pool_.getNextServer(options_.reconnect.max_reconnect, current_server_);
}

// Called with mutex_ held through `lock`, which the condition gives up while it waits so that the
// handshake can move on. The deadline is taken once, so it bounds the whole handshake and a change
// of state does not extend it.
Result<void> Connection::waitForHandshakeCompletion(platform::Lock& lock) {
  auto deadline = options_.timeout.deadline();
  while (handshake_state_ != HandshakeState::completed && handshake_state_ != HandshakeState::failed) {
    if (finishedLocked()) return unexpected(Error::ConnectionClosed);
    log::debug(log::Scope::Nats, "Handshake state: {s}", {handshakeStateName(handshake_state_)});
    if (deadline && platform::MonoClock::now() >= *deadline) {
      log::error(log::Scope::Nats, "Handshake timeout");
      // The time-out is stored as the handshake's result, so others waiting on the condition see
      // it failed too, and the return below reports Timeout.
      handshake_error_ = Error::Timeout;
      handshake_state_ = HandshakeState::failed;
      handshake_cond_.broadcast();
      break;
    }
    // Waiting for any change, not just for the end, lets the loop log each state it sees. A wait
    // that times out falls through to the deadline check above.
    HandshakeState seen = handshake_state_;
    auto w = handshake_cond_.wait(lock, deadline, [&] { return handshake_state_ != seen || finishedLocked(); });
    if (!w && w.error() == platform::TaskError::Canceled) return unexpected(Error::Canceled);
  }
  if (handshake_state_ == HandshakeState::completed) return {};
  return unexpected(handshake_error_.value_or(Error::ConnectionFailed));
}

// Runs between the handshake and the switch to connected, so the SUB lines land in the write
// buffer ahead of what was queued while reconnecting.
Result<void> Connection::resendSubscriptions() {
  log::debug(log::Scope::Nats, "Re-establishing subscriptions");
  std::string commands;
  std::vector<uint64_t> to_remove;
  {
    platform::Lock lock(subs_mutex_);
    for (auto& [sid, sub] : subscriptions_) {
      uint64_t max = sub->max_msgs.load();
      uint64_t delivered = sub->delivered_msgs.load();
      if (max > 0 && delivered >= max) {
        log::debug(log::Scope::Nats, "Subscription {d} ({s}) already reached limit; will remove during reconnect",
                   {static_cast<unsigned long long>(sid), sub->subject.c_str()});
        // Removed after the loop: removeSubscriptionInternal takes subs_mutex_ itself and erases
        // from the map being walked here.
        to_remove.push_back(sid);
        continue;
      }
      commands += "SUB " + sub->subject + " ";
      if (sub->queue) commands += *sub->queue + " ";
      commands += std::to_string(sid) + "\r\n";
      if (max > 0) {
        // The server counts a new SUB from zero, so it gets only the remainder: with max 10 and 4
        // delivered, the line asks for 6 more.
        commands += "UNSUB " + std::to_string(sid) + " " + std::to_string(max - delivered) + "\r\n";
        log::debug(log::Scope::Nats, "Re-subscribed to {s} with sid {d} and autounsubscribe limit {d} (delivered: {d})",
                   {sub->subject.c_str(), static_cast<unsigned long long>(sid), static_cast<unsigned long long>(max),
                    static_cast<unsigned long long>(delivered)});
      } else {
        log::debug(log::Scope::Nats, "Re-subscribed to {s} with sid {d}",
                   {sub->subject.c_str(), static_cast<unsigned long long>(sid)});
      }
    }
    if (!commands.empty()) {
      // Still under subs_mutex_: unsubscribe() erases its entry under that mutex before it sends,
      // so its UNSUB cannot get ahead of a SUB built here.
      auto r = write_buffer_.appendUnmetered(commands);
      if (!r) return unexpected(r.error());
    }
  }
  for (uint64_t sid : to_remove) removeSubscriptionInternal(sid);
  return {};
}

// The earliest of the next ping, the probe deadline and the two due times, or nothing when none is
// set; liveWait then sleeps until it is signalled. With a ping due in 60 s and a probe deadline in
// 5 s, the result is the probe's.
std::optional<platform::MonoTime> Connection::nextLiveCheck() {
  platform::Lock lock(mutex_);
  std::optional<platform::MonoTime> next;
  if (options_.ping_interval.count() != 0) next = ping_time_ + options_.ping_interval;
  if (probe_deadline_ && (!next || *probe_deadline_ < *next)) next = probe_deadline_;
  for (const auto& w : {owed_.due, quiet_.due}) {
    if (w && (!next || *w < *next)) next = w;
  }
  return next;
}

// Keeps the live socket until a reason is set in `exit`, the task is cancelled, or a ping or probe
// check fails. A wait that merely times out is no error: it means a check is due.
Result<void> Connection::liveWait(ExitSignal& exit) {
  while (true) {
    // Worked out anew each round, because the checks below and other tasks may have moved the
    // times.
    const std::optional<platform::MonoTime> next = nextLiveCheck();
    auto w = exit.event.wait(next ? platform::Timeout::at(*next) : platform::Timeout::none());
    if (!w && w.error() == platform::TaskError::Canceled) return unexpected(Error::Canceled);
    if (exit.reason.load() == ExitReason::none) {
      // A check is due, or a probe began (a nudge). A signal that lands
      // after the reset sets the event again, and one before it shows here.
      exit.event.reset();
      if (exit.reason.load() == ExitReason::none) {
        if (auto ping = checkAndSendPing(); !ping) return ping;
        if (auto probe = checkProbe(); !probe) return probe;
        continue;
      }
    }
    ExitReason reason = exit.reason.load();
    switch (reason) {
      case ExitReason::reader_done:
        // A task may finish without an error; the socket's life then ends as a success, just like
        // a requested close or reconnect.
        if (exit.err) {
          log::error(log::Scope::Nats, "Error in reader loop: {s}", {log::Arg::error(errorName(*exit.err))});
          return unexpected(*exit.err);
        }
        return {};
      case ExitReason::flusher_done:
        if (exit.err) {
          log::error(log::Scope::Nats, "Error in flusher loop: {s}", {log::Arg::error(errorName(*exit.err))});
          return unexpected(*exit.err);
        }
        return {};
      case ExitReason::reconnect_requested:
        log::info(log::Scope::Nats, "Reconnect requested");
        return {};
      case ExitReason::close_requested:
      case ExitReason::none:
        return {};
    }
    return {};
  }
}

// The reader and flusher tasks hold references to this function's locals, so once they are spawned
// no path may return before cleanup() has awaited both.
Result<void> Connection::runConnection(uint32_t& attempts) {
  auto selected = selectNextServer();
  if (!selected) return unexpected(selected.error());
  Server* server = *selected;
  std::optional<TlsOptions> tls;
  {
    platform::Lock lock(mutex_);
    tls = resolved_tls_;
  }
  std::optional<TlsRuntime> tls_rt;
  if (tls) {
    if (!tls_buffers_) {
      // Allocated for the first TLS attempt and kept in the connection, so later sockets reuse the
      // block.
      tls_buffers_.reset(new (std::nothrow) uint8_t[kTlsBufferBlockSize]);
      if (!tls_buffers_) return unexpected(Error::OutOfMemory);
    }
    tls_rt.emplace(*tls, tlsHostName(*tls, server->parsed_url.host()),
                   std::span<uint8_t>(tls_buffers_.get(), kTlsBufferBlockSize));
  }

  log::debug(log::Scope::Nats, "Connecting to server: {s}:{d} ({d} retries)",
             {std::string(server->parsed_url.host()).c_str(), server->parsed_url.port(), server->reconnects});
  // Dialing holds no lock, so the connection may be closed meanwhile; the finishedLocked() check
  // below catches that before any state is reset.
  auto dialed = tcpConnectToHost(server->parsed_url.host(), server->parsed_url.port());
  if (!dialed) return unexpected(dialed.error());
  Socket socket = std::move(*dialed);
  if (options_.trace) log::debug(log::Scope::Nats, "Connected, starting handshake...");
  {
    auto lock = platform::lockCancelable(mutex_);
    if (!lock) return unexpected(Error::Canceled);
    if (finishedLocked()) return unexpected(Error::ConnectionClosed);
    server->did_connect = true;
    // Nothing of the previous socket may carry over: half-parsed input or unsent bytes would
    // corrupt the new stream. This comes before the tasks are spawned, so the reader starts from
    // waiting_for_info.
    parser_->reset();
    write_buffer_.reset();
    outgoing_pings_ = 0;
    incoming_pongs_ = 0;
    pings_out_ = 0;
    ping_time_ = platform::MonoClock::now();
    probe_deadline_.reset();
    owed_.due.reset();
    quiet_.due.reset();
    handshake_state_ = HandshakeState::waiting_for_info;
    handshake_error_.reset();
    handshake_cond_.broadcast();
  }

  ExitSignal exit;
  platform::Event ready;
  // A plain socket may be written at once; a TLS socket once its reader has
  // finished the TLS handshake.
  if (!tls_rt) ready.set();
  {
    auto lock = platform::lockCancelable(mutex_);
    if (!lock) return unexpected(Error::Canceled);
    if (finishedLocked()) return unexpected(Error::ConnectionClosed);
    // Both pointers lead into this stack frame. They are set and cleared under mutex_, and
    // cleanup() clears them before the frame goes away.
    exit_signal_ = &exit;
    tls_rt_ = tls_rt ? &*tls_rt : nullptr;
  }
  platform::Task reader, flusher;
  auto cleanup = [&] {
    flusher.cancel();
    reader.cancel();
    // A task blocked on the socket is woken by its eventfd, which may be
    // missing (no file descriptor left when it was made); a shut-down socket
    // wakes it in any case.
    ::shutdown(socket.fd(), SHUT_RDWR);
    // Both tasks have been cancelled and the socket shut down by now, so neither wait depends on
    // the peer.
    flusher.await();
    reader.await();
    {
      platform::Lock lock(mutex_);
      exit_signal_ = nullptr;
      tls_rt_ = nullptr;
    }
    // Closed last: once closed, the descriptor number may be reused, and a task still running
    // would then touch a stranger's file.
    socket.close();
  };
  try {
    TlsRuntime* rt = tls_rt ? &*tls_rt : nullptr;
    reader = platform::Task::spawn([&, rt] { readerLoop(socket, rt, ready, exit); });
    flusher = platform::Task::spawn([&, rt] { flusherLoop(socket, rt, ready, exit); });
  } catch (const std::system_error&) {
    // If the second spawn throws, the reader is already running on these locals and has to be
    // ended before the return.
    cleanup();
    return unexpected(Error::ConcurrencyUnavailable);
  }

  // A lambda, so that each early return inside it still passes through cleanup() below.
  auto result = [&]() -> Result<void> {
    ConnectionStatus before;
    {
      auto lock = platform::lockCancelable(mutex_);
      if (!lock) return unexpected(Error::Canceled);
      auto hs = waitForHandshakeCompletion(*lock);
      if (!hs) {
        Error e = hs.error();
        if (isAuthError(e)) {
          // The first refusal is remembered on the server and returned as an ordinary failure. The
          // same error from the same server again gives ShouldClose; a different one only replaces
          // the remembered error.
          if (server->last_auth_error == e) {
            final_auth_error_ = e;
            lock->unlock();
            log::error(log::Scope::Nats, "Same authentication error twice from {s}, giving up: {s}",
                       {server->parsed_url.redacted().c_str(), errText(e).c_str()});
            return unexpected(Error::ShouldClose);
          }
          server->last_auth_error = e;
        }
        return unexpected(e);
      }
      server->last_auth_error.reset();
      // Accepted now: an earlier refusal no longer says why anything fails.
      final_auth_error_.reset();
      server->reconnects = 0;
      // Read before status_ is overwritten below; it tells a reconnect from a first connect for
      // the callback.
      before = status_;
    }
    if (auto r = resendSubscriptions(); !r) return r;
    {
      auto lock = platform::lockCancelable(mutex_);
      if (!lock) return unexpected(Error::Canceled);
      if (finishedLocked()) return unexpected(Error::ConnectionClosed);
      // Moving the buffer and changing the status in one hold of mutex_ keeps the order:
      // unsubscribeInternal chooses its buffer by status_ under the same mutex, so no line is left
      // behind in pending_buffer_ and no newer one overtakes it.
      if (auto r = pending_buffer_.moveToBuffer(write_buffer_); !r) return r;
      connected_once_ = true;
      sockets_.fetch_add(1);
      status_ = ConnectionStatus::connected;
      status_cond_.broadcast();
    }
    attempts = 0;
    log::debug(log::Scope::Nats, "Connected successfully to {s}", {server->parsed_url.redacted().c_str()});
    // Called without mutex_ held but on this task, so the ping and probe checks start only when
    // the callback returns.
    if (before == ConnectionStatus::reconnecting && options_.callbacks.reconnected_cb)
      options_.callbacks.reconnected_cb(*this);
    return liveWait(exit);
  }();
  cleanup();
  return result;
}

}  // namespace qv::nats

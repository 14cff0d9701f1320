// Connection life: creation, connect, close, terminal failure and teardown.
#include "nats/connection.h"

#include <chrono>

#include "nats/connection_internal.h"
#include "nats/fatal.h"
#include "nats/nkeys.h"
#include "nats/nuid.h"
#include "nats/parser.h"
#include "nats/request.h"
#include "nats/subscription.h"
#include "platform/log.h"

namespace qv::nats {

const char* statusName(ConnectionStatus s) {
  switch (s) {
    case ConnectionStatus::initialized:
      return "initialized";
    case ConnectionStatus::closed:
      return "closed";
    case ConnectionStatus::connecting:
      return "connecting";
    case ConnectionStatus::connected:
      return "connected";
    case ConnectionStatus::reconnecting:
      return "reconnecting";
    case ConnectionStatus::connection_failed:
      return "connection_failed";
  }
  return "unknown";
}

const char* handshakeStateName(HandshakeState s) {
  switch (s) {
    case HandshakeState::not_started:
      return "not_started";
    case HandshakeState::waiting_for_info:
      return "waiting_for_info";
    case HandshakeState::waiting_for_pong:
      return "waiting_for_pong";
    case HandshakeState::completed:
      return "completed";
    case HandshakeState::failed:
      return "failed";
  }
  return "unknown";
}

namespace {

// The two buffers take their size from different options and differ in `soft_limit`: the write
// buffer's limit is soft, the pending buffer's below is hard.
QueueConfig writeBufferConfig(size_t limit) {
  QueueConfig c;
  c.max_size = limit;
  c.soft_limit = true;
  return c;
}

QueueConfig pendingBufferConfig(size_t limit) {
  QueueConfig c;
  c.max_size = limit;
  c.soft_limit = false;
  return c;
}

// Accepts 1 to 64 bytes: "_INBOX" passes, "_INBOX." fails on its final dot. Whitespace would split
// a protocol line and '*' or '>' would act as wildcards in the subjects built from the prefix.
Result<void> checkInboxPrefix(const std::string& prefix) {
  if (prefix.empty() || prefix.size() > 64 || prefix.back() == '.') return unexpected(Error::InvalidInboxPrefix);
  for (char c : prefix) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '*' || c == '>')
      return unexpected(Error::InvalidInboxPrefix);
  }
  return {};
}

// `creds` holds views into `text`, so the text must stay intact until the seed is decoded. The key
// pair is made only to prove the seed valid and is wiped at once.
Result<void> checkCredsText(std::string_view text) {
  auto creds = parseCreds(text);
  if (!creds) return unexpected(creds.error());
  auto pair = nkeys::SeedKeyPair::fromSeed(creds->seed);
  if (!pair) return unexpected(pair.error());
  pair->wipe();
  return {};
}

}  // namespace

// `options_` is the first data member declared, so it is filled before the initializers that read
// it; they must use `options_`, since the parameter has been moved from.
Connection::Connection(ConnectionOptions options)
    : options_(std::move(options)),
      ping_time_(platform::MonoClock::now()),
      parser_(std::make_unique<Parser>()),
      msg_pool_(MessagePool::create(Parser::kPoolMaxMessages, Parser::kPoolMaxArena)),
      write_buffer_(writeBufferConfig(options_.write_buffer_limit)),
      pending_buffer_(pendingBufferConfig(options_.reconnect.reconnect_buf_size)),
      response_manager_(std::make_unique<ResponseManager>(*this, options_.inbox_prefix)) {}

Connection::~Connection() {
  // Closing first wakes whatever the manager task may be waiting on; awaiting it next means it no
  // longer uses the options, buffers or table dismantled below.
  close();
  manager_task_.cancelAndAwait();
  // The copies of the secrets this connection was given.
  for (auto* secret :
       {&options_.password, &options_.token, &options_.nkey_seed, &options_.user_creds_content, &options_.user_jwt}) {
    if (*secret) wipeString(**secret);
  }
  response_manager_->deinit();
  std::map<uint64_t, Subscription*> subs;
  {
    platform::Lock lock(subs_mutex_);
    // Swapping the table out lets `release()` run without `subs_mutex_` held.
    subs.swap(subscriptions_);
  }
  for (auto& [sid, sub] : subs) sub->release();
  finishHandlerReleases();
  // Counted only after the table's references and the handlers' pending releases are gone, so what
  // remains is still held elsewhere and would outlive its connection.
  uint32_t live = live_subscriptions_.load();
  if (live != 0) {
    fatalStop(
        "Connection.deinit() with %u live subscription(s): call sub.deinit() on every "
        "subscription before destroying its connection",
        live);
  }
}

// Checks credentials before any dialing, in order of precedence: file, text, JWT, then bare nkey.
// The first one configured decides, so with a file set a bad `nkey_seed` goes unreported. No
// credentials at all is fine.
Result<void> Connection::checkCredentials() {
  const ConnectionOptions& o = options_;
  if (o.user_creds) {
    auto text = readCredsFile(*o.user_creds);
    if (!text) return unexpected(text.error());
    auto ok = checkCredsText(*text);
    // Wiped only after the check, which reads views into this text; `ok` carries just an error
    // value and stays valid.
    wipeString(*text);
    return ok;
  }
  if (o.user_creds_content) return checkCredsText(*o.user_creds_content);
  if (o.user_jwt) {
    if (o.nkey_seed) {
      auto pair = nkeys::SeedKeyPair::fromSeed(*o.nkey_seed);
      if (!pair) return unexpected(pair.error());
    } else if (!o.nkey_sign_cb) {
      // A JWT needs something to sign the server's nonce: a seed or a callback.
      return unexpected(Error::MissingNKeySeed);
    }
    return {};
  }
  if (o.nkey_seed) {
    auto pair = nkeys::SeedKeyPair::fromSeed(*o.nkey_seed);
    if (!pair) return unexpected(pair.error());
  }
  // A callback can sign but does not reveal the public key, so that must be given separately. The
  // JWT case has already returned and does not need it.
  if (o.nkey_sign_cb && !o.nkey) return unexpected(Error::MissingNKey);
  return {};
}

Result<void> Connection::connect(std::string_view urls) {
  // `close()` takes `mutex_`, so each failure after the lock is taken must unlock before calling
  // this. It also applies to a second `connect()`, which closes the connection already up.
  auto fail = [this](Error e) -> Result<void> {
    close();
    return unexpected(e);
  };
  if (auto ok = checkInboxPrefix(options_.inbox_prefix); !ok) return fail(ok.error());
  if (options_.tls && options_.tls->cert_file.has_value() != options_.tls->key_file.has_value())
    return fail(Error::MissingTlsKeyPair);
  if (auto ok = checkCredentials(); !ok) return fail(ok.error());

  auto lock = platform::lockCancelable(mutex_);
  if (!lock) return fail(Error::Canceled);
  if (finishedLocked()) {
    lock->unlock();
    return fail(Error::ConnectionClosed);
  }
  if (status_ != ConnectionStatus::initialized) {
    lock->unlock();
    log::error(log::Scope::Nats, "Already connected");
    return fail(Error::AlreadyConnected);
  }
  status_ = ConnectionStatus::connecting;
  status_cond_.broadcast();

  bool tls_scheme_seen = false;
  size_t added = 0;
  while (true) {
    size_t comma = urls.find(',');
    std::string_view piece = urls.substr(0, comma);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) {
      if (piece.substr(0, 6) == "tls://") tls_scheme_seen = true;
      auto r = server_pool_.addServer(piece, false);
      if (!r) {
        lock->unlock();
        return fail(r.error());
      }
      ++added;
    }
    if (comma == std::string_view::npos) break;
    urls.remove_prefix(comma + 1);
  }
  if (added == 0) {
    lock->unlock();
    return fail(Error::InvalidUrl);
  }
  // Explicit options win; otherwise one TLS URL is enough to set default TLS options for the
  // connection. Settled before the manager task starts.
  if (!resolved_tls_) {
    if (options_.tls) {
      resolved_tls_ = options_.tls;
    } else if (server_pool_.anyExplicitTls() || tls_scheme_seen) {
      resolved_tls_ = TlsOptions{};
    }
  }
  try {
    // Spawned with `mutex_` held, so the task cannot change the status before the wait below
    // releases the lock.
    manager_task_.spawn([this] { managerTask(); });
  } catch (const std::system_error&) {
    lock->unlock();
    return fail(Error::ConcurrencyUnavailable);
  }

  std::optional<Error> error;
  while (true) {
    if (status_ == ConnectionStatus::closed) {
      error = Error::ConnectionClosed;
      break;
    }
    // `connected_once_` counts as success even if the link has already dropped to reconnecting by
    // the time this thread wakes.
    if (connected_once_ || status_ == ConnectionStatus::connected) {
      log::debug(log::Scope::Nats, "Connected successfully");
      return {};
    }
    if (status_ == ConnectionStatus::connection_failed) {
      // A failed handshake's own error, such as an authentication refusal, tells more than the
      // general one.
      error =
          handshake_state_ == HandshakeState::failed && handshake_error_ ? *handshake_error_ : Error::ConnectionFailed;
      break;
    }
    auto w = status_cond_.wait(*lock, std::nullopt, [this] {
      return finishedLocked() || connected_once_ || status_ == ConnectionStatus::connected;
    });
    if (!w) {
      error = Error::Canceled;
      break;
    }
  }
  lock->unlock();
  // Awaited with `mutex_` released, because the manager may need that lock to finish.
  manager_task_.cancelAndAwait();
  return fail(*error);
}

ConnectionStatus Connection::getStatus() {
  platform::Lock lock(mutex_);
  return status_;
}

int64_t Connection::maxPayload() {
  platform::Lock lock(mutex_);
  return server_info_.max_payload;
}

bool Connection::answering() {
  if (getStatus() != ConnectionStatus::connected) return false;
  // Equal counts mean nothing arrived since the last time-out: one recorded at 7 reads gives false
  // until `reads_` reaches 8. The initial `kNoTimeout` matches no real count.
  return reads_at_timeout_.load() != reads_.load();
}

std::optional<Error> Connection::finalAuthError() {
  platform::Lock lock(mutex_);
  return final_auth_error_;
}

Result<void> Connection::setCredsContent(std::string text) {
  auto lock = platform::lockCancelable(mutex_);
  if (!lock) return unexpected(Error::Canceled);
  // Wiped before the assignment, which could otherwise free the old secret uncleared. The new text
  // is not validated here.
  if (options_.user_creds_content) wipeString(*options_.user_creds_content);
  options_.user_creds_content = std::move(text);
  return {};
}

void Connection::close() {
  log::debug(log::Scope::Nats, "Closing connection");
  ConnectionStatus old;
  {
    platform::Lock lock(mutex_);
    // Makes repeated calls harmless and keeps `closed_cb` from firing twice.
    if (status_ == ConnectionStatus::closed) return;
    old = status_;
    status_ = ConnectionStatus::closed;
    status_cond_.broadcast();
    handshake_cond_.broadcast();
    pong_condition_.broadcast();
    if (exit_signal_) exit_signal_->signal(ExitReason::close_requested, std::nullopt);
  }
  // Called after `mutex_` is released, since the response manager's pending mutex comes before it
  // in the lock order.
  closeWaiters();
  // A connection that was never up, or has already failed terminally, gets no callback here;
  // `failTerminally` fired its own.
  if ((old == ConnectionStatus::connected || old == ConnectionStatus::reconnecting) && options_.callbacks.closed_cb) {
    options_.callbacks.closed_cb(*this);
  }
}

// Can run twice, on a terminal failure and again on the later `close()`, so each step must
// tolerate repetition.
void Connection::closeWaiters() {
  pending_buffer_.close();
  write_buffer_.close();
  response_manager_->close();
  drain_completion_.set();
  platform::Lock lock(subs_mutex_);
  // Runs under `subs_mutex_`, so `closeFromConnection` must take neither connection lock.
  for (auto& [sid, sub] : subscriptions_) sub->closeFromConnection();
}

void Connection::failTerminally(bool fire_disconnected) {
  ConnectionStatus old;
  {
    platform::Lock lock(mutex_);
    // The first final state wins: a failure arriving after `close()` changes nothing and fires no
    // callback.
    if (finishedLocked()) return;
    old = status_;
    status_ = ConnectionStatus::connection_failed;
    status_cond_.broadcast();
    handshake_cond_.broadcast();
    pong_condition_.broadcast();
  }
  // From connected, both callbacks can fire, disconnected first; from reconnecting, only closed;
  // from connecting, neither, as `connect()` reports that failure itself.
  bool disconnected = fire_disconnected && old == ConnectionStatus::connected;
  bool closed = old == ConnectionStatus::connected || old == ConnectionStatus::reconnecting;
  closeWaiters();
  if (disconnected && options_.callbacks.disconnected_cb) options_.callbacks.disconnected_cb(*this);
  if (closed && options_.callbacks.closed_cb) options_.callbacks.closed_cb(*this);
}

void Connection::managerTask() {
  auto r = managerLoop();
  // Canceled is the ordinary stop. Other errors become a terminal failure, which also wakes a
  // `connect()` still waiting.
  if (!r && r.error() != Error::Canceled) {
    log::error(log::Scope::Nats, "Manager loop failed: {s}", {log::Arg::error(errorName(r.error()))});
    failTerminally(true);
  }
}

Result<MessagePtr> Connection::newMsg() { return msg_pool_->acquire(); }

Result<std::string> Connection::newInbox() { return inbox::newInboxWithPrefix(options_.inbox_prefix); }

ServerInfo Connection::serverInfoForTest() {
  platform::Lock lock(mutex_);
  return server_info_;
}

std::vector<std::string> Connection::serverKeysForTest() {
  platform::Lock lock(mutex_);
  std::vector<std::string> keys;
  for (const auto& s : server_pool_.servers()) keys.push_back(s->key);
  return keys;
}

uint64_t Connection::incomingPongsForTest() {
  platform::Lock lock(mutex_);
  return incoming_pongs_;
}

}  // namespace qv::nats

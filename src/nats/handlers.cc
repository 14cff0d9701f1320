// Inbound protocol handlers, run by the parser on the reader task: INFO with
// the CONNECT answer, PING, PONG, +OK and -ERR. (MSG delivery: delivery.cc.)
#include <algorithm>
#include <cctype>

#include "nats/connection.h"
#include "nats/connection_internal.h"
#include "nats/parser.h"
#include "nats/url.h"
#include "platform/log.h"

namespace qv::nats {

bool isAuthError(Error e) {
  return e == Error::AuthorizationViolation || e == Error::AuthExpired || e == Error::AuthRevoked ||
         e == Error::AccountAuthExpired;
}

Error parseProtocolError(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
  });
  auto has = [&](const char* s) { return lower.find(s) != std::string::npos; };
  if (has("authorization violation")) return Error::AuthorizationViolation;
  if (has("user authentication expired")) return Error::AuthExpired;
  if (has("user authentication revoked")) return Error::AuthRevoked;
  if (has("account authentication expired")) return Error::AccountAuthExpired;
  if (has("permissions violation")) return Error::PermissionViolation;
  if (has("maximum connections exceeded")) return Error::MaxConnectionsExceeded;
  if (has("connection throttling")) return Error::ConnectionThrottling;
  if (has("maximum payload violation")) return Error::MaxPayloadViolation;
  if (has("maximum subscriptions exceeded")) return Error::MaxSubscriptionsExceeded;
  if (has("secure connection") && has("tls required")) return Error::SecureConnectionRequired;
  if (has("invalid client protocol")) return Error::InvalidClientProtocol;
  if (has("unknown protocol operation")) return Error::UnknownProtocolOperation;
  if (has("invalid publish subject")) return Error::InvalidPublishSubject;
  if (has("no responders requires headers")) return Error::NoRespondersRequiresHeaders;
  if (has("failed account registration")) return Error::FailedAccountRegistration;
  return Error::UnknownServerError;
}

// Called with mutex_ held. The CONNECT text carries secrets: it is wiped once
// queued and never logged.
Result<void> Connection::sendConnectAndPing() {
  std::optional<std::string_view> url_user, url_pass;
  if (current_server_) {
    url_user = current_server_->parsed_url.username();
    url_pass = current_server_->parsed_url.password();
  }
  std::optional<std::string_view> def_user, def_pass;
  if (server_pool_.defaultUser()) def_user = *server_pool_.defaultUser();
  if (server_pool_.defaultPassword()) def_pass = *server_pool_.defaultPassword();
  ConnectContext ctx{options_, server_info_, url_user, url_pass, def_user, def_pass};
  auto line = buildConnect(ctx);
  if (!line) return unexpected(line.error());
  auto r = write_buffer_.appendSecret(*line);
  wipeString(*line);
  if (!r) return r;
  log::debug(log::Scope::Nats, "Sent CONNECT+PING during handshake");
  return {};
}

Result<void> Connection::processInfo(std::string_view json) {
  log::debug(log::Scope::Nats, "Received INFO: {s}", {json});
  auto lock = platform::lockCancelable(mutex_);
  if (!lock) return unexpected(Error::Canceled);
  auto info = parseServerInfo(json);
  if (!info) {
    log::error(log::Scope::Nats, "Failed to parse INFO JSON: {s}", {log::Arg::error(errorName(info.error()))});
    return {};
  }
  server_info_ = std::move(*info);
  const ServerInfo& si = server_info_;
  log::debug(log::Scope::Nats, "Parsed server info: id={s}, version={s} ({d}.{d}.{d}), max_payload={d}, headers={s}",
             {si.server_id ? si.server_id->c_str() : "null", si.version ? si.version->c_str() : "null",
              si.parsed_version.major, si.parsed_version.minor, si.parsed_version.update,
              static_cast<long long>(si.max_payload), si.headers ? "true" : "false"});
  if (si.tls_required && !tls_rt_ && handshake_state_ == HandshakeState::waiting_for_info) {
    log::error(log::Scope::Nats, "Server requires TLS but no TLS is configured");
    handshake_error_ = Error::SecureConnectionRequired;
    handshake_state_ = HandshakeState::failed;
    handshake_cond_.broadcast();
    return {};
  }
  if (handshake_state_ == HandshakeState::waiting_for_info) {
    auto sent = sendConnectAndPing();
    if (!sent && sent.error() == Error::Canceled) return sent;
    if (!sent) {
      log::error(log::Scope::Nats, "Failed to send CONNECT+PING: {s}", {log::Arg::error(errorName(sent.error()))});
      handshake_error_ = sent.error();
      handshake_state_ = HandshakeState::failed;
      handshake_cond_.broadcast();
      return {};
    }
    handshake_state_ = HandshakeState::waiting_for_pong;
    handshake_cond_.broadcast();
    log::debug(log::Scope::Nats, "Handshake: sent CONNECT+PING, waiting for PONG");
  }
  if (si.connect_urls) {
    for (const std::string& url : *si.connect_urls) {
      auto added = server_pool_.addServer(url, true);
      if (!added) {
        log::warning(log::Scope::Nats, "Failed to add discovered server {s}: {s}",
                     {redactUrlText(url).c_str(), log::Arg::error(errorName(added.error()))});
      } else if (*added) {
        log::info(log::Scope::Nats, "Discovered new server: {s}", {redactUrlText(url).c_str()});
      }
    }
  }
  return {};
}

Result<void> Connection::processPing() {
  platform::Lock lock(mutex_);
  return write_buffer_.appendUnmetered("PONG\r\n");
}

Result<void> Connection::processPong() {
  platform::Lock lock(mutex_);
  if (handshake_state_ == HandshakeState::waiting_for_pong) {
    handshake_state_ = HandshakeState::completed;
    handshake_cond_.broadcast();
    log::debug(log::Scope::Nats, "Handshake completed successfully");
    return {};
  }
  incoming_pongs_ += 1;
  pong_condition_.broadcast();
  log::debug(log::Scope::Nats, "Received PONG for ping_id={d}", {static_cast<unsigned long long>(incoming_pongs_)});
  pings_out_ = 0;
  if (drain_ping_id_ != 0 && drain_ping_id_ == incoming_pongs_) {
    DrainState expected = DrainState::draining_pubs;
    if (drain_state_.compare_exchange_strong(expected, DrainState::drain_complete)) {
      drain_completion_.set();
      return unexpected(Error::ShouldClose);
    }
  }
  return {};
}

Result<void> Connection::processOK() {
  platform::Lock lock(mutex_);
  log::debug(log::Scope::Nats, "Received +OK");
  if (handshake_state_ == HandshakeState::waiting_for_pong && options_.verbose)
    log::debug(log::Scope::Nats, "Received +OK during verbose handshake, waiting for PONG");
  return {};
}

Result<void> Connection::processErr(std::string_view text) {
  bool call_back = false;
  {
    platform::Lock lock(mutex_);
    Error err = parseProtocolError(text);
    log::error(log::Scope::Nats, "Server protocol error: {s} - {s}", {log::Arg::error(errorName(err)), text});
    if (isAuthError(err)) final_auth_error_ = err;
    if (handshake_state_ == HandshakeState::waiting_for_info || handshake_state_ == HandshakeState::waiting_for_pong) {
      handshake_error_ = err;
      handshake_state_ = HandshakeState::failed;
      handshake_cond_.broadcast();
      log::debug(log::Scope::Nats, "Handshake failed: {s}", {log::Arg::error(errorName(err))});
      call_back = status_ == ConnectionStatus::reconnecting;
    } else {
      call_back = true;
    }
  }
  if (call_back && options_.callbacks.error_cb) options_.callbacks.error_cb(*this, text);
  return {};
}

}  // namespace qv::nats

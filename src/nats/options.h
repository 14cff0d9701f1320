// Settings a Connection is created with. Plain values; the connection copies
// them at creation and only user_creds_content changes later
// (Connection::setCredsContent).
//
// Secrets (password, token, seeds, JWTs, credentials text) are never written
// to a log line.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "nats/errors.h"
#include "platform/task.h"

namespace qv::nats {

class Connection;
class Subscription;

enum class CipherSuites : uint8_t { Default = 0, Secure = 1, Tls13 = 2 };

struct TlsOptions {
  std::optional<std::string> ca_file;
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
  std::optional<std::string> server_name;
  bool insecure_skip_verify = false;
  bool handshake_first = false;
  CipherSuites cipher_suites = CipherSuites::Default;
};

struct ReconnectOptions {
  std::chrono::nanoseconds reconnect_wait = std::chrono::seconds(2);
  std::chrono::nanoseconds reconnect_jitter = std::chrono::milliseconds(100);
  // Used instead of reconnect_jitter while the connection runs over TLS.
  std::chrono::nanoseconds reconnect_jitter_tls = std::chrono::seconds(1);
  size_t reconnect_buf_size = 8388608;
  std::function<std::chrono::nanoseconds(uint32_t)> custom_reconnect_delay_cb;
  uint32_t max_reconnect = 4294967295u;
  bool allow_reconnect = true;
};

// Each is called without any connection lock held.
struct ConnectionCallbacks {
  std::function<void(Connection&)> disconnected_cb;
  std::function<void(Connection&)> reconnected_cb;
  std::function<void(Connection&)> closed_cb;
  std::function<void(Connection&, std::string_view)> error_cb;
  std::function<void(Connection&, Subscription&, uint64_t)> slow_consumer_cb;
};

using NkeySignature = std::array<uint8_t, 64>;

struct ConnectionOptions {
  platform::Timeout timeout = platform::Timeout::after(std::chrono::seconds(5));
  ReconnectOptions reconnect;
  std::chrono::nanoseconds ping_interval = std::chrono::seconds(120);
  std::optional<std::string> name;
  ConnectionCallbacks callbacks;
  size_t max_scratch_size = 10485760;
  size_t write_buffer_limit = 8388608;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> token;
  std::function<std::string()> token_handler;
  std::optional<std::string> nkey_seed;
  std::optional<std::string> user_creds;          // path of a credentials file
  std::optional<std::string> user_creds_content;  // the same form, in memory
  std::optional<std::string> user_jwt;
  std::optional<std::string> nkey;
  std::function<Result<NkeySignature>(std::string_view nonce)> nkey_sign_cb;
  std::string inbox_prefix = "_INBOX";
  std::optional<TlsOptions> tls;
  uint32_t max_pings_out = 2;
  bool verbose = false;
  // Ask for every publish to go out at once. The flusher already writes
  // queued bytes as soon as it wakes (there is no batching window), so both
  // settings behave alike today.
  bool send_asap = false;
  bool trace = false;
  bool no_responders = true;
};

}  // namespace qv::nats

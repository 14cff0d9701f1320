// The handshake's texts: the server's INFO record, the credentials text reader
// and the exact CONNECT line with every form of authentication.
//
// Pure functions over their arguments (the credentials file reader touches
// the file system). Secrets read here are wiped before the buffers are freed.
// Errors: parseServerInfo gives InvalidProtocol for malformed INFO JSON; the
// credentials functions MissingUserJwt, MissingNKeySeed and the file errors;
// buildConnect also the nkey errors, MissingNKey and the signing callback's.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nats/errors.h"
#include "nats/options.h"

namespace qv::nats {

struct ServerVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t update = 0;
  static ServerVersion parse(const std::optional<std::string>& version);
};

struct ServerInfo {
  std::optional<std::string> server_id;
  std::optional<std::string> version;
  std::optional<std::string> host;
  int64_t max_payload = 1048576;
  std::optional<std::vector<std::string>> connect_urls;
  uint64_t client_id = 0;
  std::optional<std::string> nonce;
  std::optional<std::string> client_ip;
  int32_t port = 4222;
  int32_t proto = 1;
  ServerVersion parsed_version;
  bool auth_required = false;
  bool tls_required = false;
  bool tls_available = false;
  bool ldm = false;
  bool headers = false;
};

// Known keys are read with their types, unknown keys skipped; a repeated key
// or a wrong type fails.
Result<ServerInfo> parseServerInfo(std::string_view json);

inline constexpr std::string_view kUserJwtMarker = "-----BEGIN NATS USER JWT-----";
inline constexpr std::string_view kUserSeedMarker = "-----BEGIN USER NKEY SEED-----";

// The first non-empty line after the line holding `marker`, trimmed; none when
// there is none or it starts with "---".
std::optional<std::string_view> findBlockValue(std::string_view text, std::string_view marker);

struct Credentials {
  std::string_view jwt;
  std::string_view seed;
};
Result<Credentials> parseCreds(std::string_view text);

// A file's whole text, at most 1 MiB. The caller wipes it (wipeString).
Result<std::string> readCredsFile(const std::string& path);
void wipeString(std::string& s);

// What the CONNECT depends on besides the options.
struct ConnectContext {
  const ConnectionOptions& options;
  const ServerInfo& info;
  std::optional<std::string_view> url_user;
  std::optional<std::string_view> url_password;
  std::optional<std::string_view> default_user;
  std::optional<std::string_view> default_password;
};

// "CONNECT {json}\r\nPING\r\n". Reads the credentials file when configured.
Result<std::string> buildConnect(const ConnectContext& ctx);

}  // namespace qv::nats

// The servers a connection dials: the URLs given to connect (explicit) and the
// peers servers announce in INFO connect_urls (implicit), in insertion order,
// keyed by "host:port".
//
// Threads: no lock of its own; the connection calls it with its mutex held.
// Servers are owned by the pool (stable addresses until removed).
// Errors: InvalidUrl from addServer; NoServerAvailable from getNextServer.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nats/errors.h"
#include "nats/url.h"

namespace qv::nats {

struct Server {
  Url parsed_url;
  std::string key;
  std::optional<std::string> tls_name;
  uint32_t reconnects = 0;
  std::optional<Error> last_auth_error;
  std::optional<Error> last_error;
  bool did_connect = false;
  bool is_implicit = false;

  bool wantsTls() const { return parsed_url.scheme() == "tls"; }
};

class ServerPool {
 public:
  // true: added; false: a server with the same key is already pooled.
  Result<bool> addServer(std::string_view url_text, bool implicit);
  size_t getSize() const { return servers_.size(); }
  bool anyExplicitTls() const;

  // Rotates or drops `current` (dropped once its reconnects reach
  // max_reconnect), then takes the first server, raising its reconnects.
  // `current` is updated to the chosen server (or cleared).
  Result<Server*> getNextServer(uint32_t max_reconnect, Server*& current);

  const std::optional<std::string>& defaultUser() const { return default_user_; }
  const std::optional<std::string>& defaultPassword() const { return default_pwd_; }
  const std::vector<std::unique_ptr<Server>>& servers() const { return servers_; }

 private:
  std::vector<std::unique_ptr<Server>> servers_;
  std::optional<std::string> default_user_;
  std::optional<std::string> default_pwd_;
};

}  // namespace qv::nats

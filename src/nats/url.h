// Server URLs: splitting a URL text into its parts and the canonical text a
// pooled server keeps ("scheme://[user[:pass]@]host:port[/path]").
//
// Pure functions apart from allocation; a Url is a plain value (its parts are
// views into its own full_url, so copying re-points them). Errors: InvalidUrl.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nats/errors.h"

namespace qv::nats {

// Parts of a URL text; every view refers into the text that was split.
struct ParsedComponents {
  std::string_view scheme;
  std::string_view host;
  std::optional<std::string_view> username;
  std::optional<std::string_view> password;
  std::optional<std::string_view> path;
  uint16_t port = 4222;
};

// Never fails: a missing scheme is "nats", a missing or unusable port 4222, an
// empty host "localhost".
ParsedComponents parseComponents(std::string_view text);

class Url {
 public:
  // Only "nats" and "tls" (exact case) are accepted; else InvalidUrl.
  static Result<Url> parse(std::string_view text);

  Url(const Url& other) { *this = other; }
  Url& operator=(const Url& other);

  const std::string& fullUrl() const { return full_url_; }
  std::string_view scheme() const { return parts_.scheme; }
  std::string_view host() const { return parts_.host; }
  std::optional<std::string_view> username() const { return parts_.username; }
  std::optional<std::string_view> password() const { return parts_.password; }
  std::optional<std::string_view> path() const { return parts_.path; }
  uint16_t port() const { return parts_.port; }
  // host ":" port, the server pool's key.
  std::string key() const;
  // The canonical text without user name and password: safe to log.
  std::string redacted() const;

 private:
  Url() = default;
  std::string full_url_;
  ParsedComponents parts_;
};

// A URL text with any user information removed, for log lines about URLs that
// were never parsed into a Url (or failed to).
std::string redactUrlText(std::string_view text);

}  // namespace qv::nats

// URL splitting and canonical form. The rules follow what servers announce in
// connect_urls and what hosts write in options: lenient on ports, strict on
// the scheme.
#include "nats/url.h"

#include <charconv>

namespace qv::nats {
namespace {

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The whole text must be a number of at most 65535. "42x", "-1" and "70000" all give 4222 instead
// of an error.
uint16_t readPort(std::string_view text) {
  unsigned value = 0;
  if (text.empty()) return 4222;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return 4222;
  return static_cast<uint16_t>(value);
}

}  // namespace

// Splits off the scheme, then the user information, then port and path, without copying. The views
// into `text` are valid only as long as its storage; default scheme and host are literals.
ParsedComponents parseComponents(std::string_view text) {
  ParsedComponents out;
  // Wholly empty text keeps an empty scheme, which Url::parse refuses. Text of blanks alone passes
  // this test and becomes nats, localhost, 4222.
  if (text.empty()) {
    out.scheme = text;
    out.host = text;
    return out;
  }
  text = trim(text);
  std::string_view rest = text;
  if (size_t sep = text.find("://"); sep != std::string_view::npos) {
    out.scheme = text.substr(0, sep);
    rest = text.substr(sep + 3);
  } else {
    out.scheme = "nats";
  }
  std::string_view host_part = rest;
  // The last '@' ends the user information, so a password may contain one: "u:p@q@h" gives
  // password "p@q" and host "h".
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    host_part = rest.substr(at + 1);
    if (!info.empty()) {
      // The first colon separates the two, so later colons belong to the password. An empty half
      // stays unset.
      if (size_t colon = info.find(':'); colon != std::string_view::npos) {
        std::string_view user = info.substr(0, colon);
        std::string_view pass = info.substr(colon + 1);
        if (!user.empty()) out.username = user;
        if (!pass.empty()) out.password = pass;
      } else {
        out.username = info;
      }
    }
  }
  // A colon before the closing bracket is part of an IPv6 address. In "[::1]" the last colon is at
  // 2 and the bracket at 4, so there is no port; in "[::1]:4333" the colon at 5 counts. The host
  // keeps its brackets.
  size_t bracket = host_part.rfind(']');
  size_t search_from = bracket == std::string_view::npos ? 0 : bracket;
  size_t colon = host_part.rfind(':');
  if (colon != std::string_view::npos && colon < search_from) colon = std::string_view::npos;
  if (colon != std::string_view::npos) {
    out.host = host_part.substr(0, colon);
    std::string_view after = host_part.substr(colon + 1);
    if (size_t slash = after.find('/'); slash != std::string_view::npos) {
      out.port = readPort(after.substr(0, slash));
      out.path = after.substr(slash + 1);
    } else {
      out.port = readPort(after);
    }
  } else {
    out.port = 4222;
    if (size_t slash = host_part.find('/'); slash != std::string_view::npos) {
      out.host = host_part.substr(0, slash);
      out.path = host_part.substr(slash + 1);
    } else {
      out.host = host_part;
    }
  }
  if (out.host.empty()) out.host = "localhost";
  return out;
}

Result<Url> Url::parse(std::string_view text) {
  ParsedComponents parts = parseComponents(text);
  if (parts.scheme != "nats" && parts.scheme != "tls") return unexpected(Error::InvalidUrl);
  Url url;
  std::string& s = url.full_url_;
  s.append(parts.scheme).append("://");
  if (parts.username) s.append(*parts.username);
  if (parts.password) s.append(":").append(*parts.password);
  if (parts.username || parts.password) s.append("@");
  s.append(parts.host).append(":").append(std::to_string(parts.port));
  if (parts.path) s.append("/").append(*parts.path);
  // Splitting again makes the parts refer to the Url's own string instead of the caller's text, so
  // full_url_ must not change without another split.
  url.parts_ = parseComponents(url.full_url_);
  return url;
}

// Copied views would still point into the other object's string. Since the declared copy
// operations suppress implicit moves, moving a Url comes through here too.
Url& Url::operator=(const Url& other) {
  if (this != &other) {
    full_url_ = other.full_url_;
    parts_ = parseComponents(full_url_);
  }
  return *this;
}

// Scheme and credentials are left out, so URLs that differ in these alone share a key.
std::string Url::key() const { return std::string(host()) + ":" + std::to_string(port()); }

std::string Url::redacted() const {
  std::string s(scheme());
  s.append("://").append(host()).append(":").append(std::to_string(port()));
  if (path()) s.append("/").append(*path());
  return s;
}

std::string redactUrlText(std::string_view text) {
  size_t start = 0;
  if (size_t sep = text.find("://"); sep != std::string_view::npos) start = sep + 3;
  size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  return std::string(text.substr(0, start)) + std::string(text.substr(at + 1));
}

}  // namespace qv::nats

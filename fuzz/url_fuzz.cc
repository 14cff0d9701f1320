// Fuzzes server URL reading. Input: a comma-separated URL list as a host
// gives it to connect (or a server announces one peer at a time). Each URL is
// split, parsed and pooled; a copy of a parsed URL must stand on its own once
// the original is gone, and a canonical text must parse to itself when its
// host is a name or a bracketed address and its path holds no "]". (The port
// is looked for after the last "]", path included, so other texts may read
// differently again; no dial accepts such hosts.)
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jetstream/transport.h"
#include "nats/server_pool.h"
#include "nats/url.h"

namespace {

using qv::nats::Url;

void checkCanonical(std::string_view text) {
  std::optional<Url> copy;
  {
    auto url = Url::parse(text);
    if (!url) return;
    copy.emplace(*url);
  }
  (void)copy->redacted();
  std::string_view host = copy->host();
  if (host.find(':') != std::string_view::npos && (host.front() != '[' || host.back() != ']')) return;
  if (copy->path() && copy->path()->find(']') != std::string_view::npos) return;
  auto again = Url::parse(copy->fullUrl());
  if (!again || again->fullUrl() != copy->fullUrl() || again->key() != copy->key()) __builtin_trap();
  if (copy->host() != again->host() || copy->port() != again->port() || copy->path() != again->path() ||
      copy->username() != again->username() || copy->password() != again->password()) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view urls(reinterpret_cast<const char*>(data), size);
  (void)qv::jetstream::decideTls(urls, std::string("ca.pem"));

  // Cut as the connection cuts a configured list: at commas, blanks and tabs
  // trimmed, empty pieces skipped.
  qv::nats::ServerPool pool;
  bool implicit = false;
  for (size_t start = 0; start <= urls.size();) {
    size_t comma = urls.find(',', start);
    std::string_view piece = urls.substr(start, comma == std::string_view::npos ? comma : comma - start);
    start = comma == std::string_view::npos ? urls.size() + 1 : comma + 1;
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (piece.empty()) continue;
    (void)qv::nats::parseComponents(piece);
    (void)qv::nats::redactUrlText(piece);
    checkCanonical(piece);
    (void)pool.addServer(piece, implicit);
    implicit = !implicit;
  }
  // Rotating through the pool drops each server after its reconnects.
  qv::nats::Server* current = nullptr;
  const size_t pooled = pool.getSize();
  for (size_t i = 0; i <= 2 * pooled; ++i) (void)pool.getNextServer(2, current);
  if (pool.getSize() != 0) __builtin_trap();
  return 0;
}

/*
 * Keeps the servers as a queue: new ones join the back, the front one is dialed next, and the one
 * dialed before it goes to the back or out of the pool.
 */
#include "nats/server_pool.h"

#include <algorithm>

namespace qv::nats {

Result<bool> ServerPool::addServer(std::string_view url_text, bool implicit) {
  auto url = Url::parse(url_text);
  if (!url) return unexpected(url.error());
  std::string key = url->key();
  for (const auto& s : servers_) {
    if (s->key == key) return false;
  }
  auto server =
      std::make_unique<Server>(Server{*url, key, std::nullopt, 0, std::nullopt, std::nullopt, false, implicit});
  // Only the first explicit URL with a user name sets the defaults; an announced peer does not.
  if (!implicit && !default_user_ && server->parsed_url.username()) {
    default_user_ = std::string(*server->parsed_url.username());
    if (server->parsed_url.password()) default_pwd_ = std::string(*server->parsed_url.password());
  }
  servers_.push_back(std::move(server));
  return true;
}

bool ServerPool::anyExplicitTls() const {
  return std::any_of(servers_.begin(), servers_.end(), [](const auto& s) { return !s->is_implicit && s->wantsTls(); });
}

Result<Server*> ServerPool::getNextServer(uint32_t max_reconnect, Server*& current) {
  if (current) {
    auto it = std::find_if(servers_.begin(), servers_.end(), [&](const auto& s) { return s.get() == current; });
    if (it != servers_.end()) {
      std::unique_ptr<Server> taken = std::move(*it);
      servers_.erase(it);
      // With max_reconnect 2, a server picked twice without a reset has reconnects 2 and is
      // destroyed when `taken` goes, ending pointers to it.
      if (taken->reconnects < max_reconnect) servers_.push_back(std::move(taken));
    }
    current = nullptr;
  }
  if (servers_.empty()) return unexpected(Error::NoServerAvailable);
  Server* next = servers_.front().get();
  next->reconnects += 1;
  current = next;
  return next;
}

}  // namespace qv::nats

#include "client/apply/echo_keys.h"

namespace qv::client {

std::string EchoKeys::entry(std::string_view table, std::string_view key) {
  // Table names hold no NUL.
  std::string out(table);
  out += '\0';
  out += key;
  return out;
}

void EchoKeys::wrote(std::string_view table, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    std::string e = entry(table, key);
    if (!keys_.insert(e).second) continue;
    order_.push_back(std::move(e));
  }
  // Every key held has its place in the order (which may also hold keys
  // taken since): trimming the order bounds both.
  while (order_.size() > kMax) {
    keys_.erase(order_.front());
    order_.pop_front();
  }
  if (keys_.empty()) order_.clear();
}

bool EchoKeys::takeEcho(std::string_view table, const std::vector<std::string>& keys) {
  bool found = false;
  for (const std::string& key : keys) found = keys_.erase(entry(table, key)) > 0 || found;
  if (keys_.empty()) order_.clear();
  return found;
}

}  // namespace qv::client

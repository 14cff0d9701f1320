// A served request waiting for the host's answer. Plain value.
#pragma once
#include <cstdint>
#include <string>

namespace qv::client {

struct Pending {
  uint64_t id = 0;
  std::string reply_subject;
  std::string tenant;
};

}  // namespace qv::client

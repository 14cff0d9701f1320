// Served requests: the Pending record the client keeps until the host
// answers, and the Request handed to the host in the poll report. Plain values.
#pragma once
#include <cstdint>
#include <string>

namespace qv::client {

struct Pending {
  uint64_t id = 0;
  std::string reply_subject;
  std::string tenant;
};

struct Request {
  uint64_t id = 0;
  std::string tenant;
  std::string name;
  std::string payload;  // the request's data, unchanged
};

}  // namespace qv::client

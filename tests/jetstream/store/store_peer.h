// Runs a Node script of tests/peer with the official JavaScript client and
// reads the JSON object it prints last.
#pragma once
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "support/process.h"

namespace qv::jetstream::testing {

inline std::optional<json::Value> runPeer(const std::string& script, std::vector<std::string> args,
                                          std::string* output = nullptr) {
  const char* dir = std::getenv("QV_PEER_DIR");
  std::vector<std::string> argv = {"node", std::string(dir ? dir : "tests/peer") + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string text;
  int rc = qv::testing::runCommand(argv, &text);
  if (output) *output = text;
  if (rc != 0) return std::nullopt;
  // Node may print warnings first; the answer is the last JSON line.
  size_t end = text.find_last_not_of("\n");
  if (end == std::string::npos) return std::nullopt;
  size_t start = text.rfind('\n', end);
  start = start == std::string::npos ? 0 : start + 1;
  auto v = json::parse(text.substr(start, end + 1 - start));
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace qv::jetstream::testing

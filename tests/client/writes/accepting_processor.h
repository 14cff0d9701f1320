// The mutation processor of tests/peer as a child process, for tests that
// drive a client through qv_* (the deployment fixture's).
#pragma once
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/poll/deployment_fixture.h"

namespace qv::client::testing {

// The mutation processor of tests/peer, reading MUTATIONS from its start and
// accepting every write.
class Processor {
 public:
  explicit Processor(const std::string& url) {
    const char* peer_dir = std::getenv("QV_PEER_DIR");
    process_ = qv::testing::ChildProcess::spawn(
        {"node", std::string(peer_dir ? peer_dir : "tests/peer") + "/mutation_processor.mjs", "serve", url,
         dir_.path()});
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(dir_.file("ready")); }));
  }
  ~Processor() { process_.stop(); }

  // The message ids of the mutations taken, in stream order.
  std::vector<std::string> taken() {
    std::vector<std::string> ids;
    std::istringstream in(qv::testing::readFile(dir_.file("mutations.jsonl")));
    for (std::string line; std::getline(in, line);) ids.push_back(parsed(line).find("msgId")->asString());
    return ids;
  }

 private:
  qv::testing::TempDir dir_{"qvprocessor"};
  qv::testing::ChildProcess process_;
};

// The processor's answer to a write, published through JetStream by the
// processor's script: {"seq"} once the verdicts stream stored it, none when
// the publish failed (its output in `why`).
inline std::optional<json::Value> publishVerdict(const std::string& url, const std::string& msg_id,
                                                 const std::string& body, std::string* why = nullptr) {
  std::string output;
  auto stored = jetstream::testing::runPeer("mutation_processor.mjs",
                                            {"publish", url, "mutation_ack.p." + msg_id, body}, &output);
  if (why != nullptr) *why = output;
  return stored;
}

}  // namespace qv::client::testing

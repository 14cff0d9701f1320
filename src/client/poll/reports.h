// What the poll step, the one-shot sync and the flush hand to the C
// interface, which renders them as reply documents. Plain values.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client/poll/pending.h"

namespace qv::client {

// One poll step. Write outcomes are not here: they wait in the client's
// `outcomes` until a reply takes them.
struct PollReport {
  uint64_t applied = 0;                     // events the batch applies offered
  uint64_t settled = 0;                     // verdicts settled by this step's drain
  std::vector<std::string> changed_tables;  // each once, in the order first touched
  std::vector<std::string> seeded;          // each once
  std::vector<std::string> unreadable;      // tenants whose stream is set aside
  std::vector<Request> requests;            // filled by the poll call, not the step
};

struct SyncReport {
  std::string tenant;
  std::vector<std::string> tenants;     // sorted
  bool first = false;                   // this call ran the first-pass steps
  std::vector<std::string> unreadable;  // tenants whose stream is set aside
};

struct FlushReport {
  uint64_t sent = 0;
  uint64_t settled = 0;
};

// Why a table's latest seeding failed, as the poll and sync replies list it.
struct Unseeded {
  std::string reason;  // the error's name
  std::string detail;  // for a storage error, the engine's text of the failure
};

}  // namespace qv::client

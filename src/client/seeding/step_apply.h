// Applying one step of a chain: fetching its object from the tenant's step
// bucket, whole or streamed, and writing its rows in chunked transactions.
// These are the per-step stages of a chain's application; the chain's
// manifest, plan and cut stay with the caller.
//
// Runs on the caller's thread; the storage and transport are borrowed.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "client/error.h"
#include "client/seeding/seed_input.h"
#include "client/seeding/stream_inflate.h"

namespace qv::jetstream {
class Transport;
}

namespace qv::client::seeding {

struct StepOutcome {
  uint64_t rows = 0;      // rows applied, tombstones included
  bool waiting = false;   // a column the replica lacks: the chain waits
  bool streamed = false;  // applied while read
};

// A whole step object (as stored: plain or one zstd frame): inflated, read,
// ordered by key and written chunk by chunk. A failed chunk is logged and its
// error returned; chunks committed before it stay.
Res<StepOutcome> applyStepBytes(const SeedInput& in, const StepPlan& step, std::string bytes, Phases& ph);

// The same while the object is being read (streamed.cc); returns the rows.
Res<uint64_t> applyStepStreaming(const SeedInput& in, const StepPlan& step, StepSource& source, Phases& ph);

// "INSERT INTO _qvx_stage (k, row) VALUES (?, ?), …" for n rows.
std::string stageInsertSql(size_t n);

struct StreamingOptions {
  bool enabled = false;            // "seedStreaming"
  uint64_t above_bytes = 8388608;  // "seedStreamingAboveBytes"
};

// Fetches the step's object from `bucket` and applies it: streamed when
// streaming is on and the object is at least `above_bytes` long, else read
// whole (through the chunk reader when streaming is on). Errors:
// ObjectNotFound, ObjectTruncated, ObjectDigestMismatch / DigestMismatch, the
// transport's, and those of applying.
Res<StepOutcome> applyChainStep(const SeedInput& in, jetstream::Transport& t, std::string_view bucket,
                                const StepPlan& step, const StreamingOptions& streaming, Phases& ph);

}  // namespace qv::client::seeding

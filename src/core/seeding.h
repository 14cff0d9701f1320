// Seeding plans and stream positions: which steps of a generation chain a
// replica applies, whether a change stream has lost its connection to the
// replica's position, and where a stream resumes or catches up.
//
// Pure functions: no I/O, no state, no locks; any thread may call them. Those
// that build JSON fail only with OutOfMemory; the others cannot fail.
// Malformed manifests and figures are not errors: members of the wrong kind
// count as absent. Cutoffs and watermarks compare as bytes (a proper prefix
// sorts first).
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/json.h"

namespace qv::core {

// The steps to apply, in order: [{"name","kind"[,"sorted":true]},...].
Result<json::Value, Error> planFromManifest(const json::Value& manifest, std::optional<std::string_view> watermark);
Result<json::Value, Error> checkpointStep(const json::Value& entry);
Result<json::Value, Error> deltaStep(const json::Value& entry);

// Whether the plan's full step was cut at a stream position the replica has
// already passed.
bool fullPredatesReplica(const json::Value& manifest, const json::Value& plan, int64_t stored);

// Whether the stored position has lost its connection to the stream.
bool streamHasGap(int64_t first_seq, int64_t stored, int64_t last_seq);

// {"gapped":[streams],"tablesToSeed":[tables]}.
Result<json::Value, Error> scopeSeeding(const json::Value& streams, const json::Value& tables);

struct Resume {
  int64_t to = 0;
  bool blocked = false;
};
// Where a gapped stream resumes once its tables are seeded; one cut per table,
// std::nullopt for a table without one.
Resume streamResume(const std::vector<std::optional<int64_t>>& cuts, int64_t stored, int64_t first_seq);
// {"to":n,"blocked":b}.
Result<json::Value, Error> resumeJson(const Resume& resume);

uint64_t caughtUpPosition(uint64_t pos, uint64_t first_seq, uint64_t last_seq, uint64_t num_pending,
                          uint64_t num_ack_pending, uint64_t delivered_count, uint64_t delivered);

// The largest of `stored` and every integer of `batch`; other elements count as 0.
int64_t advancePosition(int64_t stored, const json::Value& batch);

}  // namespace qv::core

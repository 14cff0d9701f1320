// The heartbeat a client publishes per tenant: who it is, when it spoke and
// how far it has read each change stream.
//
// Pure; safe from any thread. Only OutOfMemory.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::core {

// {"principal":..,"tenant":..,"ts":..,"streams":{name:seq,..},"pending":{name:n,..}}
// with the streams in byte order of their names (a stable sort) and pending
// listing only the streams whose count is known. seqs and pending are indexed
// like names; missing entries count as sequence 0 and no pending count.
Result<std::string, Error> heartbeatPayload(std::string_view principal, std::string_view tenant, int64_t ts,
                                            const std::vector<std::string_view>& names,
                                            const std::vector<uint64_t>& seqs,
                                            const std::vector<std::optional<uint64_t>>& pending);

}  // namespace qv::core

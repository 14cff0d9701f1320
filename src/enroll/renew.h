// JWT renewal: a timestamped message signed with the identity's seed, sent to
// the hollet's /renew, and the answer turned into a new Identity.
//
// Blocks the calling thread for at most two HTTP exchanges (http.h): a 401
// whose body carries an integer "server_time" earns one retry stamped with
// that time. The identity passed in is only read. Errors: EnrollFailed with
// the per-thread failure text ("renew: ..." or "caFile ..."), or OutOfMemory.
// lastPurge() (failure.h) is false after every call except one that ended on
// a 403 whose body holds "purge": true.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "enroll/failure.h"
#include "enroll/http.h"
#include "enroll/identity.h"
#include "platform/result.h"

namespace qv::enroll {

// server_now: the caller's estimate of the hollet's clock, UNIX seconds.
// limits exist for tests; callers leave them at their defaults.
Result<Identity, EnrollError> renew(const Identity& id, int64_t server_now, std::optional<std::string_view> ca_file,
                                    const HttpLimits& limits = {});

// The integer "server_time" of a JSON object body.
std::optional<int64_t> serverTimeIn(std::string_view body);

}  // namespace qv::enroll

// Invite redemption: a fresh user key pair, the invite code and its public
// key sent to the hollet's /enroll, and the answer turned into an Identity.
//
// Blocks the calling thread for one HTTP exchange (http.h) and leaves nothing
// running. Errors: EnrollFailed with the per-thread failure text ("enroll: ..."
// or "caFile ..."), or OutOfMemory. Nothing is written to disk; the caller
// saves the result. The seed never leaves the call except inside the result's
// credentials text.
#pragma once
#include <optional>
#include <string_view>

#include "enroll/failure.h"
#include "enroll/http.h"
#include "enroll/identity.h"
#include "platform/result.h"

namespace qv::enroll {

// hollet_url and code are non-empty (the caller checks). limits exist for
// tests; callers leave them at their defaults.
Result<Identity, EnrollError> enroll(std::string_view hollet_url, std::string_view code,
                                     std::optional<std::string_view> ca_file, const HttpLimits& limits = {});

}  // namespace qv::enroll

// The NATS credentials text (user JWT plus nkey seed), its sections, the
// claims read from the JWT inside it, and the renewal rule.
//
// Pure functions of their arguments; safe from any thread. The claim readers
// never fail: every problem gives no result. credsText's result holds a seed:
// callers wipe it (secret.h) before releasing it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "enroll/failure.h"
#include "platform/result.h"

namespace qv::enroll {

inline constexpr std::string_view kJwtBegin = "-----BEGIN NATS USER JWT-----";
inline constexpr std::string_view kJwtEnd = "------END NATS USER JWT------";
inline constexpr std::string_view kSeedBegin = "-----BEGIN USER NKEY SEED-----";
inline constexpr std::string_view kSeedEnd = "------END USER NKEY SEED------";

struct JwtTimes {
  int64_t iat = 0;
  int64_t exp = 0;
};

// The thirteen-line credentials text; no check of either input.
Result<std::string, EnrollError> credsText(std::string_view jwt, std::string_view seed);

// The bytes between the first begin marker and the next end marker, with
// blanks, tabs, CR and LF trimmed; none when either marker is missing.
std::optional<std::string_view> section(std::string_view text, std::string_view begin_marker,
                                        std::string_view end_marker);

std::optional<JwtTimes> jwtTimes(std::string_view creds);
// The JWT's non-empty "name" claim.
std::optional<std::string> principalFromCreds(std::string_view creds);
// principalFromCreds of the first 16 KiB of the file at path.
std::optional<std::string> principalFromCredsFile(const std::string& path);

// True when strictly less than a quarter of the JWT's lifetime is left at
// now (server-time estimate, UNIX seconds). A JWT without times, or with
// exp <= iat, is never due.
bool renewDue(std::string_view creds, int64_t now);

// The JWT's iat minus local_now; 0 when the JWT has no times.
int64_t offsetFrom(std::string_view creds, int64_t local_now);

}  // namespace qv::enroll

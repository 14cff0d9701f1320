// The client's Identity and the identity file that stores it.
//
// Identity is a plain owned record; its destructor wipes the credentials
// text. load and save run on the calling thread; callers must not save one
// file from two threads or processes at once. Errors: EnrollFailed with the
// per-thread failure text (failure.h), or OutOfMemory.
//
// The file is one compact JSON object, keys in this order: "version" (1),
// "hollet_url", "principal", "creds", then "nats_url", "grammar_hash" and
// "js_domain" when present, and "clock_offset" (seconds). It is written
// through "<path>.tmp" (created afresh, mode 0600, links not followed),
// synced, renamed over the old file, and the folder is synced after.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "enroll/failure.h"
#include "platform/json.h"
#include "platform/result.h"

namespace qv::enroll {

struct Identity {
  std::string hollet_url;  // may be empty
  std::string principal;   // may be empty
  std::string creds;       // credentials text, never empty once loaded
  std::optional<std::string> nats_url;
  std::optional<std::string> grammar_hash;
  std::optional<std::string> js_domain;
  int64_t clock_offset = 0;  // hollet's clock minus the local clock, seconds

  Identity() = default;
  ~Identity();
  Identity(const Identity&) = default;
  Identity(Identity&&) noexcept = default;
  Identity& operator=(const Identity&) = default;
  Identity& operator=(Identity&&) noexcept = default;

  // The local real-time clock plus clock_offset, UNIX seconds.
  int64_t serverNow() const;
};

inline constexpr size_t kIdentityFileLimit = 1048576;

// None when the file does not exist; every other problem is EnrollFailed.
Result<std::optional<Identity>, EnrollError> load(const std::string& path);
// Replaces the file at path atomically; on failure the old file is untouched.
Result<void, EnrollError> save(const std::string& path, const Identity& id);

// The value under key when o is an object and that value is a non-empty string.
std::optional<std::string_view> str(const json::Value& o, std::string_view key);

}  // namespace qv::enroll

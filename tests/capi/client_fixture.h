// Helpers for the client tests of the C interface: credentials texts with a
// hand-made JWT (its claims are read, never verified, before a renewal), and
// the counts of the process's open descriptors and threads under their
// short names.
#pragma once
#include <sys/stat.h>

#include <string>

#include "enroll/creds.h"
#include "enroll/user_keys.h"
#include "platform/base64.h"
#include "qvcore.h"
#include "support/process_census.h"

namespace qv::capi::testing {

// A credentials text for a fresh user key whose JWT carries `claims` (a
// JSON object text without braces, e.g. "\"name\":\"ann\",\"iat\":1").
inline std::string credsWithClaims(const std::string& claims) {
  enroll::UserKeys keys;
  if (!enroll::newUserKeys(keys)) return "";
  std::string jwt = platform::base64UrlEncode(R"({"typ":"JWT","alg":"ed25519-nkey"})") + "." +
                    platform::base64UrlEncode("{\"sub\":\"" + std::string(keys.public_key) + "\"," + claims + "}") +
                    "." + platform::base64UrlEncode(std::string(64, 'x'));
  return enroll::credsText(jwt, keys.seed).value_or("");
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// qv_last_error's text, or "<none>".
inline std::string lastError() {
  const char* e = qv_last_error();
  return e != nullptr ? e : "<none>";
}

using qv::testing::openFds;
using qv::testing::settledThreads;

}  // namespace qv::capi::testing

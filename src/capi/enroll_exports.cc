// The identity exports that need no client: a new user key pair, and a NATS
// credentials text from a JWT and a seed the host already has. Both are safe
// from any thread at any time; neither sets a failure or last-error text.
#include <cstdio>
#include <new>
#include <string_view>

#include "capi/frame.h"
#include "enroll/creds.h"
#include "enroll/secret.h"
#include "enroll/user_keys.h"
#include "qvcore.h"

extern "C" {

QV_EXPORT char* qv_create_user(void) {
  using namespace qv;
  try {
    enroll::UserKeys keys;  // its destructor wipes the seed
    if (!enroll::newUserKeys(keys)) return capi::errJson("KeyEncodeFailed");
    char buf[256];
    int n = std::snprintf(buf, sizeof buf, "{\"publicKey\":\"%.*s\",\"seed\":\"%.*s\"}",
                          static_cast<int>(keys.public_key.size()), keys.public_key.data(),
                          static_cast<int>(keys.seed.size()), keys.seed.data());
    char* out = n < 0 || static_cast<size_t>(n) >= sizeof buf
                    ? capi::errJson("KeyEncodeFailed")
                    : capi::dupeZ(std::string_view(buf, static_cast<size_t>(n)));
    enroll::wipe(buf, sizeof buf);
    return out;
  } catch (...) {
    return nullptr;
  }
}

QV_EXPORT char* qv_creds_file_text(const char* jwt, const char* seed) {
  using namespace qv;
  try {
    if (!jwt) return capi::errJson("NoJwt");
    if (!seed) return capi::errJson("NoSeed");
    if (jwt[0] == '\0') return capi::errJson("NoJwt");
    if (seed[0] != 'S') return capi::errJson("NotASeed");
    auto text = enroll::credsText(jwt, seed);
    if (!text) return capi::errJson("OutOfMemory");
    char* out = capi::dupeZ(*text);
    enroll::wipe(*text);
    return out;
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"

// New NATS user key pairs for enrollment.
//
// UserKeys is a value record with no heap memory: the seed and public key
// texts live in its own buffers and its views point into them, so it is
// neither copied nor moved. wipe() (also run by the destructor) zeroes the
// seed. Any thread; each call draws from the system's random source.
#pragma once
#include <array>
#include <string_view>

#include "nats/errors.h"
#include "nats/nkeys.h"

namespace qv::enroll {

struct UserKeys {
  std::string_view seed;        // views seed_buf; empty until keys are made
  std::string_view public_key;  // views pub_buf; empty until keys are made
  std::array<char, nats::nkeys::kSeedTextSize> seed_buf{};
  std::array<char, nats::nkeys::kPublicKeyTextSize> pub_buf{};

  UserKeys() = default;
  ~UserKeys() { wipe(); }
  UserKeys(const UserKeys&) = delete;
  UserKeys& operator=(const UserKeys&) = delete;

  // Zeroes seed_buf; the public key and both views stay.
  void wipe();
};

// Fills out with a fresh user key pair (seed "SU...", public key "U...").
// Errors: the seed decoder's, which do not occur for a seed just encoded, and
// RandomUnavailable when the system gives no random bytes.
nats::Result<void> newUserKeys(UserKeys& out);

}  // namespace qv::enroll

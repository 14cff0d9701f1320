// Random bytes from the operating system's cryptographically seeded generator.
// Safe for concurrent use.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qv::platform {

// Fills `out` with `n` random bytes; false when the generator fails.
bool randomBytes(uint8_t* out, size_t n);

}  // namespace qv::platform

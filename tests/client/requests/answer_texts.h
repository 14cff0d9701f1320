// Answer texts of known shape for the request and answer tests.
#pragma once
#include <cstdint>
#include <string>

namespace qv::client::testing {

// `n` bytes from 1 to 255 that zstd cannot shorten (no NUL, so hosts can
// pass them as C strings).
inline std::string noisyBytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t state = seed;
  for (char& ch : out) {
    state = state * 1664525u + 1013904223u;
    ch = static_cast<char>(1 + (state >> 24) % 255);
  }
  return out;
}

// A JSON object of exactly `n` bytes (n >= 8) whose one member is a run of "x".
inline std::string runObject(size_t n) { return R"({"r":")" + std::string(n - 8, 'x') + R"("})"; }

}  // namespace qv::client::testing

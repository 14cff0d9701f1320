// SHA-256 through OpenSSL's one-shot digest.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::platform {

std::array<uint8_t, 32> sha256(std::string_view bytes);
// The digest as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace qv::platform

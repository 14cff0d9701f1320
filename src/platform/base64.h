// Base64 in the standard alphabet with "=" padding, and the URL-safe alphabet
// ("-" and "_") with or without padding.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

std::string base64Encode(std::string_view bytes);
// Strict: length a multiple of four, padding only at the end; none on any fault.
std::optional<std::string> base64Decode(std::string_view text);

std::string base64UrlEncode(std::string_view bytes, bool pad = false);
// Accepts the text with or without trailing "=" padding.
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace qv::platform

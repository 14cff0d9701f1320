/*
 * Turns bytes into base64 text and back for two alphabets that differ only in their last two
 * symbols. Both encoders share one loop that takes the alphabet and a padding flag; both decoders
 * strip at most two trailing "=" and hand the rest to one routine driven by a 256-entry reverse
 * table. Each decoder builds its table on its first call, as a function-local static, and only
 * reads it afterwards. Bad input yields nullopt.
 */
#include "platform/base64.h"

#include <array>
#include <cstdint>

namespace qv::platform {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through unsigned char keeps bytes from 0x80 up from sign-extending over their
  // neighbours in the group.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(alphabet[n >> 18]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = at(i) << 16;
    out.push_back(alphabet[n >> 18]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    uint32_t n = at(i) << 16 | at(i + 1) << 8;
    out.push_back(alphabet[n >> 18]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

std::array<int8_t, 256> table(const char* alphabet) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

// Decodes groups of 2 to 4 symbols with no padding inside `text`.
std::optional<std::string> decodeUnpadded(std::string_view text, const std::array<int8_t, 256>& t) {
  // One symbol left over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int8_t v = t[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits shift out at the top harmlessly, as at most 12 low bits are still pending.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits of the final symbol must be zero in canonical text.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64Encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::optional<std::string> base64Decode(std::string_view text) {
  static const auto t = table(kStandard);
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // A third "=" stays in the text and fails in the table, where it maps to -1.
  return decodeUnpadded(text.substr(0, text.size() - padding), t);
}

std::string base64UrlEncode(std::string_view bytes, bool pad) { return encode(bytes, kUrl, pad); }

std::optional<std::string> base64UrlDecode(std::string_view text) {
  static const auto t = table(kUrl);
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // "Zg" and "Zg==" both decode to "f", while "Zg=" is refused here.
  if (padding > 0 && text.size() % 4 != 0) return std::nullopt;
  return decodeUnpadded(text.substr(0, text.size() - padding), t);
}

}  // namespace qv::platform

#include "core/versions.h"

#include <algorithm>
#include <optional>

namespace qv::core {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The fixed date and time positions shared by versions and PostgreSQL
// timestamps; `sep` is the byte between date and time.
bool hasDateTime(std::string_view t, char sep) {
  static constexpr int kDigits[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  if (t.size() < 19) return false;
  for (int i : kDigits) {
    if (!isDigit(t[static_cast<size_t>(i)])) return false;
  }
  return t[4] == '-' && t[7] == '-' && t[10] == sep && t[13] == ':' && t[16] == ':';
}

// Steps `last` up so that it sorts after itself. The digits before the final
// byte are raised by one as a decimal number, carrying leftwards across any
// non-digit bytes, and the final byte becomes "Z". For the usual case (six
// digits before the final byte, not all nines) this adds one to those six
// digits. A carry past 999999 moves into the seconds instead of appending
// digits, because a longer fraction would sort lower ("Z" sorts above digits).
std::string stepVersion(std::string_view last) {
  std::string out(last.substr(0, last.size() - 1));
  for (size_t i = out.size(); i-- > 0;) {
    if (!isDigit(out[i])) continue;
    if (out[i] != '9') {
      ++out[i];
      out.push_back('Z');
      return out;
    }
    out[i] = '0';
  }
  // No digit could be raised (none, or all nines): a longer text with the
  // same beginning still sorts after it.
  std::string longer(last);
  longer.push_back('Z');
  return longer;
}

// Signed 64-bit hexadecimal reader: an optional sign, digits of either case,
// "_" allowed between digits; none on any other byte or on overflow.
std::optional<int64_t> readHex(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  // Accumulate the magnitude; the negative side holds one more value.
  uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (char c : s) {
    if (c == '_') continue;
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (v > (limit - static_cast<uint64_t>(d)) / 16) return std::nullopt;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

bool isWireVersion(std::string_view text) {
  if (text.size() < 20 || text.back() != 'Z' || !hasDateTime(text, 'T')) return false;
  if (text.size() == 20) return true;
  if (text[19] != '.' || text.size() < 22) return false;
  return std::all_of(text.begin() + 20, text.end() - 1, isDigit);
}

Result<std::string, Error> normalizeVersion(std::string_view text) {
  return guardAlloc([&]() -> std::string {
    const size_t n = text.size();
    if (n < 20 || text.back() != 'Z' || !hasDateTime(text, 'T')) return std::string(text);
    if (n == 20) return std::string(text.substr(0, 19)) + ".000000Z";
    if (text[19] != '.' || n < 22 || n > 30) return std::string(text);
    std::string_view fraction = text.substr(20, n - 21);
    for (char c : fraction) {
      if (!isDigit(c)) return std::string(text);
    }
    std::string out(text.substr(0, 20));
    out.append(fraction.substr(0, 6));
    out.append(6 - std::min<size_t>(fraction.size(), 6), '0');
    out.push_back('Z');
    return out;
  });
}

std::string_view maxVersion(std::string_view a, std::string_view b) { return compareVersions(b, a) > 0 ? b : a; }

Result<std::string, Error> nextVersion(std::string_view now, std::string_view last) {
  return guardAlloc([&] {
    std::string candidate(!now.empty() && now.back() == 'Z' ? now.substr(0, now.size() - 1) : now);
    candidate.append("000Z");
    if (last.size() < 7 || compareVersions(candidate, last) > 0) return candidate;
    return stepVersion(last);
  });
}

Result<std::string, Error> hlcVersion(std::string_view now, std::string_view last, std::string_view floor) {
  return nextVersion(now, maxVersion(last, floor));
}

Result<std::string, Error> pgTsToWire(std::string_view text) {
  return guardAlloc([&]() -> std::string {
    if (text.size() < 22 || !hasDateTime(text, ' ')) return std::string(text);
    size_t end = 19;
    if (text[19] == '.') {
      end = 20;
      while (end < text.size() && isDigit(text[end])) ++end;
      if (end == 20) return std::string(text);
    }
    std::string_view offset = text.substr(end);
    if (offset != "+00" && offset != "+00:00") return std::string(text);
    std::string out(text.substr(0, 10));
    out.push_back('T');
    out.append(text.substr(11, end - 11));
    out.push_back('Z');
    return out;
  });
}

int64_t lsnToNumber(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return 0;
  auto high = static_cast<uint64_t>(readHex(text.substr(0, slash)).value_or(0));
  auto low = static_cast<uint64_t>(readHex(text.substr(slash + 1)).value_or(0));
  return static_cast<int64_t>((high << 32) + low);
}

}  // namespace qv::core

// Stand-in for the frame's error-reply builder until it lands; removed then.
#pragma once
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qv::capi {

// {"error":"<text>"} as a result string (malloc), or NULL when out of memory.
inline char* errJson(std::string_view text) {
  char buf[160];
  constexpr std::string_view kHead = "{\"error\":\"";
  constexpr std::string_view kTail = "\"}";
  if (text.size() > sizeof(buf) - kHead.size() - kTail.size()) text = "error";
  size_t n = 0;
  std::memcpy(buf, kHead.data(), kHead.size());
  n += kHead.size();
  std::memcpy(buf + n, text.data(), text.size());
  n += text.size();
  std::memcpy(buf + n, kTail.data(), kTail.size());
  n += kTail.size();
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, buf, n);
  out[n] = '\0';
  return out;
}

// A fresh NUL-terminated copy from the C heap, or NULL.
inline char* dupeZ(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace qv::capi

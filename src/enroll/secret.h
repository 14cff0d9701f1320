// Wiping secret bytes (seeds, JWTs, credentials texts, identity file bytes)
// before their memory goes back to the heap. OPENSSL_cleanse is not optimised
// away the way a plain memset before free can be.
#pragma once
#include <openssl/crypto.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qv::enroll {

// Zeroes the whole allocation of s (including any bytes past its size, and
// the in-object buffer of a short string), then empties it.
inline void wipe(std::string& s) {
  s.resize(s.capacity());
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

inline void wipe(void* bytes, size_t n) { OPENSSL_cleanse(bytes, n); }

// A string that is wiped when it goes away. Growth past the reserved size
// would leave an unwiped copy behind, so callers reserve enough first.
class SecretString {
 public:
  SecretString() = default;
  ~SecretString() { wipe(text_); }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;

  std::string& text() { return text_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace qv::enroll

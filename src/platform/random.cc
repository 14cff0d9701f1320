/*
 * Fills a buffer from OpenSSL's RAND_bytes in steps of at most INT_MAX, because its length is an
 * int.
 */
#include "platform/random.h"

#include <openssl/rand.h>

#include <climits>

namespace qv::platform {

bool randomBytes(uint8_t* out, size_t n) {
  while (n > 0) {
    int step = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(out, step) != 1) return false;
    out += step;
    n -= static_cast<size_t>(step);
  }
  return true;
}

}  // namespace qv::platform

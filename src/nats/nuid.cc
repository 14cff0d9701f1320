/*
 * Produces 22-character identifiers by stepping a counter with a random increment behind a random
 * prefix, and builds inbox subjects from them. The free next() locks the one shared generator and
 * calls Nuid::next(), which draws a new prefix, increment and start once the counter reaches its
 * limit, as it does on the first draw. Nuid itself takes no lock.
 */
#include "nats/nuid.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/random.h"

namespace qv::nats::nuid {

namespace {

uint64_t readLittleEndian(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Fills from the right, so small values keep leading zeros: 37 in 4 digits gives "0011". Digits
// that do not fit are dropped, so callers keep value below 36^digits.
void writeBase36(uint64_t value, char* out, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = kDigits[value % 36];
    value /= 36;
  }
}

// Without random bytes identifiers could repeat across processes, which would
// cross replies between clients; no caller can recover from that.
void randomOrAbort(uint8_t* out, size_t n) {
  if (!platform::randomBytes(out, n)) {
    std::fputs("NUID: no random bytes available\n", stderr);
    std::abort();
  }
}

struct GlobalNuid {
  std::mutex mutex;
  Nuid nuid;
};
GlobalNuid global_nuid;

}  // namespace

void Nuid::randomizePrefix() {
  uint8_t raw[8];
  randomOrAbort(raw, sizeof raw);
  writeBase36(readLittleEndian(raw) % kMaxPrefix, prefix_.data(), 12);
}

void Nuid::resetSequence() {
  uint8_t raw[16];
  randomOrAbort(raw, sizeof raw);
  // Gives 33 to 333, so consecutive identifiers differ by an amount that changes with each reset.
  increment_ = 33 + readLittleEndian(raw) % 301;
  // Starting below kMaxSequence - increment_ keeps the addition that follows in next() under the
  // limit, so ten digits always suffice.
  sequence_ = readLittleEndian(raw + 8) % (kMaxSequence - increment_);
}

NuidBytes Nuid::next() {
  sequence_ += increment_;
  if (sequence_ >= kMaxSequence) {
    randomizePrefix();
    resetSequence();
    sequence_ += increment_;
  }
  NuidBytes out;
  std::memcpy(out.data(), prefix_.data(), prefix_.size());
  writeBase36(sequence_, out.data() + 12, 10);
  return out;
}

NuidBytes next() {
  std::lock_guard<std::mutex> lock(global_nuid.mutex);
  return global_nuid.nuid.next();
}

Result<std::string> nextString() {
  NuidBytes n = next();
  try {
    return std::string(n.data(), n.size());
  } catch (const std::bad_alloc&) {
    return unexpected(Error::OutOfMemory);
  }
}

}  // namespace qv::nats::nuid

namespace qv::nats::inbox {

bool validatePrefix(std::string_view prefix) {
  if (prefix.empty() || prefix.size() > 64 || prefix.back() == '.') return false;
  return prefix.find_first_of("\t\n\r *>") == std::string_view::npos;
}

Result<std::string> newInboxWithPrefix(std::string_view prefix) {
  nuid::NuidBytes n = nuid::next();
  try {
    std::string s;
    s.reserve(prefix.size() + 1 + n.size());
    s.append(prefix).append(1, '.').append(n.data(), n.size());
    return s;
  } catch (const std::bad_alloc&) {
    return unexpected(Error::OutOfMemory);
  }
}

}  // namespace qv::nats::inbox

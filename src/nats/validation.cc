#include "nats/validation.h"

#include <array>
#include <cstdint>

namespace qv::nats::validation {

namespace {

constexpr size_t kMaxNameSize = 255;

bool printable(unsigned char c) { return c >= 0x21 && c <= 0x7E; }
bool alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

template <class Pred>
Result<void> allBytes(std::string_view name, Pred ok, Error err) {
  if (name.empty() || name.size() > kMaxNameSize) return unexpected(err);
  for (unsigned char c : name) {
    if (!ok(c)) return unexpected(err);
  }
  return {};
}

}  // namespace

bool isTermChar(unsigned char c) { return printable(c) && c != '*' && c != '.' && c != '>'; }
bool isFilenameSafe(unsigned char c) { return isTermChar(c) && c != '/' && c != '\\'; }
bool isRestrictedTermChar(unsigned char c) { return alnum(c) || c == '-' || c == '_'; }
bool isLimitedTermChar(unsigned char c) { return isRestrictedTermChar(c) || c == '/' || c == '='; }

// One pass over the bytes with a class table: publishing checks every
// subject (an acknowledgement's reply is some 70 bytes), so the common bytes
// of a token go through a loop of one table look-up each.
Result<void> validateSubject(std::string_view subject) {
  enum : uint8_t { kBad, kTerm, kDot, kStar, kFull };
  static constexpr auto kClass = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0x21; c <= 0x7E; ++c) t[c] = kTerm;
    t['.'] = kDot;
    t['*'] = kStar;
    t['>'] = kFull;
    return t;
  }();
  const auto bad = unexpected(Error::InvalidSubject);
  if (subject.empty() || subject.size() > kMaxNameSize) return bad;
  const auto* p = reinterpret_cast<const unsigned char*>(subject.data());
  const auto* end = p + subject.size();
  while (true) {
    // One token, then its end: the subject's end or a dot with a token after it.
    const auto* start = p;
    while (p != end && kClass[*p] == kTerm) ++p;
    if (p == start) {
      // No empty token; a wildcard is a token of its own, and ">" only the last.
      if (p == end) return bad;
      uint8_t wildcard = kClass[*p++];
      if (wildcard != kStar && wildcard != kFull) return bad;
      if (p == end) return {};
      if (kClass[*p] != kDot || wildcard == kFull) return bad;
    } else {
      if (p == end) return {};
      if (kClass[*p] != kDot) return bad;
    }
    ++p;
  }
}

Result<void> validateQueueName(std::string_view name) { return allBytes(name, isTermChar, Error::InvalidQueueName); }
Result<void> validateStreamName(std::string_view name) {
  return allBytes(name, isFilenameSafe, Error::InvalidStreamName);
}
Result<void> validateConsumerName(std::string_view name) {
  return allBytes(name, isFilenameSafe, Error::InvalidConsumerName);
}
Result<void> validateKVBucketName(std::string_view name) {
  return allBytes(name, isRestrictedTermChar, Error::InvalidKVBucketName);
}
Result<void> validateOSBucketName(std::string_view name) {
  return allBytes(name, isRestrictedTermChar, Error::InvalidOSBucketName);
}
Result<void> validateOSObjectName(std::string_view name) {
  if (name.empty()) return unexpected(Error::InvalidOSObjectName);
  return {};
}

Result<void> validateKVKeyName(std::string_view key) {
  const auto err = unexpected(Error::InvalidKVKeyName);
  if (key.empty() || key.size() > kMaxNameSize) return err;
  if (key.front() == '.' || key.back() == '.') return err;
  if (key.size() >= 3 && key.substr(0, 3) == "_kv") return err;
  char prev = '.';
  for (unsigned char c : key) {
    if (c == '.') {
      if (prev == '.') return err;  // empty token
    } else if (!isLimitedTermChar(c)) {
      return err;
    }
    prev = static_cast<char>(c);
  }
  return {};
}

}  // namespace qv::nats::validation

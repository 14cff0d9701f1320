// NUIDs: 22-character unique identifiers (12 random prefix characters and a
// 10-digit sequence in base 36) from one process-wide generator behind a
// mutex; and inbox subjects built from them. Safe for concurrent use.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "nats/errors.h"

namespace qv::nats::nuid {

constexpr size_t kNuidSize = 22;
constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr uint64_t kMaxSequence = 3656158440062976ULL;   // 36^10
constexpr uint64_t kMaxPrefix = 4738381338321616896ULL;  // 36^12

using NuidBytes = std::array<char, kNuidSize>;

// One generator's state; the process-wide one is reached through next().
class Nuid {
 public:
  // Starts so that the first draw renews prefix and sequence.
  Nuid() { prefix_.fill('0'); }
  NuidBytes next();

  // For tests: a state from which the next draw is sequence + increment.
  void setStateForTest(uint64_t sequence, uint64_t increment) {
    sequence_ = sequence;
    increment_ = increment;
  }
  uint64_t increment() const { return increment_; }

 private:
  void randomizePrefix();
  void resetSequence();
  uint64_t sequence_ = kMaxSequence;
  uint64_t increment_ = 1;
  std::array<char, 12> prefix_;
};

// The next NUID of the process-wide generator.
NuidBytes next();
Result<std::string> nextString();

}  // namespace qv::nats::nuid

namespace qv::nats::inbox {

// 1 to 64 bytes, no final ".", none of tab, LF, CR, space, "*", ">".
bool validatePrefix(std::string_view prefix);
// prefix + "." + a fresh NUID.
Result<std::string> newInboxWithPrefix(std::string_view prefix);

}  // namespace qv::nats::inbox

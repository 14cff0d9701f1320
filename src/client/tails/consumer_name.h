// The name of a CDC consumer: "qvx", 12 lowercase hex digits of 6 random
// bytes (high nibble first), "x", then a process-wide number in decimal.
// Every consumer gets a new name, so the client never resumes one that the
// server kept. Pure, except nextConsumerNumber (atomic, any thread).
#pragma once
#include <cstdint>
#include <string>

namespace qv::client {

inline constexpr size_t kConsumerNameMax = 26;

std::string consumerName(const uint8_t (&random)[6], uint32_t number);

// The number of the next consumer this process opens; wraps to 0 after
// 4294967295.
uint32_t nextConsumerNumber();

}  // namespace qv::client

// Rules for subjects and names, checked before anything is sent. Each check is
// a pure test of the bytes: nothing is trimmed or normalised, and names are
// compared byte for byte. Safe on any thread.
#pragma once
#include <string_view>

#include "nats/errors.h"

namespace qv::nats::validation {

bool isTermChar(unsigned char c);
bool isFilenameSafe(unsigned char c);
bool isRestrictedTermChar(unsigned char c);
bool isLimitedTermChar(unsigned char c);

Result<void> validateSubject(std::string_view subject);    // InvalidSubject
Result<void> validateQueueName(std::string_view name);     // InvalidQueueName
Result<void> validateStreamName(std::string_view name);    // InvalidStreamName
Result<void> validateConsumerName(std::string_view name);  // InvalidConsumerName
Result<void> validateKVBucketName(std::string_view name);  // InvalidKVBucketName
Result<void> validateOSBucketName(std::string_view name);  // InvalidOSBucketName
Result<void> validateOSObjectName(std::string_view name);  // InvalidOSObjectName
Result<void> validateKVKeyName(std::string_view key);      // InvalidKVKeyName

}  // namespace qv::nats::validation

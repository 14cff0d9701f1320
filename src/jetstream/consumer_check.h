// The check of a found consumer against the configuration a subscriber asks
// for. Pure: reads only, sends nothing.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "jetstream/consumer.h"

namespace qv::jetstream {

// True when `b` is set and holds the same bytes as `a`.
bool optStrEql(std::string_view a, const std::optional<std::string>& b);

// Passes, or gives ConsumerConfigMismatch (with `mismatch_line` set to the
// line "existing consumer has <key> <existing>, but <requested> was
// requested", which the caller logs at error level),
// PullSubscribeToPushConsumer, PushSubscribeToPullConsumer or
// ConsumerAlreadyBound. The first failing step decides.
Result<void, Error> checkExistingConsumer(const ConsumerInfo& existing, const ConsumerConfig& requested, bool is_pull,
                                          const std::optional<std::string>& filter_subject, std::string* mismatch_line);

// The same, writing the mismatch line to the log (scope nats, error).
Result<void, Error> checkExistingConsumerLogged(const ConsumerInfo& existing, const ConsumerConfig& requested,
                                                bool is_pull, const std::optional<std::string>& filter_subject);

}  // namespace qv::jetstream

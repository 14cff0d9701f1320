// Publishing with acknowledgement: the options, the expectation headers they
// add, and the acknowledgement record. Pure; the publish itself is
// JetStream::publish (jetstream.h).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jetstream/api.h"

namespace qv::jetstream {

struct PublishOptions {
  std::optional<std::string> msg_id;
  std::optional<std::string> expected_stream;
  std::optional<uint64_t> expected_last_seq;
  std::optional<uint64_t> expected_last_subject_seq;
  std::optional<std::string> expected_last_subject_seq_subject;
  std::optional<std::string> expected_last_msg_id;
  std::optional<int64_t> msg_ttl;    // nanoseconds
  int64_t retry_wait = 250'000'000;  // nanoseconds; must be positive
  uint32_t retry_attempts = 2;
  // When set, made true once an attempt may have reached a stream: it was
  // handed to the connection and not answered "no responders". A failed
  // publish that leaves it false stored nothing: every attempt was refused
  // before it went out, or found no stream.
  bool* may_be_stored = nullptr;
};

struct PubAck {
  std::string stream;
  uint64_t seq = 0;
  bool duplicate = false;
  std::optional<std::string> domain;
};

// The headers the options add, in the order they are set.
std::vector<std::pair<std::string, std::string>> publishHeaders(const PublishOptions& options);

Result<PubAck, DecodeError> decodePubAck(const json::Value& v);

}  // namespace qv::jetstream

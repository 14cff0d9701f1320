// Stream records of the JetStream API: configuration, state and info, the
// name lookup and purge records, their request bodies and answer readers.
//
// Pure; the requests themselves are JetStream's (jetstream.h).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jetstream/api.h"

namespace qv::jetstream {

enum class RetentionPolicy : uint8_t { limits, interest, workqueue };
enum class StorageType : uint8_t { file, memory };
enum class StoreCompression : uint8_t { none, s2 };
enum class DiscardPolicy : uint8_t { old, new_ };

struct StreamConfig {
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> subjects;
  RetentionPolicy retention = RetentionPolicy::limits;
  int64_t max_consumers = -1;
  int64_t max_msgs = -1;
  int64_t max_msgs_per_subject = -1;
  int64_t max_bytes = -1;
  uint64_t max_age = 0;  // nanoseconds
  int32_t max_msg_size = -1;
  StorageType storage = StorageType::file;
  StoreCompression compression = StoreCompression::none;
  uint8_t num_replicas = 1;
  bool no_ack = false;
  DiscardPolicy discard = DiscardPolicy::old;
  std::optional<bool> discard_new_per_subject;
  uint64_t duplicate_window = 0;  // nanoseconds
  std::optional<bool> allow_direct;
  std::optional<bool> allow_rollup_hdrs;
  std::optional<bool> deny_delete;
  std::optional<uint64_t> subject_delete_marker_ttl;  // nanoseconds
};

struct StreamState {
  uint64_t messages = 0;
  uint64_t bytes = 0;
  uint64_t first_seq = 0;
  std::string first_ts;
  uint64_t last_seq = 0;
  std::string last_ts;
  uint32_t consumer_count = 0;
};

struct StreamInfo {
  StreamConfig config;
  StreamState state;
  std::string created;
  std::optional<std::string> cluster_leader;  // the replica whose state this is, in a cluster
};

struct StreamNamesResponse {
  uint64_t total = 0;
  uint64_t offset = 0;
  uint64_t limit = 0;
  std::optional<std::vector<std::string>> streams;
};

struct StreamPurgeRequest {
  std::optional<std::string> filter;
  std::optional<uint64_t> seq;
  std::optional<uint64_t> keep;
};

struct StreamPurgeResponse {
  uint64_t purged = 0;
  bool success = false;
};

// Creation body: every field in declared order, optional ones as null when none.
std::string streamCreateBody(const StreamConfig& config);
// {"subject":<subject>}
std::string streamNamesBody(std::string_view subject);
// All three keys, each null when none.
std::string streamPurgeBody(const StreamPurgeRequest& request);

Result<StreamInfo, DecodeError> decodeStreamInfo(const json::Value& v);
Result<StreamNamesResponse, DecodeError> decodeStreamNames(const json::Value& v);
Result<StreamPurgeResponse, DecodeError> decodeStreamPurge(const json::Value& v);

// The single matching stream of a name lookup, or NoStreamMatches /
// MultipleStreamMatches.
Result<std::string, Error> singleStreamMatch(const StreamNamesResponse& names);

}  // namespace qv::jetstream

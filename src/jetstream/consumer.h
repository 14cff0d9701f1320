// Consumer records: the configuration sent on create, the info the server
// answers with, the create and info request subjects and bodies, and
// buildConsumerConfig. Pure; the requests are JetStream's (jetstream.h).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jetstream/api.h"

namespace qv::jetstream {

enum class DeliverPolicy : uint8_t { all, last, new_, by_start_sequence, by_start_time, last_per_subject };
enum class AckPolicy : uint8_t { none, all, explicit_ };
enum class ReplayPolicy : uint8_t { instant, original };

const char* deliverPolicyName(DeliverPolicy p);
const char* ackPolicyName(AckPolicy p);
const char* replayPolicyName(ReplayPolicy p);

// Every field optional; written in this order, unset fields left out.
// Durations are nanoseconds.
struct ConsumerConfig {
  std::optional<std::string> name;
  std::optional<std::string> durable_name;
  std::optional<std::string> description;
  std::optional<DeliverPolicy> deliver_policy;
  std::optional<uint64_t> opt_start_seq;
  std::optional<std::string> opt_start_time;
  std::optional<std::string> deliver_subject;
  std::optional<AckPolicy> ack_policy;
  std::optional<uint64_t> ack_wait;
  std::optional<int64_t> max_deliver;
  std::optional<std::string> filter_subject;
  std::optional<std::vector<std::string>> filter_subjects;
  std::optional<ReplayPolicy> replay_policy;
  std::optional<uint64_t> rate_limit_bps;
  std::optional<int64_t> max_ack_pending;
  std::optional<uint64_t> idle_heartbeat;
  std::optional<int64_t> max_waiting;
  std::optional<bool> headers_only;
  std::optional<int64_t> max_batch;
  std::optional<uint64_t> max_expires;
  std::optional<uint8_t> num_replicas;
  std::optional<std::string> deliver_group;
  std::optional<bool> flow_control;
  std::optional<uint64_t> inactive_threshold;
};

struct ConsumerSequences {
  uint64_t consumer_seq = 0;
  uint64_t stream_seq = 0;
};

struct ConsumerInfo {
  std::string name;
  std::string stream_name;
  ConsumerConfig config;
  ConsumerSequences delivered;
  ConsumerSequences ack_floor;
  uint64_t num_ack_pending = 0;
  uint64_t num_redelivered = 0;
  uint64_t num_waiting = 0;
  uint64_t num_pending = 0;
  std::string created;
  std::optional<bool> push_bound;
  std::optional<std::string> cluster_leader;  // the replica whose counts these are, in a cluster
};

json::Value consumerConfigJson(const ConsumerConfig& config);

// "CONSUMER.CREATE.<stream>[.<name>[.<filter_subject>]]", the name being
// `name`, else `durable_name`.
std::string consumerCreateApiName(std::string_view stream, const ConsumerConfig& config);
// {"stream_name":...,"config":{...}}
std::string consumerCreateBody(std::string_view stream, const ConsumerConfig& config);
// "CONSUMER.INFO.<stream>.<consumer>"
std::string consumerInfoApiName(std::string_view stream, std::string_view consumer);

Result<ConsumerInfo, DecodeError> decodeConsumerInfo(const json::Value& v);

// Turns a caller's partial configuration into a pull or push consumer's:
// explicit acknowledgement unless set; pull: no deliver subject, 512
// waiting pulls unless set; push: no max_waiting, max_batch, max_expires.
ConsumerConfig buildConsumerConfig(const std::optional<ConsumerConfig>& base, bool is_pull);

}  // namespace qv::jetstream

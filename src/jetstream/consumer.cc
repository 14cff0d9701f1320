// Consumer configuration JSON, create and info requests, the info reader.
#include "jetstream/consumer.h"

namespace qv::jetstream {
namespace {

// Turns a ConsumerConfig into create requests and turns info answers back into ConsumerInfo. The
// three tables serve both directions: the writer indexes them by enumerator value, and the reader
// matches server text against them. A string must therefore sit at the position of its enumerator,
// so by_start_sequence, value 3, is kDeliver[3]. A create request takes its subject and its body
// from the same config, and decodeConsumerInfo reads the answer through nested Fields readers
// whose errors are passed up to the outermost one. buildConsumerConfig prepares the config
// beforehand.
constexpr const char* kDeliver[] = {"all", "last", "new", "by_start_sequence", "by_start_time", "last_per_subject"};
constexpr const char* kAck[] = {"none", "all", "explicit"};
constexpr const char* kReplay[] = {"instant", "original"};

// Appends a member only when its optional is set, so the server sees no key for an unset field.
// Members appear in call order. o_ is open to the caller for values that no helper covers, such as
// the filter list.
class ObjectWriter {
 public:
  void text(const char* key, const std::optional<std::string>& v) {
    if (v) o_.append(key, *v);
  }
  void u64(const char* key, const std::optional<uint64_t>& v) {
    // Goes through u64Json because the plain integer path is signed: a value above
    // 9223372036854775807 would turn negative there.
    if (v) o_.append(key, u64Json(*v));
  }
  void i64(const char* key, const std::optional<int64_t>& v) {
    if (v) o_.append(key, static_cast<long long>(*v));
  }
  void boolean(const char* key, const std::optional<bool>& v) {
    if (v) o_.append(key, *v);
  }
  template <class E, size_t N>
  void enumeration(const char* key, const std::optional<E>& v, const char* const (&names)[N]) {
    // There is no range check: an enumerator added without its string would index past the table.
    if (v) o_.append(key, names[static_cast<size_t>(*v)]);
  }
  // Moves the members out, so it is the last call on a writer.
  json::Object take() { return std::move(o_); }
  json::Object o_;
};

}  // namespace

const char* deliverPolicyName(DeliverPolicy p) { return kDeliver[static_cast<size_t>(p)]; }
const char* ackPolicyName(AckPolicy p) { return kAck[static_cast<size_t>(p)]; }
const char* replayPolicyName(ReplayPolicy p) { return kReplay[static_cast<size_t>(p)]; }

json::Value consumerConfigJson(const ConsumerConfig& c) {
  ObjectWriter w;
  w.text("name", c.name);
  w.text("durable_name", c.durable_name);
  w.text("description", c.description);
  w.enumeration("deliver_policy", c.deliver_policy, kDeliver);
  w.u64("opt_start_seq", c.opt_start_seq);
  w.text("opt_start_time", c.opt_start_time);
  w.text("deliver_subject", c.deliver_subject);
  w.enumeration("ack_policy", c.ack_policy, kAck);
  w.u64("ack_wait", c.ack_wait);
  w.i64("max_deliver", c.max_deliver);
  w.text("filter_subject", c.filter_subject);
  // A set but empty list is still written, as [], unlike an unset one.
  if (c.filter_subjects) {
    json::Array list;
    for (const auto& s : *c.filter_subjects) list.emplace_back(s);
    w.o_.append("filter_subjects", std::move(list));
  }
  w.enumeration("replay_policy", c.replay_policy, kReplay);
  w.u64("rate_limit_bps", c.rate_limit_bps);
  w.i64("max_ack_pending", c.max_ack_pending);
  w.u64("idle_heartbeat", c.idle_heartbeat);
  w.i64("max_waiting", c.max_waiting);
  w.boolean("headers_only", c.headers_only);
  w.i64("max_batch", c.max_batch);
  w.u64("max_expires", c.max_expires);
  // uint8_t is a character type in C++, so the count is widened to int to go in as a number.
  if (c.num_replicas) w.o_.append("num_replicas", static_cast<int>(*c.num_replicas));
  w.text("deliver_group", c.deliver_group);
  w.boolean("flow_control", c.flow_control);
  w.u64("inactive_threshold", c.inactive_threshold);
  return json::Value(w.take());
}

std::string consumerCreateApiName(std::string_view stream, const ConsumerConfig& c) {
  std::string api = "CONSUMER.CREATE.";
  api.append(stream);
  // Both operands are const lvalues of one type, so the reference binds to the chosen field
  // without a copy.
  const std::optional<std::string>& name = c.name ? c.name : c.durable_name;
  // Without a name the filter stays out of the subject too and travels in the body alone. With
  // stream ORDERS, durable name worker and filter orders.new the result is
  // CONSUMER.CREATE.ORDERS.worker.orders.new.
  if (name) {
    api += '.';
    api += *name;
    // Only the single filter goes into the subject, verbatim.
    if (c.filter_subject) {
      api += '.';
      api += *c.filter_subject;
    }
  }
  return api;
}

std::string consumerCreateBody(std::string_view stream, const ConsumerConfig& c) {
  json::Object o;
  o.append("stream_name", stream);
  o.append("config", consumerConfigJson(c));
  return json::toString(json::Value(std::move(o)));
}

std::string consumerInfoApiName(std::string_view stream, std::string_view consumer) {
  std::string api = "CONSUMER.INFO.";
  api.append(stream);
  api += '.';
  api.append(consumer);
  return api;
}

namespace {

// Reads into a local and copies it out only while the reader is still ok, so a bad tag, or an
// earlier failure, leaves the optional unset instead of holding the first enumerator. An absent or
// null member is no error.
template <class E, size_t N>
void optEnum(Fields& f, std::string_view key, std::optional<E>& out, const char* const (&names)[N]) {
  const json::Value* v = f.member(key);
  if (!v || v->isNull()) return;
  E e{};
  f.readEnum(*v, e, names);
  if (f.ok()) out = e;
}

// Mirrors consumerConfigJson key for key. A new setting has to be added in both, or it would be
// sent but not seen when an existing consumer is compared.
void readConfig(Fields& f, ConsumerConfig& c) {
  f.opt("name", c.name);
  f.opt("durable_name", c.durable_name);
  f.opt("description", c.description);
  optEnum(f, "deliver_policy", c.deliver_policy, kDeliver);
  f.opt("opt_start_seq", c.opt_start_seq);
  f.opt("opt_start_time", c.opt_start_time);
  f.opt("deliver_subject", c.deliver_subject);
  optEnum(f, "ack_policy", c.ack_policy, kAck);
  f.opt("ack_wait", c.ack_wait);
  f.opt("max_deliver", c.max_deliver);
  f.opt("filter_subject", c.filter_subject);
  f.opt("filter_subjects", c.filter_subjects);
  optEnum(f, "replay_policy", c.replay_policy, kReplay);
  f.opt("rate_limit_bps", c.rate_limit_bps);
  f.opt("max_ack_pending", c.max_ack_pending);
  f.opt("idle_heartbeat", c.idle_heartbeat);
  f.opt("max_waiting", c.max_waiting);
  f.opt("headers_only", c.headers_only);
  f.opt("max_batch", c.max_batch);
  f.opt("max_expires", c.max_expires);
  f.opt("num_replicas", c.num_replicas);
  f.opt("deliver_group", c.deliver_group);
  f.opt("flow_control", c.flow_control);
  f.opt("inactive_threshold", c.inactive_threshold);
}

void readSequences(Fields& f, std::string_view key, ConsumerSequences& out) {
  // The object is required: an absent or null one fails the outer reader with MissingField.
  if (const json::Value* v = f.object(key, true)) {
    Fields sf(*v);
    sf.req("consumer_seq", out.consumer_seq);
    sf.req("stream_seq", out.stream_seq);
    // sf keeps its own error state, so without this copy a bad counter would go unnoticed by the
    // caller.
    if (!sf.ok()) f.fail(sf.error());
  }
}

}  // namespace

Result<ConsumerInfo, DecodeError> decodeConsumerInfo(const json::Value& v) {
  ConsumerInfo info;
  Fields f(v);
  f.req("name", info.name);
  f.req("stream_name", info.stream_name);
  if (const json::Value* config = f.object("config", true)) {
    Fields cf(*config);
    readConfig(cf, info.config);
    if (!cf.ok()) f.fail(cf.error());
  }
  readSequences(f, "delivered", info.delivered);
  readSequences(f, "ack_floor", info.ack_floor);
  f.req("num_ack_pending", info.num_ack_pending);
  f.req("num_redelivered", info.num_redelivered);
  f.req("num_waiting", info.num_waiting);
  f.req("num_pending", info.num_pending);
  f.req("created", info.created);
  // Optional, and left unset when the server omits it; checkExistingConsumer then takes the
  // consumer as not bound.
  f.opt("push_bound", info.push_bound);
  readClusterLeader(f, info.cluster_leader);
  // The one exit for failures: the reads above run without individual checks, and a partly filled
  // info is dropped here.
  if (!f.ok()) return unexpected(f.error());
  return info;
}

ConsumerConfig buildConsumerConfig(const std::optional<ConsumerConfig>& base, bool is_pull) {
  // Works on a copy, so the defaults filled in below do not show in the caller's configuration.
  ConsumerConfig c = base.value_or(ConsumerConfig{});
  if (!c.ack_policy) c.ack_policy = AckPolicy::explicit_;
  if (is_pull) {
    // A deliver subject is what marks a push consumer, so one left over in the base would create
    // the wrong kind.
    c.deliver_subject.reset();
    if (!c.max_waiting) c.max_waiting = 512;
  } else {
    // These limits concern pull requests; they are cleared even when the caller set them.
    c.max_waiting.reset();
    c.max_batch.reset();
    c.max_expires.reset();
  }
  return c;
}

}  // namespace qv::jetstream

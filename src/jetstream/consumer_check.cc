// Field-by-field check of an existing consumer and its mismatch lines.
#include "jetstream/consumer_check.h"

#include "jetstream/js_log.h"

namespace qv::jetstream {

// Decides whether a consumer found on the server can serve a subscriber's request.
// checkExistingConsumer first compares the filter, then the kind (pull or push), then the settings
// one by one, and returns at the first failure. Settings the subscriber left unset are not
// compared. Check builds the mismatch line, with the render overloads turning values into text,
// and checkExistingConsumerLogged sends that line to the log.
bool optStrEql(std::string_view a, const std::optional<std::string>& b) { return b && *b == a; }

namespace {

// Being no template, this overload wins over the generic optional one below for strings, which
// have no render of their own.
std::string render(const std::optional<std::string>& v) { return v ? *v : "null"; }
std::string render(uint64_t v) { return std::to_string(v); }
std::string render(int64_t v) { return std::to_string(v); }
std::string render(uint8_t v) { return std::to_string(static_cast<unsigned>(v)); }
std::string render(bool v) { return v ? "true" : "false"; }
// Policies are shown with a leading dot, so DeliverPolicy::new_ reads as .new in the line.
std::string render(DeliverPolicy p) { return std::string(".") + deliverPolicyName(p); }
std::string render(AckPolicy p) { return std::string(".") + ackPolicyName(p); }
std::string render(ReplayPolicy p) { return std::string(".") + replayPolicyName(p); }
// Has to stay below the overloads for plain numbers and bool: argument-dependent lookup finds
// nothing for built-in types, so only those declared earlier are seen from here.
template <class T>
std::string render(const std::optional<T>& v) {
  return v ? render(*v) : std::string("null");
}

// Holds the caller's line pointer, which may be null when only the error code is wanted.
class Check {
 public:
  explicit Check(std::string* line) : line_(line) {}

  // For ack_wait the line might read: existing consumer has ack_wait 30000000000, but 60000000000
  // was requested.
  Result<void, Error> mismatch(std::string_view key, const std::string& existing, const std::string& requested) {
    if (line_) {
      *line_ = "existing consumer has ";
      line_->append(key);
      *line_ += " " + existing + ", but " + requested + " was requested";
    }
    return unexpected(Error::ConsumerConfigMismatch);
  }

  // A requested field that is set must be set and equal in the existing one.
  template <class T>
  bool same(std::string_view key, const std::optional<T>& existing, const std::optional<T>& requested,
            Result<void, Error>& out) {
    // An unset request accepts whatever the consumer has. A set one also fails against an unset
    // existing field, which is rendered as null. `out` is written only when the answer is false.
    if (!requested) return true;
    if (existing && *existing == *requested) return true;
    out = mismatch(key, render(existing), render(requested));
    return false;
  }

 private:
  std::string* line_;
};

}  // namespace

Result<void, Error> checkExistingConsumer(const ConsumerInfo& existing, const ConsumerConfig& requested, bool is_pull,
                                          const std::optional<std::string>& filter_subject,
                                          std::string* mismatch_line) {
  const ConsumerConfig& e = existing.config;
  Check check(mismatch_line);
  // Compared only when both sides name a filter.
  if (filter_subject && e.filter_subject && *filter_subject != *e.filter_subject) {
    return check.mismatch("filter_subject", *e.filter_subject, *filter_subject);
  }
  if (is_pull) {
    // The deliver subject alone tells the kinds apart. This is settled before the settings, so
    // asking for the wrong kind gives its own error and no mismatch line.
    if (e.deliver_subject) return unexpected(Error::PullSubscribeToPushConsumer);
  } else {
    if (!e.deliver_subject) return unexpected(Error::PushSubscribeToPullConsumer);
    // A consumer with a deliver group is refused before the bound check, so a bound one in group
    // workers reports deliver_group workers against null, not ConsumerAlreadyBound.
    if (e.deliver_group) return check.mismatch("deliver_group", *e.deliver_group, "null");
    if (existing.push_bound.value_or(false)) return unexpected(Error::ConsumerAlreadyBound);
  }
  // Starts as success; same() fills it in just before the return that hands it on.
  Result<void, Error> out;
  if (requested.description && !optStrEql(*requested.description, e.description)) {
    return check.mismatch("description", render(e.description), *requested.description);
  }
  if (!check.same("deliver_policy", e.deliver_policy, requested.deliver_policy, out)) return out;
  if (!check.same("opt_start_seq", e.opt_start_seq, requested.opt_start_seq, out)) return out;
  if (requested.opt_start_time && !optStrEql(*requested.opt_start_time, e.opt_start_time)) {
    return check.mismatch("opt_start_time", render(e.opt_start_time), *requested.opt_start_time);
  }
  if (!check.same("ack_policy", e.ack_policy, requested.ack_policy, out)) return out;
  if (!check.same("ack_wait", e.ack_wait, requested.ack_wait, out)) return out;
  if (!check.same("max_deliver", e.max_deliver, requested.max_deliver, out)) return out;
  if (!check.same("replay_policy", e.replay_policy, requested.replay_policy, out)) return out;
  if (!check.same("rate_limit_bps", e.rate_limit_bps, requested.rate_limit_bps, out)) return out;
  if (!check.same("max_ack_pending", e.max_ack_pending, requested.max_ack_pending, out)) return out;
  if (!check.same("idle_heartbeat", e.idle_heartbeat, requested.idle_heartbeat, out)) return out;
  if (!check.same("max_waiting", e.max_waiting, requested.max_waiting, out)) return out;
  if (!check.same("num_replicas", e.num_replicas, requested.num_replicas, out)) return out;
  // Only a request for true is compared. A request for false accepts a consumer with flow control
  // on, which same() would refuse.
  if (requested.flow_control.value_or(false) && !e.flow_control.value_or(false)) {
    return check.mismatch("flow_control", render(e.flow_control), "true");
  }
  return {};
}

Result<void, Error> checkExistingConsumerLogged(const ConsumerInfo& existing, const ConsumerConfig& requested,
                                                bool is_pull, const std::optional<std::string>& filter_subject) {
  std::string line;
  auto r = checkExistingConsumer(existing, requested, is_pull, filter_subject, &line);
  // The line stays empty for the kind and already-bound errors, so those are returned without a
  // log entry.
  if (!r && !line.empty()) logging::error(line);
  return r;
}

}  // namespace qv::jetstream

// Stream request bodies and answer readers.
#include "jetstream/stream.h"

namespace qv::jetstream {
namespace {

// Builds the JSON bodies of stream requests and reads the JSON answers into structs. Both
// directions share the name tables below, so an enum is written and read with the same words. The
// decoders gather failures in a Fields reader and test it once at the end, so a partly filled
// struct is never returned. singleStreamMatch then reduces a decoded list of names to one stream
// or an error.
constexpr const char* kRetention[] = {"limits", "interest", "workqueue"};
// Each table is indexed by the enumerator's numeric value when writing, so its order must follow
// the enum's declaration. Reordering either side would send a wrong but valid word, and a new
// enumerator without an entry would read past the end.
constexpr const char* kStorage[] = {"file", "memory"};
constexpr const char* kCompression[] = {"none", "s2"};
constexpr const char* kDiscard[] = {"old", "new"};

// An unset optional becomes an explicit null, so its key still appears in the body. The branch is
// chosen at compile time: uint64_t values go through u64Json as the other unsigned 64-bit fields
// do, other types straight into a json::Value.
template <class T>
json::Value orNull(const std::optional<T>& v) {
  if (!v) return json::Value(nullptr);
  if constexpr (std::is_same_v<T, uint64_t>) {
    return u64Json(*v);
  } else {
    return json::Value(*v);
  }
}

}  // namespace

// The keys here are the same ones readConfig reads back; a field added to one side needs adding to
// the other.
std::string streamCreateBody(const StreamConfig& c) {
  json::Object o;
  o.append("name", c.name);
  o.append("description", orNull(c.description));
  json::Array subjects;
  for (const auto& s : c.subjects) subjects.emplace_back(s);
  o.append("subjects", std::move(subjects));
  // A retention whose numeric value is 2 is written as "workqueue".
  o.append("retention", kRetention[static_cast<int>(c.retention)]);
  o.append("max_consumers", static_cast<long long>(c.max_consumers));
  o.append("max_msgs", static_cast<long long>(c.max_msgs));
  o.append("max_msgs_per_subject", static_cast<long long>(c.max_msgs_per_subject));
  o.append("max_bytes", static_cast<long long>(c.max_bytes));
  o.append("max_age", u64Json(c.max_age));
  o.append("max_msg_size", static_cast<long long>(c.max_msg_size));
  o.append("storage", kStorage[static_cast<int>(c.storage)]);
  o.append("compression", kCompression[static_cast<int>(c.compression)]);
  o.append("num_replicas", static_cast<int>(c.num_replicas));
  o.append("no_ack", c.no_ack);
  o.append("discard", kDiscard[static_cast<int>(c.discard)]);
  o.append("discard_new_per_subject", orNull(c.discard_new_per_subject));
  o.append("duplicate_window", u64Json(c.duplicate_window));
  o.append("allow_direct", orNull(c.allow_direct));
  o.append("allow_rollup_hdrs", orNull(c.allow_rollup_hdrs));
  o.append("deny_delete", orNull(c.deny_delete));
  o.append("subject_delete_marker_ttl", orNull(c.subject_delete_marker_ttl));
  return json::toString(json::Value(std::move(o)));
}

std::string streamNamesBody(std::string_view subject) {
  json::Object o;
  o.append("subject", subject);
  return json::toString(json::Value(std::move(o)));
}

// Unset fields are sent as null, so a request with nothing set still carries all three keys.
std::string streamPurgeBody(const StreamPurgeRequest& r) {
  json::Object o;
  o.append("filter", orNull(r.filter));
  o.append("seq", orNull(r.seq));
  o.append("keep", orNull(r.keep));
  return json::toString(json::Value(std::move(o)));
}

namespace {

void readConfig(Fields& f, StreamConfig& c) {
  f.req("name", c.name);
  f.opt("description", c.description);
  f.req("subjects", c.subjects);
  // An absent enum member is skipped, which leaves the value StreamConfig was built with.
  if (const json::Value* v = f.member("retention")) f.readEnum(*v, c.retention, kRetention);
  f.def("max_consumers", c.max_consumers);
  f.def("max_msgs", c.max_msgs);
  f.def("max_msgs_per_subject", c.max_msgs_per_subject);
  f.def("max_bytes", c.max_bytes);
  f.def("max_age", c.max_age);
  f.def("max_msg_size", c.max_msg_size);
  if (const json::Value* v = f.member("storage")) f.readEnum(*v, c.storage, kStorage);
  if (const json::Value* v = f.member("compression")) f.readEnum(*v, c.compression, kCompression);
  f.def("num_replicas", c.num_replicas);
  f.def("no_ack", c.no_ack);
  if (const json::Value* v = f.member("discard")) f.readEnum(*v, c.discard, kDiscard);
  f.opt("discard_new_per_subject", c.discard_new_per_subject);
  f.def("duplicate_window", c.duplicate_window);
  f.opt("allow_direct", c.allow_direct);
  f.opt("allow_rollup_hdrs", c.allow_rollup_hdrs);
  f.opt("deny_delete", c.deny_delete);
  f.opt("subject_delete_marker_ttl", c.subject_delete_marker_ttl);
}

}  // namespace

Result<StreamInfo, DecodeError> decodeStreamInfo(const json::Value& v) {
  StreamInfo info;
  Fields f(v);
  if (const json::Value* config = f.object("config", true)) {
    Fields cf(*config);
    readConfig(cf, info.config);
    // The nested reader keeps its own error state. Without handing it to f, a bad config would go
    // unnoticed by the final check, which looks at f alone.
    if (!cf.ok()) f.fail(cf.error());
  }
  if (const json::Value* state = f.object("state", true)) {
    Fields sf(*state);
    StreamState& s = info.state;
    sf.req("messages", s.messages);
    sf.req("bytes", s.bytes);
    sf.req("first_seq", s.first_seq);
    sf.req("first_ts", s.first_ts);
    sf.req("last_seq", s.last_seq);
    sf.req("last_ts", s.last_ts);
    sf.req("consumer_count", s.consumer_count);
    // Same hand-over as for config: a failure inside state must fail the whole answer.
    if (!sf.ok()) f.fail(sf.error());
  }
  f.req("created", info.created);
  readClusterLeader(f, info.cluster_leader);
  if (!f.ok()) return unexpected(f.error());
  return info;
}

Result<StreamNamesResponse, DecodeError> decodeStreamNames(const json::Value& v) {
  StreamNamesResponse r;
  Fields f(v);
  f.req("total", r.total);
  f.req("offset", r.offset);
  f.req("limit", r.limit);
  // "streams" must be present but may be null.
  if (!f.member("streams")) f.fail(DecodeError::MissingField);
  // Null leaves the list unset, which singleStreamMatch treats like an empty one.
  f.opt("streams", r.streams);
  if (!f.ok()) return unexpected(f.error());
  return r;
}

Result<StreamPurgeResponse, DecodeError> decodeStreamPurge(const json::Value& v) {
  StreamPurgeResponse r;
  Fields f(v);
  f.req("purged", r.purged);
  f.req("success", r.success);
  if (!f.ok()) return unexpected(f.error());
  return r;
}

// Decides by the names actually listed, not by the total field. No list or an empty one gives
// NoStreamMatches, one name is returned, and two or more give MultipleStreamMatches rather than a
// pick of the first.
Result<std::string, Error> singleStreamMatch(const StreamNamesResponse& names) {
  if (!names.streams || names.streams->empty()) return unexpected(Error::NoStreamMatches);
  if (names.streams->size() > 1) return unexpected(Error::MultipleStreamMatches);
  return names.streams->front();
}

}  // namespace qv::jetstream

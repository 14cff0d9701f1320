// Expectation headers and the publish acknowledgement.
#include "jetstream/publish.h"

namespace qv::jetstream {

// Turns publish options into headers and decodes the acknowledgement of a publish. An option adds
// its header only when set, so an expected sequence of 0 is still sent as a condition, while an
// unset one adds none.
std::vector<std::pair<std::string, std::string>> publishHeaders(const PublishOptions& o) {
  std::vector<std::pair<std::string, std::string>> h;
  if (o.msg_id) h.emplace_back("Nats-Msg-Id", *o.msg_id);
  if (o.expected_stream) h.emplace_back("Nats-Expected-Stream", *o.expected_stream);
  if (o.expected_last_seq) h.emplace_back("Nats-Expected-Last-Sequence", std::to_string(*o.expected_last_seq));
  if (o.expected_last_subject_seq) {
    h.emplace_back("Nats-Expected-Last-Subject-Sequence", std::to_string(*o.expected_last_subject_seq));
  }
  if (o.expected_last_subject_seq_subject) {
    h.emplace_back("Nats-Expected-Last-Subject-Sequence-Subject", *o.expected_last_subject_seq_subject);
  }
  if (o.expected_last_msg_id) h.emplace_back("Nats-Expected-Last-Msg-Id", *o.expected_last_msg_id);
  // The unit is spelled out because the server reads a bare number as seconds.
  if (o.msg_ttl) h.emplace_back("Nats-TTL", std::to_string(*o.msg_ttl) + "ns");
  return h;
}

Result<PubAck, DecodeError> decodePubAck(const json::Value& v) {
  PubAck ack;
  Fields f(v);
  f.req("stream", ack.stream);
  f.req("seq", ack.seq);
  f.def("duplicate", ack.duplicate);
  f.opt("domain", ack.domain);
  // One check after all the fields, so a partly filled ack is never returned.
  if (!f.ok()) return unexpected(f.error());
  return ack;
}

}  // namespace qv::jetstream

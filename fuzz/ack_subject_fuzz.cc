// Fuzzes the reading of delivery metadata from acknowledgement subjects, in
// both the short form and the long form with domain and account hash. What
// reads must write back (in the short or long form) to a subject that reads
// to the same metadata.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jetstream/ack.h"

namespace {

std::string subjectOf(const qv::jetstream::MsgMetadata& m) {
  std::string s = "$JS.ACK.";
  if (!m.domain.empty()) s += m.domain + ".HASH.";
  s += m.stream + "." + m.consumer + "." + std::to_string(m.num_delivered) + "." + std::to_string(m.sequence.stream) +
       "." + std::to_string(m.sequence.consumer) + "." + std::to_string(m.timestamp) + "." +
       std::to_string(m.num_pending);
  if (!m.domain.empty()) s += ".TOKEN";
  return s;
}

bool same(const qv::jetstream::MsgMetadata& a, const qv::jetstream::MsgMetadata& b) {
  return a.timestamp == b.timestamp && a.sequence.consumer == b.sequence.consumer &&
         a.sequence.stream == b.sequence.stream && a.num_delivered == b.num_delivered &&
         a.num_pending == b.num_pending && a.stream == b.stream && a.consumer == b.consumer && a.domain == b.domain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view subject(reinterpret_cast<const char*>(data), size);
  qv::jetstream::MsgMetadata m;
  if (!qv::jetstream::parseAckSubject(subject, m)) return 0;
  qv::jetstream::MsgMetadata again;
  if (!qv::jetstream::parseAckSubject(subjectOf(m), again) || !same(m, again)) __builtin_trap();
  return 0;
}

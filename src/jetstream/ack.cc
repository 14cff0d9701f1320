// Reading delivery metadata from acknowledgement subjects.
#include "jetstream/ack.h"

#include <array>

namespace qv::jetstream {
namespace {

// Leading zeros are accepted, and out is written only on success.
Result<void, Error> readNumber(std::string_view token, uint64_t& out) {
  if (token.empty()) return unexpected(Error::InvalidCharacter);
  uint64_t n = 0;
  for (char c : token) {
    // A character below '0' wraps round to a huge unsigned value, so the one comparison with 9
    // rejects both sides.
    unsigned digit = static_cast<unsigned char>(c) - unsigned{'0'};
    if (digit > 9) return unexpected(Error::InvalidCharacter);
    if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, digit, &n)) {
      return unexpected(Error::Overflow);
    }
  }
  out = n;
  return {};
}

}  // namespace

// Every fetched message passes here, so the subject is split in one pass.
Result<void, Error> parseAckSubject(std::string_view reply, MsgMetadata& out) {
  std::array<std::string_view, 12> t;
  size_t count = 0;
  size_t start = 0;
  while (true) {
    size_t dot = reply.find('.', start);
    if (dot == std::string_view::npos) break;
    // Eleven tokens are stored and another dot follows, so there are at least 13; stopping here
    // keeps the write after the loop inside the array.
    if (count == t.size() - 1) return unexpected(Error::InvalidSubject);
    t[count++] = reply.substr(start, dot - start);
    start = dot + 1;
  }
  t[count++] = reply.substr(start);
  if (count != 9 && count != 12) return unexpected(Error::InvalidSubject);
  if (t[0] != "$JS" || t[1] != "ACK") return unexpected(Error::InvalidSubject);
  size_t base = 2;
  if (count == 12) {
    // "_" stands for no domain and leaves out.domain as the caller passed it.
    if (t[2] != "_") out.domain = std::string(t[2]);
    base = 4;  // token 3 is the account hash, not kept
  }
  out.stream.assign(t[base]);
  out.consumer.assign(t[base + 1]);
  // In subject order, stream sequence before consumer sequence, the reverse of SequencePair. With
  // 12 tokens base is 4, so these are tokens 6 to 10, and the random token 11 goes unread.
  uint64_t* numbers[] = {&out.num_delivered, &out.sequence.stream, &out.sequence.consumer, &out.timestamp,
                         &out.num_pending};
  for (size_t i = 0; i < 5; ++i) {
    auto r = readNumber(t[base + 2 + i], *numbers[i]);
    if (!r) return r;
  }
  return {};
}

std::string_view ackPayload(AckType type) {
  switch (type) {
    case AckType::ack:
      return "+ACK";
    case AckType::nak:
      return "-NAK";
    case AckType::term:
      return "+TERM";
    case AckType::progress:
      return "+WPI";
  }
  return "+ACK";
}

}  // namespace qv::jetstream

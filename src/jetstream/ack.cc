// Reading delivery metadata from acknowledgement subjects.
#include "jetstream/ack.h"

#include <algorithm>
#include <array>
#include <limits>

namespace qv::jetstream {
namespace {

Result<void, Error> readNumber(std::string_view token, uint64_t& out) {
  if (token.empty()) return unexpected(Error::InvalidCharacter);
  uint64_t n = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return unexpected(Error::InvalidCharacter);
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return unexpected(Error::Overflow);
    n = n * 10 + digit;
  }
  out = n;
  return {};
}

}  // namespace

Result<void, Error> parseAckSubject(std::string_view reply, MsgMetadata& out) {
  size_t dots = static_cast<size_t>(std::count(reply.begin(), reply.end(), '.'));
  if (dots != 8 && dots != 11) return unexpected(Error::InvalidSubject);
  std::array<std::string_view, 12> t;
  size_t start = 0;
  for (size_t i = 0; i <= dots; ++i) {
    size_t dot = reply.find('.', start);
    t[i] = reply.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    start = dot + 1;
  }
  if (t[0] != "$JS" || t[1] != "ACK") return unexpected(Error::InvalidSubject);
  size_t base = 2;
  if (dots == 11) {
    if (t[2] != "_") out.domain = std::string(t[2]);
    base = 4;  // token 3 is the account hash, not kept
  }
  out.stream = std::string(t[base]);
  out.consumer = std::string(t[base + 1]);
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

// Publishing: one PUB or HPUB frame appended as one unit to the write buffer,
// or to the reconnect buffer while reconnecting.
#include <cstring>

#include "nats/connection.h"
#include "nats/connection_internal.h"
#include "nats/short_lock.h"
#include "nats/validation.h"
#include "platform/log.h"

namespace qv::nats {

Result<void> Connection::publish(std::string_view subject, std::string_view data) {
  return publishParts(subject, std::nullopt, nullptr, data);
}

Result<void> Connection::publishRequest(std::string_view subject, std::string_view reply, std::string_view data) {
  return publishParts(subject, reply, nullptr, data);
}

// An explicit `reply` wins over the one stored in the message; the stored one is used only when
// the caller passes none. The message itself goes along so that its headers can be encoded.
Result<void> Connection::publishMsgInternal(const Message& msg, std::optional<std::string_view> reply) {
  std::optional<std::string_view> effective_reply = reply;
  if (!effective_reply && msg.reply) effective_reply = *msg.reply;
  return publishParts(msg.subject, effective_reply, &msg, msg.data());
}

// Tries the append again until it succeeds or fails with something other than NoSpace. Each
// attempt takes and releases the mutex itself, so the wait for space is made without it, and a
// drain or a status change that began meanwhile is seen by the next attempt.
Result<void> Connection::publishParts(std::string_view subject, std::optional<std::string_view> reply,
                                      const Message* with_headers, std::string_view data,
                                      std::optional<platform::MonoTime> deadline) {
  // Every path checks both subjects here, the JetStream layer's direct calls
  // included: a blank or CR/LF in a subject would smuggle protocol commands.
  if (auto ok = validation::validateSubject(subject); !ok) return ok;
  if (reply) {
    if (auto ok = validation::validateSubject(*reply); !ok) return ok;
  }
  while (true) {
    size_t frame_size = 0;
    auto r = publishMsgAttempt(subject, reply, with_headers, data, frame_size);
    if (r || r.error() != Error::NoSpace) return r;
    auto w = write_buffer_.waitForSpace(frame_size, deadline);
    // Cancellation and time-out reach the caller unchanged; any other failed wait is reported as a
    // closed connection.
    if (!w && w.error() != Error::Canceled && w.error() != Error::Timeout) return unexpected(Error::ConnectionClosed);
    if (!w) return w;
  }
}

namespace {

// "PUB <subject> [<reply>] <size>\r\n" or "HPUB <subject> [<reply>] <hdr>
// <total>\r\n": subjects are checked to at most 255 bytes, so the longest
// line fits.
constexpr size_t kMaxFrameLine = 5 + 255 + 1 + 255 + 2 * (1 + 20) + 2;

char* putText(char* out, std::string_view text) {
  // memcpy must not be given a null pointer even for zero bytes, and an empty view may hold one.
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Digits are produced lowest first and copied out backwards: 120 is stored as '0', '2', '1'. The
// do-while makes 0 print as "0", and 20 digits hold the largest uint64_t.
char* putDecimal(char* out, uint64_t n) {
  char digits[20];
  size_t len = 0;
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (len > 0) *out++ = digits[--len];
  return out;
}

}  // namespace

Result<void> Connection::publishMsgAttempt(std::string_view subject, std::optional<std::string_view> reply,
                                           const Message* with_headers, std::string_view data, size_t& frame_size) {
  // Only the publication phase of a drain refuses; during draining_subs messages still go out.
  if (drain_state_.load() == DrainState::draining_pubs) return unexpected(Error::DrainInProgress);
  auto lock = lockShort(mutex_);
  if (!lock) return unexpected(Error::Canceled);
  // The header block is built in the scratch buffer, which keeps at most
  // max_scratch_size bytes between publications.
  struct ScratchReset {
    std::string& s;
    size_t keep;
    ~ScratchReset() {
      s.clear();
      if (s.capacity() > keep) s.shrink_to_fit();
    }
  };
  // Declared after `lock`, so it is destroyed first: the scratch buffer is cleared while the mutex
  // is still held, and `header_block` stays valid until the return.
  std::optional<ScratchReset> reset;
  std::string_view header_block;
  if (with_headers && !with_headers->headers().empty()) {
    reset.emplace(ScratchReset{scratch_, options_.max_scratch_size});
    scratch_.clear();
    if (auto r = with_headers->encodeHeaders(scratch_); !r) return r;
    header_block = scratch_;
  }
  size_t hdr = header_block.size();
  size_t len = data.size();
  // Header bytes count towards the limit too; a max_payload of 0 turns the check off.
  if (server_info_.max_payload > 0 && hdr + len > static_cast<uint64_t>(server_info_.max_payload))
    return unexpected(Error::MaxPayload);
  char line_buffer[kMaxFrameLine];
  char* end = putText(line_buffer, hdr ? std::string_view("HPUB ") : std::string_view("PUB "));
  end = putText(end, subject);
  if (reply) end = putText(putText(end, " "), *reply);
  if (hdr) end = putDecimal(putText(end, " "), hdr);
  // The last number is headers plus data: subject "a.b" with 12 header bytes and 5 data bytes
  // gives "HPUB a.b 12 17\r\n".
  end = putText(putDecimal(putText(end, " "), hdr + len), "\r\n");
  std::string_view line(line_buffer, static_cast<size_t>(end - line_buffer));
  if (status_ != ConnectionStatus::connected && status_ != ConnectionStatus::reconnecting)
    return unexpected(Error::ConnectionClosed);
  // Set before the append, so that after NoSpace the caller knows how much room to wait for. The 2
  // is the CR/LF after the payload: the example above needs 16 + 12 + 5 + 2 = 35 bytes.
  frame_size = line.size() + hdr + len + 2;
  bool to_pending = status_ == ConnectionStatus::reconnecting && options_.reconnect.allow_reconnect;
  ConcurrentWriteBuffer& target = to_pending ? pending_buffer_ : write_buffer_;
  if (auto r = target.appendFrame(line, header_block, data); !r) return r;
  if (log::enabled(log::Level::Debug)) {
    if (reply) {
      log::debug(log::Scope::Nats, "Published message to {s} with reply {s}", {subject, *reply});
    } else {
      log::debug(log::Scope::Nats, "Published message to {s}", {subject});
    }
  }
  return {};
}

}  // namespace qv::nats

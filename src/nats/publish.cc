// Publishing: one PUB or HPUB frame appended as one unit to the write buffer,
// or to the reconnect buffer while reconnecting.
#include "nats/connection.h"
#include "nats/connection_internal.h"
#include "nats/validation.h"
#include "platform/log.h"

namespace qv::nats {

Result<void> Connection::publish(std::string_view subject, std::string_view data) {
  return publishParts(subject, std::nullopt, nullptr, data);
}

Result<void> Connection::publishRequest(std::string_view subject, std::string_view reply, std::string_view data) {
  return publishParts(subject, reply, nullptr, data);
}

Result<void> Connection::publishMsgInternal(const Message& msg, std::optional<std::string_view> reply) {
  std::optional<std::string_view> effective_reply = reply;
  if (!effective_reply && msg.reply) effective_reply = *msg.reply;
  return publishParts(msg.subject, effective_reply, &msg, msg.data());
}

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
    if (!w && w.error() != Error::Canceled && w.error() != Error::Timeout) return unexpected(Error::ConnectionClosed);
    if (!w) return w;
  }
}

Result<void> Connection::publishMsgAttempt(std::string_view subject, std::optional<std::string_view> reply,
                                           const Message* with_headers, std::string_view data, size_t& frame_size) {
  if (drain_state_.load() == DrainState::draining_pubs) return unexpected(Error::DrainInProgress);
  auto lock = platform::lockCancelable(mutex_);
  if (!lock) return unexpected(Error::Canceled);
  struct ScratchReset {
    std::string& s;
    size_t keep;
    ~ScratchReset() {
      s.clear();
      if (s.capacity() > keep) s.shrink_to_fit();
    }
  } reset{scratch_, options_.max_scratch_size};

  std::string& line = scratch_;
  line.clear();
  std::string header_block;
  if (with_headers && !with_headers->headers().empty()) {
    if (auto r = with_headers->encodeHeaders(header_block); !r) return r;
  }
  size_t hdr = header_block.size();
  size_t len = data.size();
  if (server_info_.max_payload > 0 && hdr + len > static_cast<uint64_t>(server_info_.max_payload))
    return unexpected(Error::MaxPayload);
  try {
    line.reserve(hdr + 4096);
    line.append(hdr ? "HPUB " : "PUB ").append(subject);
    if (reply) line.append(" ").append(*reply);
    if (hdr) line.append(" ").append(std::to_string(hdr));
    line.append(" ").append(std::to_string(hdr + len)).append("\r\n").append(header_block);
  } catch (const std::bad_alloc&) {
    return unexpected(Error::OutOfMemory);
  }
  if (status_ != ConnectionStatus::connected && status_ != ConnectionStatus::reconnecting)
    return unexpected(Error::ConnectionClosed);
  frame_size = line.size() + len + 2;
  bool to_pending = status_ == ConnectionStatus::reconnecting && options_.reconnect.allow_reconnect;
  ConcurrentWriteBuffer& target = to_pending ? pending_buffer_ : write_buffer_;
  if (auto r = target.appendMany(line, data, "\r\n"); !r) return r;
  if (reply) {
    log::debug(log::Scope::Nats, "Published message to {s} with reply {s}", {subject, *reply});
  } else {
    log::debug(log::Scope::Nats, "Published message to {s}", {subject});
  }
  return {};
}

}  // namespace qv::nats

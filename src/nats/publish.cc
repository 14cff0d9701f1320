// Publishing: one PUB or HPUB frame appended as one unit to the write buffer,
// or to the reconnect buffer while reconnecting.
#include "nats/connection.h"
#include "nats/connection_internal.h"
#include "nats/log.h"
#include "nats/validation.h"

namespace qv::nats {

Result<void> Connection::publish(std::string_view subject, std::string_view data) {
  auto msg = Message::create();
  if (!msg) return unexpected(msg.error());
  if (auto r = (*msg)->setSubject(subject); !r) return r;
  if (auto r = (*msg)->setPayload(data, false); !r) return r;
  return publishMsgInternal(**msg);
}

Result<void> Connection::publishRequest(std::string_view subject, std::string_view reply,
                                        std::string_view data) {
  auto msg = Message::create();
  if (!msg) return unexpected(msg.error());
  if (auto r = (*msg)->setSubject(subject); !r) return r;
  if (auto r = (*msg)->setPayload(data, false); !r) return r;
  return publishMsgInternal(**msg, reply);
}

Result<void> Connection::publishMsgInternal(const Message& msg, std::optional<std::string_view> reply) {
  // Every path checks both subjects here, the JetStream layer's direct calls
  // included: a blank or CR/LF in a subject would smuggle protocol commands.
  if (auto ok = validation::validateSubject(msg.subject); !ok) return ok;
  std::optional<std::string_view> effective_reply = reply;
  if (!effective_reply && msg.reply) effective_reply = *msg.reply;
  if (effective_reply) {
    if (auto ok = validation::validateSubject(*effective_reply); !ok) return ok;
  }
  while (true) {
    size_t frame_size = 0;
    auto r = publishMsgAttempt(msg, effective_reply, frame_size);
    if (r || r.error() != Error::NoSpace) return r;
    auto w = write_buffer_.waitForSpace(frame_size);
    if (!w) return unexpected(w.error() == Error::Canceled ? Error::Canceled : Error::ConnectionClosed);
  }
}

Result<void> Connection::publishMsgAttempt(const Message& msg, std::optional<std::string_view> reply,
                                           size_t& frame_size) {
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
  if (!msg.headers().empty()) {
    if (auto r = msg.encodeHeaders(header_block); !r) return r;
  }
  size_t hdr = header_block.size();
  size_t len = msg.data().size();
  if (server_info_.max_payload > 0 && hdr + len > static_cast<uint64_t>(server_info_.max_payload))
    return unexpected(Error::MaxPayload);
  try {
    line.reserve(hdr + 4096);
    line.append(hdr ? "HPUB " : "PUB ").append(msg.subject);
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
  if (auto r = target.appendMany(line, msg.data(), "\r\n"); !r) return r;
  if (reply) {
    log::debug("Published message to %s with reply %.*s", msg.subject.c_str(), static_cast<int>(reply->size()),
               reply->data());
  } else {
    log::debug("Published message to %s", msg.subject.c_str());
  }
  return {};
}

}  // namespace qv::nats

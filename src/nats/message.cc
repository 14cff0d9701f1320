/*
 * Stores a message's text and bytes, converts its header block to a list and back, and recycles
 * message records. A record is filled through the setters or through allocateBlock, and
 * parseHeaders then reads the raw view into headers_. Dropping a MessagePtr runs MessageDeleter,
 * which passes a pooled record to release, where it is cleared and queued for a later acquire. The
 * pool compares its counts of acquired and released messages to learn when, with its owner gone,
 * it can delete itself.
 */
#include "nats/message.h"

#include <charconv>
#include <cstring>
#include <new>

#include "nats/short_lock.h"

namespace qv::nats {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kVersion = "NATS/1.0";
constexpr std::string_view kCrLf = "\r\n";

}  // namespace

void MessageDeleter::operator()(Message* m) const {
  if (!m) return;
  if (m->pool_) {
    m->pool_->release(m);
  } else {
    delete m;
  }
}

Result<MessagePtr> Message::create() {
  try {
    return MessagePtr(new Message());
  } catch (const std::bad_alloc&) {
    return unexpected(Error::OutOfMemory);
  }
}

void Message::clear(size_t keep_bytes) {
  time = 0;
  subject.clear();
  sid = 0;
  seq = 0;
  status_code = 0;
  if (reply) {
    // The buffer moves aside before the optional is reset, which would free it; setReply takes it
    // back.
    spare_reply_ = std::move(*reply);
    spare_reply_.clear();
    reply.reset();
  }
  // clear() on a string keeps its capacity, so swapping with an empty temporary is what gives the
  // memory back.
  if (spare_reply_.capacity() > keep_bytes) std::string().swap(spare_reply_);
  data_ = {};
  raw_headers_.reset();
  headers_.clear();
  if (block_capacity_ > keep_bytes) {
    block_.reset();
    block_capacity_ = 0;
  }
  payload_copy_.clear();
  raw_copy_.clear();
  if (payload_copy_.capacity() > keep_bytes) std::string().swap(payload_copy_);
  if (raw_copy_.capacity() > keep_bytes) std::string().swap(raw_copy_);
  if (subject.capacity() > keep_bytes) std::string().swap(subject);
  next_ = nullptr;
}

Result<void> Message::setSubject(std::string_view text) {
  try {
    subject.assign(text);
    return {};
  } catch (const std::bad_alloc&) {
    return unexpected(Error::OutOfMemory);
  }
}

Result<void> Message::setReply(std::string_view text) {
  try {
    if (!reply) reply.emplace(std::move(spare_reply_));
    reply->assign(text);
    return {};
  } catch (const std::bad_alloc&) {
    return unexpected(Error::OutOfMemory);
  }
}

Result<void> Message::setPayload(std::string_view bytes, bool copy) {
  if (!copy) {
    data_ = bytes;
    return {};
  }
  try {
    payload_copy_.assign(bytes);
    // The view stays valid even when the string keeps short text inside itself, because a Message
    // can be neither copied nor moved.
    data_ = payload_copy_;
    return {};
  } catch (const std::bad_alloc&) {
    return unexpected(Error::OutOfMemory);
  }
}

Result<void> Message::setRawHeaders(std::string_view raw, bool copy) {
  if (copy) {
    try {
      raw_copy_.assign(raw);
      raw = raw_copy_;
    } catch (const std::bad_alloc&) {
      return unexpected(Error::OutOfMemory);
    }
  }
  raw_headers_ = raw;
  // parseHeaders appends to the list and leaves status_code alone when the block has no status, so
  // both must be emptied first or old values would mix with new ones.
  headers_.clear();
  status_code = 0;
  return parseHeaders();
}

Result<char*> Message::allocateBlock(size_t total, size_t header_size) {
  // Reuses the block when it is large enough. Otherwise the old one is freed, and pointers into it
  // die. A total of 0 still allocates one byte, so the result is not null.
  if (block_capacity_ < total || !block_) {
    try {
      block_.reset(new char[total == 0 ? 1 : total]);
      block_capacity_ = total;
    } catch (const std::bad_alloc&) {
      return unexpected(Error::OutOfMemory);
    }
  }
  char* p = block_.get();
  raw_headers_ = std::string_view(p, header_size);
  // With total 120 and header_size 20, bytes 0 to 19 are headers and 20 to 119 data. header_size
  // must not exceed total, or the subtraction wraps. Both views cover bytes the caller has yet to
  // write, so parseHeaders has to wait until the block is filled.
  data_ = std::string_view(p + header_size, total - header_size);
  return p;
}

Header* Message::findHeader(std::string_view name) {
  for (auto& h : headers_) {
    if (h.name == name) return &h;
  }
  return nullptr;
}

const std::vector<std::string>* Message::headerValues(std::string_view name) const {
  for (const auto& h : headers_) {
    if (h.name == name) return &h.values;
  }
  return nullptr;
}

std::optional<std::string_view> Message::headerGet(std::string_view name) const {
  const auto* values = headerValues(name);
  if (!values || values->empty()) return std::nullopt;
  // Points into the stored header, so it lasts only until that header is changed or the message
  // cleared.
  return std::string_view(values->front());
}

Result<void> Message::headerSet(std::string_view name, std::string_view value) {
  if (name.find_first_of("\r\n:") != std::string_view::npos || value.find_first_of("\r\n") != std::string_view::npos) {
    return unexpected(Error::InvalidHeader);
  }
  try {
    if (Header* h = findHeader(name)) {
      // Replaces all earlier values but keeps the header's place in the list.
      h->values.assign(1, std::string(value));
    } else {
      headers_.push_back(Header{std::string(name), {std::string(value)}});
    }
    return {};
  } catch (const std::bad_alloc&) {
    return unexpected(Error::OutOfMemory);
  }
}

// Appends what it finds to headers_. Lines without a colon or with an empty name are skipped, not
// reported; running out of memory is the one failure.
Result<void> Message::parseHeaders() {
  if (!raw_headers_) return {};
  std::string_view raw = *raw_headers_;
  try {
    size_t eol = raw.find(kCrLf);
    std::string_view first = raw.substr(0, eol);
    // A first line "NATS/1.0 503 No Responders" gives status_code 503 plus the headers Status
    // "503" and Description "No Responders". A bare version line adds nothing.
    if (first.size() > kVersion.size() && first.substr(0, kVersion.size()) == kVersion) {
      std::string_view rest = trim(first.substr(kVersion.size()));
      if (!rest.empty()) {
        std::string_view code = rest.substr(0, 3);
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
        // All the characters taken must be digits: "50x" leaves status_code at 0, while the Status
        // header still keeps the text "50x".
        status_code = (ec == std::errc() && ptr == code.data() + code.size() && value <= 0xFFFF)
                          ? static_cast<uint16_t>(value)
                          : 0;
        headers_.push_back(Header{"Status", {std::string(code)}});
        if (rest.size() > 3) {
          std::string_view description = trim(rest.substr(3));
          if (!description.empty()) headers_.push_back(Header{"Description", {std::string(description)}});
        }
      }
    }
    if (eol == std::string_view::npos) return {};
    size_t pos = eol + kCrLf.size();
    while (pos < raw.size()) {
      size_t end = raw.find(kCrLf, pos);
      std::string_view line = raw.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view name = trim(line.substr(0, colon));
        // The first colon alone splits the line, so "Url: a:b" has the value "a:b".
        std::string_view value = trim(line.substr(colon + 1));
        if (!name.empty()) {
          // Repeated names share one entry: "A: 1" and then "A: 2" leave a single A with the
          // values 1 and 2.
          if (Header* h = findHeader(name)) {
            h->values.emplace_back(value);
          } else {
            headers_.push_back(Header{std::string(name), {std::string(value)}});
          }
        }
      }
      // A last line without CRLF has been taken like the others; there is nothing after it to
      // scan.
      if (end == std::string_view::npos) break;
      pos = end + kCrLf.size();
    }
    return {};
  } catch (const std::bad_alloc&) {
    return unexpected(Error::OutOfMemory);
  }
}

// Reverses parseHeaders: Status and Description go back on the version line and are left out of
// the header lines, and each value gets a line of its own. When memory runs out, `out` may already
// hold part of the block.
Result<void> Message::encodeHeaders(std::string& out) const {
  if (headers_.empty()) return {};
  try {
    out.append(kVersion);
    if (auto status = headerGet("Status")) {
      out.append(" ").append(*status);
      if (auto description = headerGet("Description")) out.append(" ").append(*description);
    } else if (status_code != 0) {
      out.append(" ").append(std::to_string(status_code));
    }
    out.append(kCrLf);
    for (const auto& h : headers_) {
      if (h.name == "Status" || h.name == "Description") continue;
      for (const auto& v : h.values) out.append(h.name).append(": ").append(v).append(kCrLf);
    }
    out.append(kCrLf);
    return {};
  } catch (const std::bad_alloc&) {
    return unexpected(Error::OutOfMemory);
  }
}

// A message has a single link, so it must not be in another list when pushed.
void MessageList::push(Message* m) {
  m->next_ = nullptr;
  if (tail_) {
    tail_->next_ = m;
  } else {
    head_ = m;
  }
  tail_ = m;
  ++len_;
}

Message* MessageList::pop() {
  Message* m = head_;
  if (!m) return nullptr;
  head_ = m->next_;
  // Without this, the next push would link onto the message just popped and head_ would stay null.
  if (!head_) tail_ = nullptr;
  m->next_ = nullptr;
  --len_;
  return m;
}

std::shared_ptr<MessagePool> MessagePool::create(size_t max_size, size_t max_arena_size) {
  // Dropping the last handle calls ownerGone instead of deleting the pool, since messages still
  // out hold a plain pointer to it.
  return std::shared_ptr<MessagePool>(new MessagePool(max_size, max_arena_size),
                                      [](MessagePool* pool) { pool->ownerGone(); });
}

MessagePool::~MessagePool() {
  while (Message* m = ready_.pop()) delete m;
  while (Message* m = returned_.pop()) delete m;
}

Result<MessagePtr> MessagePool::acquire() {
  auto lock = lockShort(acquire_mutex_);
  if (!lock) return unexpected(fromTaskError(lock.error()));
  // The swap puts an empty list on the return side, hence the byte count of 0. If 40 messages were
  // waiting, this acquire takes one and the next 39 do not touch mutex_. The lock order is
  // acquire_mutex_ before mutex_, as in ownerGone and idleCount.
  if (ready_.size() == 0) {
    platform::Lock returned(mutex_);
    std::swap(ready_, returned_);
    returned_bytes_ = 0;
  }
  Message* m = ready_.pop();
  if (!m) {
    try {
      m = new Message();
    } catch (const std::bad_alloc&) {
      return unexpected(Error::OutOfMemory);
    }
    m->pool_ = this;
  }
  // Counted after the last step that can fail; a count without a message would never be matched by
  // a release, and the pool would never be deleted.
  ++acquired_;
  return MessagePtr(m);
}

void MessagePool::release(Message* m) {
  platform::Lock lock(mutex_);
  ++released_;
  if (!owner_gone_ && returned_.size() < max_size_) {
    // Cleared before measuring, so that storage just given up is not charged to the idle limit.
    m->clear(max_arena_size_);
    size_t kept = sizeof(Message) + m->block_capacity_ + m->payload_copy_.capacity() + m->raw_copy_.capacity() +
                  m->subject.capacity() + m->spare_reply_.capacity();
    if (returned_bytes_ + kept <= kMaxIdleBytes) {
      returned_bytes_ += kept;
      returned_.push(m);
      return;
    }
  }
  // acquired_ belongs to the other mutex, but it is read here only after owner_gone_ is seen, and
  // ownerGone sets that while holding both.
  bool last = owner_gone_ && released_ == acquired_;
  // Unlocked before `delete this`, because the lock would otherwise touch a mutex that no longer
  // exists.
  lock.unlock();
  delete m;
  if (last) delete this;
}

void MessagePool::ownerGone() {
  bool last = false;
  {
    platform::Lock hand_out(acquire_mutex_);
    platform::Lock lock(mutex_);
    owner_gone_ = true;
    // With 5 acquired and 3 released the pool lives on, and the second of the two remaining
    // releases deletes it. Both locks are held so that the counts and the flag agree.
    last = released_ == acquired_;
  }
  if (last) delete this;
}

size_t MessagePool::idleCount() {
  platform::Lock hand_out(acquire_mutex_);
  platform::Lock lock(mutex_);
  return ready_.size() + returned_.size();
}

}  // namespace qv::nats

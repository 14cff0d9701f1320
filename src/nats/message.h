// Messages, their NATS/1.0 header blocks and the message pool.
//
// A Message has one holder at a time and no lock of its own: the parser while
// it fills it, then a subscription queue, then whoever popped it. Holders own
// it through MessagePtr; dropping the pointer returns a pooled message to its
// pool (or frees it when the pool is full) and frees a message made outside a
// pool. The pool stays alive while any of its messages is out.
// Data and raw headers are either the message's own copies or borrowed from
// whoever set them (setPayload/setRawHeaders without copy), who keeps them
// alive as long as the message.
// Errors: OutOfMemory; InvalidHeader when a header would break the frame;
// Canceled when acquire's lock wait is cancelled.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nats/errors.h"
#include "platform/task.h"

namespace qv::nats {

class Message;
class MessagePool;

struct MessageDeleter {
  void operator()(Message* m) const;
};
using MessagePtr = std::unique_ptr<Message, MessageDeleter>;

struct Header {
  std::string name;
  std::vector<std::string> values;
};

class Message {
 public:
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  // A message outside any pool.
  static Result<MessagePtr> create();

  uint64_t time = 0;  // nanoseconds since the epoch where known, else 0
  std::string subject;
  std::optional<std::string> reply;
  uint64_t sid = 0;
  uint64_t seq = 0;
  uint16_t status_code = 0;

  std::string_view data() const { return data_; }
  std::optional<std::string_view> rawHeaders() const { return raw_headers_; }
  // Parsed headers in first-seen order; names compare byte for byte.
  const std::vector<Header>& headers() const { return headers_; }

  Result<void> setSubject(std::string_view text);
  Result<void> setReply(std::string_view text);
  Result<void> setPayload(std::string_view bytes, bool copy);
  // Sets the raw block, clears headers and status, then parses the block.
  Result<void> setRawHeaders(std::string_view raw, bool copy);
  Result<void> parseHeaders();

  std::optional<std::string_view> headerGet(std::string_view name) const;
  const std::vector<std::string>* headerValues(std::string_view name) const;
  // Makes `value` the only value of `name`. Refuses (InvalidHeader) a name
  // with CR, LF or ":" and a value with CR or LF: they would end the header
  // line or block early and change the frame the server reads.
  Result<void> headerSet(std::string_view name, std::string_view value);
  bool isNoResponders() const { return data_.empty() && status_code == 503; }
  // Appends the header block (nothing when there are no headers).
  Result<void> encodeHeaders(std::string& out) const;

  // Parser fill: one block of `total` bytes whose first `header_size` bytes
  // become the raw headers (set even when empty) and the rest the data.
  // Returns where to write the block.
  Result<char*> allocateBlock(size_t total, size_t header_size);

 private:
  friend class MessagePool;
  friend struct MessageDeleter;
  friend class MessageList;
  Message() = default;
  // Back to the empty state, keeping at most `keep_bytes` of owned storage.
  void clear(size_t keep_bytes);
  Result<void> ownCopy(std::string_view bytes, std::string_view& out);
  Header* findHeader(std::string_view name);

  std::string_view data_;
  std::optional<std::string_view> raw_headers_;
  std::vector<Header> headers_;
  // Owned bytes: the parser's block, or copies made by the setters.
  std::unique_ptr<char[]> block_;
  size_t block_capacity_ = 0;
  std::string payload_copy_;
  std::string raw_copy_;
  // The reply's storage while the message is idle, so that a pooled message
  // does not allocate its reply again.
  std::string spare_reply_;
  Message* next_ = nullptr;
  // Set for the record's whole life, idle or not: handing a message out and
  // back touches no reference count.
  MessagePool* pool_ = nullptr;
};

// First-in first-out list threaded through the messages themselves.
class MessageList {
 public:
  void push(Message* m);
  Message* pop();
  size_t size() const { return len_; }

 private:
  Message* head_ = nullptr;
  Message* tail_ = nullptr;
  size_t len_ = 0;
};

// Recycles received messages and their storage. Safe for concurrent use.
// Returned messages collect under one lock and are handed out under another:
// an empty hand-out side takes every returned message at once, so a reader
// that acquires while a consumer releases meets it once per batch, not once
// per message. Each side keeps at most max_size idle messages and at most
// kMaxIdleBytes of them (records and the storage they keep, at most
// max_arena_size of it per message); a message past either limit is freed.
class MessagePool {
 public:
  static constexpr size_t kMaxIdleBytes = size_t{8} << 20;

  // The handle is the owner's; the pool itself lives on until the last
  // message it handed out is back.
  static std::shared_ptr<MessagePool> create(size_t max_size, size_t max_arena_size);

  Result<MessagePtr> acquire();
  size_t idleCount();

 private:
  friend struct MessageDeleter;
  MessagePool(size_t max_size, size_t max_arena_size) : max_size_(max_size), max_arena_size_(max_arena_size) {}
  ~MessagePool();
  void release(Message* m);
  void ownerGone();

  const size_t max_size_;
  const size_t max_arena_size_;
  // Hand-out side.
  platform::Mutex acquire_mutex_;  // guards ready_, acquired_
  MessageList ready_;
  uint64_t acquired_ = 0;
  // Return side, on a cache line of its own.
  alignas(64) platform::Mutex mutex_;  // guards returned_, returned_bytes_, released_, owner_gone_
  MessageList returned_;
  size_t returned_bytes_ = 0;
  uint64_t released_ = 0;
  bool owner_gone_ = false;
};

}  // namespace qv::nats

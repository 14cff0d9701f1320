// Reading one stored object chunk by chunk through a short-lived durable
// pull consumer of its own on the object's chunk subject, hashing the chunks
// as they are handed out and checking size, chunk count and digest at the
// end. A consumer lost mid-object is replaced by one that starts at the
// stream sequence after the last chunk handed out whole.
//
// Use: open; then readAll (which verifies), or read until it gives 0 and
// then verify; destroy in every case. Ownership: the reader owns its pull
// subscription (destroying it deletes nothing on the server: the consumer
// lapses after 300 s without activity); the transport must outlive it.
// Threads: one thread at a time; readers on several threads get distinct
// consumers. Errors: ObjectNotFound, metadata reading errors (DecodeError),
// Timeout, NoResponders / ConsumerSequenceMismatch after five reopenings in
// one refill, ObjectTruncated, ObjectDigestMismatch, and the errors of the
// consumer's creation and of the connection.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jetstream/object_info.h"
#include "jetstream/pull.h"
#include "jetstream/store_errors.h"

namespace qv::jetstream {

class Transport;

// "qvh" + process id + "x" + a process-wide counter + "-" + 16 random hex
// digits: the counter keeps readers of one process apart, the random part
// readers of processes that share a process id (one per container).
std::string chunkConsumerName();

class ObjectPull {
 public:
  ObjectPull(const ObjectPull&) = delete;
  ObjectPull& operator=(const ObjectPull&) = delete;
  ~ObjectPull();

  static Result<std::unique_ptr<ObjectPull>, StoreError> open(Transport& t, std::string_view bucket,
                                                              std::string_view name);
  // A new chunk consumer delivering from `start_seq` (0: from the first).
  static Result<std::unique_ptr<PullSubscription>, StoreError> openChunks(Transport& t, const std::string& stream,
                                                                          const std::string& chunk_subject,
                                                                          uint64_t start_seq);

  // Bytes of the object placed in `out`, never spanning two chunks; 0 at the
  // end. At most 8 chunks are asked for per pull.
  Result<size_t, StoreError> read(char* out, size_t capacity);
  Result<std::string, StoreError> readAll();
  // Call once, at the end.
  Result<void, StoreError> verify();

  const std::string& consumerName() const { return sub_->consumer_info.name; }

  std::string stream;
  std::string chunk_subject;
  uint64_t next_seq = 0;  // stream sequence after the last chunk handed out whole
  uint64_t size = 0;
  std::string digest;  // may be empty: no digest check
  uint32_t chunks = 0;
  uint32_t chunk_index = 0;  // chunks handed out whole
  bool eof = false;

 private:
  explicit ObjectPull(Transport& t) : t_(&t) {}
  Result<void, StoreError> refill();

  Sha256Stream hasher_;
  Transport* t_;
  std::unique_ptr<PullSubscription> sub_;
  std::optional<MessageBatch> batch_;
  size_t bi_ = 0;   // chunk of batch_ being served
  size_t pos_ = 0;  // bytes of that chunk handed out
};

}  // namespace qv::jetstream

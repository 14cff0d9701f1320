// Object stores: bucket handles, bucket creation, whole-object put (chunks,
// then the metadata, then the purge of a replaced run) and get (metadata,
// then the chunks through an ephemeral push consumer, digest checked).
// Names and the metadata record: object_info.h.
//
// Ownership: an ObjectStore holds only names and a JetStream copy (whose
// connection must outlive it); it sends nothing when made or destroyed. An
// ObjectResult owns its subscription and the chunk in hand. Threads: a
// handle or result is used by one thread at a time; separate handles and
// results may work at once. Errors: InvalidOSBucketName, InvalidOSObjectName,
// ObjectNotFound, ObjectTooLarge, ChunkMismatch, DigestMismatch, metadata reading errors
// (DecodeError), and the errors of the JetStream requests and subscriptions.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jetstream/jetstream.h"
#include "jetstream/js_message.h"
#include "jetstream/object_info.h"
#include "jetstream/push.h"

namespace qv::jetstream {

struct ObjectStoreConfig {
  std::string store_name;
  std::optional<std::string> description;
  int64_t max_bytes = -1;   // -1: no limit
  uint64_t max_age_ns = 0;  // 0: no limit
  uint32_t chunk_size = kDefaultChunkSize;
  StorageType storage = StorageType::file;
  uint8_t replicas = 1;
  bool compression = false;
};

struct ObjectMeta {
  std::string name;
  std::optional<std::string> description;
  std::optional<ObjectMetaOptions> opts;
};

// Where put takes the object's bytes from: up to `capacity` bytes per call,
// 0 at the end.
class ObjectSource {
 public:
  virtual ~ObjectSource() = default;
  virtual size_t read(char* out, size_t capacity) = 0;
};

class SliceReader final : public ObjectSource {
 public:
  explicit SliceReader(std::string_view data) : data_(data) {}
  size_t read(char* out, size_t capacity) override;

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// One object being read, chunk by chunk, as the push consumer delivers.
class ObjectResult {
 public:
  ObjectResult(const ObjectResult&) = delete;
  ObjectResult& operator=(const ObjectResult&) = delete;
  ~ObjectResult();

  // Bytes placed in `out` (0: the end). Each chunk is waited for with the
  // connection's time-out (Timeout); a chunk beyond "chunks" is
  // ChunkMismatch. An empty chunk is passed over, not taken as the end.
  Result<size_t, StoreError> read(char* out, size_t capacity);
  // The digest of the chunks read must be the metadata's, exactly:
  // DigestMismatch. Call once, after the end.
  Result<void, StoreError> verify();

  ObjectInfo info;

  // The chunk subscription (none for an empty object).
  const nats::Subscription* subscriptionForTest() const {
    return subscription_ ? subscription_->subscription : nullptr;
  }

 private:
  friend class ObjectStore;
  explicit ObjectResult(ObjectInfo info) : info(std::move(info)) {}

  Sha256Stream digest_;
  std::unique_ptr<JetStreamSubscription> subscription_;
  std::optional<JetStreamMessage> current_msg_;
  size_t msg_pos_ = 0;
  uint32_t chunk_index_ = 0;
  bool eof_ = false;
};

class ObjectStore {
 public:
  // Checks the bucket name; chunk size 0 means 131072.
  static Result<ObjectStore, StoreError> init(const JetStream& js, std::string_view bucket, uint32_t chunk_size);

  std::string getMetaSubject(std::string_view name) const;
  std::string getChunkSubject(std::string_view nuid) const;

  // The newest metadata of `name`, also when it marks the object deleted;
  // ObjectNotFound when there is none.
  Result<ObjectInfo, StoreError> infoIncludingDeleted(std::string_view name) const;
  // Writes a new run, then the metadata (rolling up the subject), then
  // purges the replaced run. A failure before the metadata is stored purges
  // the new run and leaves the previous object as it was. When publishing
  // the metadata fails, the current metadata is read back first: if it names
  // the new run, the put succeeded; if it cannot be read, the new run is
  // kept and the publish error returned.
  Result<ObjectInfo, StoreError> put(const ObjectMeta& meta, ObjectSource& source) const;
  Result<ObjectInfo, StoreError> putBytes(const ObjectMeta& meta, std::string_view bytes) const;
  // An object whose metadata gives more than `max_size` bytes is refused
  // (ObjectTooLarge) before any chunk is asked for.
  Result<std::unique_ptr<ObjectResult>, StoreError> get(std::string_view name, uint64_t max_size = UINT64_MAX) const;
  Result<std::string, StoreError> getBytes(std::string_view name, uint64_t max_size = UINT64_MAX) const;
  Result<void, StoreError> purgeChunks(std::string_view nuid) const;
  Result<void, StoreError> publishMetaJson(const std::string& meta_subject, std::string_view json) const;

  JetStream js;
  std::string store_name;
  std::string stream_name;
  std::string chunk_subject_prefix;
  std::string meta_subject_prefix;
  uint32_t chunk_size = kDefaultChunkSize;

 private:
  explicit ObjectStore(const JetStream& js) : js(js) {}
};

// Creates the bucket's stream (every configuration field sent), then opens
// a handle for it. API refusals come back as their mapped errors.
Result<ObjectStore, StoreError> createStore(const JetStream& js, const ObjectStoreConfig& config);

}  // namespace qv::jetstream

// Object store handles, bucket creation, put and get.
#include "jetstream/object_store.h"

#include <algorithm>
#include <cstring>

#include "nats/connection.h"
#include "nats/nuid.h"
#include "nats/subscription.h"
#include "platform/log.h"

namespace qv::jetstream {

// Stores each object as a run of chunk messages on a subject ending in a fresh nuid, plus a
// metadata record that names the current run. put sends the chunks first and the metadata last, so
// readers keep finding the old run until the new one is complete. get looks up the record through
// infoIncludingDeleted and subscribes to the run it names; ObjectResult::read then copies the
// bytes out and feeds the digest that verify compares after the end.
size_t SliceReader::read(char* out, size_t capacity) {
  // pos_ never passes the size, so the subtraction cannot wrap. Ten bytes read with capacity 4
  // come out as 4, 4, 2 and then 0, which put takes as the end.
  size_t n = std::min(capacity, data_.size() - pos_);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n > 0) std::memcpy(out, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<ObjectStore, StoreError> ObjectStore::init(const JetStream& js, std::string_view bucket, uint32_t chunk_size) {
  if (auto r = validateOSBucketName(bucket); !r) return unexpected(r.error());
  ObjectStore os(js);
  os.store_name = bucket;
  os.stream_name = objectStreamName(bucket);
  os.chunk_subject_prefix = chunkSubjectPrefix(bucket);
  os.meta_subject_prefix = metaSubjectPrefix(bucket);
  // Kept as given, 0 included; put swaps in the default when it sizes its buffer.
  os.chunk_size = chunk_size;
  return os;
}

std::string ObjectStore::getMetaSubject(std::string_view name) const {
  return meta_subject_prefix + encodeObjectName(name);
}

std::string ObjectStore::getChunkSubject(std::string_view nuid) const {
  return chunk_subject_prefix + std::string(nuid);
}

Result<ObjectStore, StoreError> createStore(const JetStream& js, const ObjectStoreConfig& config) {
  // init checks the name too, but only after the stream exists; checking here means a bad name
  // creates nothing.
  if (auto r = validateOSBucketName(config.store_name); !r) return unexpected(r.error());
  StreamConfig stream;
  stream.name = objectStreamName(config.store_name);
  stream.description = config.description;
  // The two wildcards take in the chunks of every run and the metadata of every name, so one
  // stream holds the whole bucket.
  stream.subjects = {chunkSubjectPrefix(config.store_name) + ">", metaSubjectPrefix(config.store_name) + ">"};
  stream.retention = RetentionPolicy::limits;
  stream.max_bytes = config.max_bytes;
  stream.max_age = config.max_age_ns;
  stream.storage = config.storage;
  stream.compression = config.compression ? StoreCompression::s2 : StoreCompression::none;
  stream.num_replicas = config.replicas;
  stream.no_ack = false;
  // A full bucket refuses new messages. Dropping the oldest instead would cut chunks out of
  // objects that are still current.
  stream.discard = DiscardPolicy::new_;
  stream.duplicate_window = 0;
  // infoIncludingDeleted asks for the metadata with a direct get, which the server answers only
  // for streams that allow it.
  stream.allow_direct = true;
  // Without this the server rejects the Nats-Rollup header that publishMetaJson sets.
  stream.allow_rollup_hdrs = true;
  auto info = js.addStream(stream);
  if (!info) return unexpected(info.error());
  return ObjectStore::init(js, config.store_name, config.chunk_size);
}

Result<ObjectInfo, StoreError> ObjectStore::infoIncludingDeleted(std::string_view name) const {
  GetMsgOptions options;
  options.last_by_subj = getMetaSubject(name);
  options.direct = true;
  auto msg = js.getMsg(stream_name, options);
  if (!msg) {
    // Only a missing message becomes ObjectNotFound. put relies on this to tell a new name from a
    // lookup that failed.
    if (msg.error() == Error::MessageNotFound) return unexpected(StoreCode::ObjectNotFound);
    return unexpected(msg.error());
  }
  auto info = parseObjectInfo((*msg)->data());
  if (!info) return unexpected(info.error());
  return std::move(*info);
}

Result<void, StoreError> ObjectStore::purgeChunks(std::string_view nuid) const {
  StreamPurgeRequest request;
  // The filter confines the purge to one run; a purge without it would empty the whole bucket.
  request.filter = getChunkSubject(nuid);
  auto r = js.purgeStream(stream_name, request);
  if (!r) return unexpected(r.error());
  return {};
}

Result<void, StoreError> ObjectStore::publishMetaJson(const std::string& meta_subject, std::string_view json) const {
  auto msg = js.connection().newMsg();
  if (!msg) return unexpected(msg.error());
  if (auto r = (*msg)->setSubject(meta_subject); !r) return unexpected(r.error());
  if (auto r = (*msg)->setPayload(json, true); !r) return unexpected(r.error());
  // The stream keeps only this newest message on the metadata subject.
  if (auto r = (*msg)->headerSet("Nats-Rollup", "sub"); !r) return unexpected(r.error());
  auto ack = js.publishMsg(**msg);
  if (!ack) return unexpected(ack.error());
  return {};
}

Result<ObjectInfo, StoreError> ObjectStore::put(const ObjectMeta& meta, ObjectSource& source) const {
  if (meta.name.empty()) return unexpected(StoreCode::InvalidOSObjectName);
  // A new nuid for each put keeps its chunks apart from those of the run still being read.
  auto nuid = nats::nuid::nextString();
  if (!nuid) return unexpected(nuid.error());
  const std::string meta_subject = getMetaSubject(meta.name);

  std::optional<std::string> replaced_nuid;
  auto old = infoIncludingDeleted(meta.name);
  if (old) {
    // A record marked deleted leaves replaced_nuid unset, so the purge at the end is skipped.
    if (!old->deleted) replaced_nuid = old->nuid;
  } else if (!(old.error() == StoreCode::ObjectNotFound)) {
    // Stops before any chunk is sent: without the old record, the run to purge afterwards would be
    // unknown.
    return unexpected(old.error());
  }

  // Until the metadata names the new run, a failure removes what was written
  // of it, so the previous object stays the readable one.
  auto fail = [&](StoreError e) -> Result<ObjectInfo, StoreError> {
    // A failed clean-up is only logged, so the caller still gets the error that ended the put.
    if (auto purged = purgeChunks(*nuid); !purged) {
      log::warning(log::Scope::Nats, "Failed to clean up partial object upload: {s}",
                   {log::Arg::error(errorName(purged.error()))});
    }
    return unexpected(e);
  };

  // With an empty buffer the first read would return 0 and the object would be stored as empty.
  const uint32_t size_of_chunk = chunk_size == 0 ? kDefaultChunkSize : chunk_size;
  std::string buffer(size_of_chunk, '\0');
  const std::string chunk_subject = getChunkSubject(*nuid);
  Sha256Stream hash;
  ObjectInfo info;
  for (;;) {
    // Each non-empty read becomes one chunk, however short. With 131072-byte chunks, 300000 bytes
    // from a SliceReader go out as 131072, 131072 and 37856, giving chunks = 3.
    size_t n = source.read(buffer.data(), buffer.size());
    if (n == 0) break;
    std::string_view chunk(buffer.data(), n);
    hash.update(chunk);
    // Waiting for each acknowledgement before the next read keeps the chunks in the stream in
    // source order, which the digest depends on.
    auto ack = js.publish(chunk_subject, chunk);
    if (!ack) return fail(ack.error());
    info.size += n;
    info.chunks += 1;
  }
  info.digest = digestText(hash.finish());
  info.name = meta.name;
  info.description = meta.description;
  info.bucket = store_name;
  info.nuid = *nuid;
  info.opts = ObjectMetaOptions{chunk_size};
  info.deleted = false;
  if (auto r = publishMetaJson(meta_subject, serializeObjectInfo(info)); !r) {
    // A lost acknowledgement (a time-out) does not mean the metadata was not
    // stored; purging the run it names would destroy the object. Ask which
    // run is current before cleaning up.
    auto current = infoIncludingDeleted(meta.name);
    if (!current && !(current.error() == StoreCode::ObjectNotFound)) {
      log::warning(log::Scope::Nats, "Object metadata unconfirmed, new chunks kept: {s}",
                   {log::Arg::error(errorName(current.error()))});
      return unexpected(r.error());
    }
    // No record, or one naming another run, means nothing refers to the new chunks, so they can
    // go.
    if (!current || current->nuid != *nuid) return fail(r.error());
    // Stored after all: the put succeeded.
  }

  // Runs only once the metadata names the new run. A failure here leaves unreferenced chunks
  // behind but does not undo the put, so it is logged and not returned.
  if (replaced_nuid) {
    if (auto purged = purgeChunks(*replaced_nuid); !purged) {
      log::warning(log::Scope::Nats, "Failed to purge chunks of replaced object: {s}",
                   {log::Arg::error(errorName(purged.error()))});
    }
  }
  return info;
}

Result<ObjectInfo, StoreError> ObjectStore::putBytes(const ObjectMeta& meta, std::string_view bytes) const {
  SliceReader reader(bytes);
  return put(meta, reader);
}

Result<std::unique_ptr<ObjectResult>, StoreError> ObjectStore::get(std::string_view name, uint64_t max_size) const {
  if (name.empty()) return unexpected(StoreCode::InvalidOSObjectName);
  auto info = infoIncludingDeleted(name);
  if (!info) return unexpected(info.error());
  if (info->deleted) return unexpected(StoreCode::ObjectNotFound);
  if (info->size > max_size) return unexpected(StoreCode::ObjectTooLarge);
  std::unique_ptr<ObjectResult> result(new ObjectResult(std::move(*info)));
  // An empty object has no chunk to wait for. read returns 0 at once, and verify still compares
  // the digest of zero bytes.
  if (result->info.size == 0) {
    result->eof_ = true;
    return result;
  }
  auto inbox = js.connection().newInbox();
  if (!inbox) return unexpected(inbox.error());
  ConsumerConfig config;
  config.description = "Object chunk retrieval";
  config.deliver_subject = *inbox;
  // The chunks were stored before this consumer exists, so delivery has to start from the first
  // one.
  config.deliver_policy = DeliverPolicy::all;
  // read never acknowledges a chunk, so the consumer must not expect it.
  config.ack_policy = AckPolicy::none;
  config.max_ack_pending = 0;
  SubscribeOptions options;
  options.stream = stream_name;
  options.config = std::move(config);
  auto sub = js.subscribeSync(getChunkSubject(result->info.nuid), options);
  if (!sub) return unexpected(sub.error());
  // The consumer pushes the whole run without flow control, faster than a
  // reader may take it: under the default 64 MiB pending limit a large
  // object would be cut short as a slow consumer. Its chunks are bounded by
  // the object's size, which the reader holds in memory anyway.
  (*sub)->subscription->setPendingLimits(std::max<uint32_t>(result->info.chunks, 500000), 0);
  result->subscription_ = std::move(*sub);
  return result;
}

ObjectResult::~ObjectResult() = default;

Result<size_t, StoreError> ObjectResult::read(char* out, size_t capacity) {
  for (;;) {
    if (eof_ || !subscription_) return size_t{0};
    // A new message is taken only when the last is used up. A 10-byte chunk read with capacity 4
    // gives 4, 4 and 2 bytes over three calls.
    if (!current_msg_) {
      if (chunk_index_ >= info.chunks) {
        eof_ = true;
        return size_t{0};
      }
      nats::Connection& nc = subscription_->js.connection();
      auto next = nc.nextMsg(*subscription_->subscription, nc.options().timeout);
      if (!next) return unexpected(next.error());
      auto delivery = JetStreamMessage::create(nc, std::move(*next));
      if (!delivery) return unexpected(delivery.error());
      current_msg_.emplace(std::move(*delivery));
      msg_pos_ = 0;
      chunk_index_ += 1;
      // Hashes the whole chunk once on arrival, so the digest does not depend on the capacities
      // passed to read.
      digest_.update(current_msg_->msg->data());
      if (chunk_index_ > info.chunks) return unexpected(StoreCode::ChunkMismatch);
    }
    std::string_view data = current_msg_->msg->data();
    size_t n = std::min(capacity, data.size() - msg_pos_);
    if (n > 0) std::memcpy(out, data.data() + msg_pos_, n);
    msg_pos_ += n;
    if (msg_pos_ == data.size()) {
      current_msg_.reset();
      // Marks the end with the last byte of the last chunk, so the next call returns 0 without
      // waiting for a message.
      if (chunk_index_ >= info.chunks) eof_ = true;
    }
    // An empty chunk hands out nothing; it must not read as the end.
    if (n > 0 || capacity == 0 || eof_) return n;
  }
}

Result<void, StoreError> ObjectResult::verify() {
  std::string expected = digestText(digest_.finish());
  if (info.digest.size() != 52 || info.digest != expected) return unexpected(StoreCode::DigestMismatch);
  return {};
}

Result<std::string, StoreError> ObjectStore::getBytes(std::string_view name, uint64_t max_size) const {
  auto result = get(name, max_size);
  if (!result) return unexpected(result.error());
  ObjectResult& r = **result;
  auto out = readDeclared(r.info.size, StoreCode::ChunkMismatch,
                          [&](char* into, size_t capacity) { return r.read(into, capacity); });
  if (!out) return unexpected(out.error());
  // The bytes are returned only after the digest matches, whereas a caller of read gets them
  // before that is known.
  if (auto v = r.verify(); !v) return unexpected(v.error());
  return std::move(*out);
}

}  // namespace qv::jetstream

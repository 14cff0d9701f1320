// The object chunk pull.
#include "jetstream/chunk_pull.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "jetstream/transport.h"
#include "platform/log.h"
#include "platform/random.h"

namespace qv::jetstream {
namespace {

std::atomic<uint32_t> chunk_consumer_counter{0};

constexpr int64_t kChunkWaitNs = 10'000'000'000;
// Five minutes. The server removes a consumer left idle this long, so a reader that pauses for
// longer finds it gone and refill has to open a new one.
constexpr uint64_t kInactiveThresholdNs = 300'000'000'000;
constexpr uint32_t kChunksPerPull = 8;
constexpr int kReopenings = 5;

// The part of the metadata record the reader needs.
struct PullInfo {
  std::string nuid;
  uint64_t size = 0;
  std::string digest;
  uint32_t chunks = 0;
  bool deleted = false;
};

Result<PullInfo, DecodeError> parsePullInfo(std::string_view text) {
  auto value = parseAnswerJson(text);
  if (!value) return unexpected(value.error());
  if (!value->isObject()) return unexpected(DecodeError::UnexpectedToken);
  PullInfo info;
  // nuid is the one required member. Without "chunks" the count stays 0 and the object reads as
  // empty; without "digest" verify checks the count alone.
  Fields f(*value);
  f.req("nuid", info.nuid);
  f.def("size", info.size);
  f.def("digest", info.digest);
  f.def("chunks", info.chunks);
  f.def("deleted", info.deleted);
  if (!f.ok()) return unexpected(f.error());
  return info;
}

}  // namespace

std::string chunkConsumerName() {
  // Process 4120 on its fourth call gets "qvh4120x3-" and 16 hex digits. The counter separates
  // calls within a process; the random part separates processes on different hosts that share a
  // pid.
  uint32_t n = chunk_consumer_counter.fetch_add(1);
  std::string name = "qvh" + std::to_string(static_cast<long long>(getpid())) + "x" + std::to_string(n);
  uint8_t random[8] = {};
  if (!platform::randomBytes(random, sizeof random)) {
    // Without the system generator, fall back on a clock reading: still
    // unlikely to repeat across processes.
    uint64_t t = static_cast<uint64_t>(monotonicNowNs());
    std::memcpy(random, &t, sizeof random);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  name.push_back('-');
  for (uint8_t b : random) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 15]);
  }
  return name;
}

Result<std::unique_ptr<PullSubscription>, StoreError> ObjectPull::openChunks(Transport& t, const std::string& stream,
                                                                             const std::string& chunk_subject,
                                                                             uint64_t start_seq) {
  std::string name = chunkConsumerName();
  ConsumerConfig config;
  config.name = name;
  config.durable_name = name;
  // Stream sequences start at 1, so 0 is free to mean "from the first chunk". The start sequence
  // and the by_start_sequence policy must be set together.
  if (start_seq != 0) config.opt_start_seq = start_seq;
  config.deliver_policy = start_seq != 0 ? DeliverPolicy::by_start_sequence : DeliverPolicy::all;
  config.ack_policy = AckPolicy::none;
  config.inactive_threshold = kInactiveThresholdNs;
  PullSubscribeOptions options;
  options.stream = stream;
  options.config = std::move(config);
  auto sub = t.js().pullSubscribe(chunk_subject, name, options);
  if (!sub) return unexpected(sub.error());
  (*sub)->slots.pull_depth = 1;
  (*sub)->max_bytes = std::nullopt;
  (*sub)->idle_after_first = TimeoutValue::duration(kChunkWaitNs);
  return std::move(*sub);
}

Result<std::unique_ptr<ObjectPull>, StoreError> ObjectPull::open(Transport& t, std::string_view bucket,
                                                                 std::string_view name) {
  std::unique_ptr<ObjectPull> reader(new ObjectPull(t));
  reader->stream = objectStreamName(bucket);
  GetMsgOptions options;
  options.last_by_subj = metaSubjectPrefix(bucket) + encodeObjectName(name);
  options.direct = true;
  auto msg = t.js().getMsg(reader->stream, options);
  if (!msg) {
    if (msg.error() == Error::MessageNotFound) return unexpected(StoreCode::ObjectNotFound);
    return unexpected(msg.error());
  }
  auto info = parsePullInfo((*msg)->data());
  msg->reset();
  if (!info) return unexpected(info.error());
  // A deleted object can still have a metadata record, so the lookup above succeeds and the flag
  // has to be turned into ObjectNotFound here.
  if (info->deleted) return unexpected(StoreCode::ObjectNotFound);
  reader->chunk_subject = chunkSubjectPrefix(bucket) + info->nuid;
  auto sub = openChunks(t, reader->stream, reader->chunk_subject, 0);
  if (!sub) return unexpected(sub.error());
  reader->sub_ = std::move(*sub);
  reader->size = info->size;
  reader->digest = std::move(info->digest);
  reader->chunks = info->chunks;
  return reader;
}

ObjectPull::~ObjectPull() {
  // The fetched messages go before the subscription they came from, whatever order the members are
  // declared in.
  batch_.reset();
  sub_.reset();
}

Result<void, StoreError> ObjectPull::refill() {
  // The subtraction is unsigned, so the caller must make sure chunk_index is below chunks, as read
  // does. An object of 20 chunks is asked for as 8, 8 and 4 when each pull comes back full.
  const size_t want = std::min<uint32_t>(chunks - chunk_index, kChunksPerPull);
  int attempts_left = kReopenings;
  for (;;) {
    auto fetched = sub_->fetch(want, TimeoutValue::duration(kChunkWaitNs));
    if (fetched) {
      if (fetched->messages.empty()) return unexpected(StoreCode::ObjectTruncated);
      batch_.emplace(std::move(*fetched));
      bi_ = 0;
      return {};
    }
    const Error e = fetched.error();
    if (e != Error::NoResponders && e != Error::ConsumerSequenceMismatch) return unexpected(e);
    // The count starts afresh for each refill: up to five reopenings, so six fetches, before the
    // error is passed on. A failed reopening is not retried.
    if (attempts_left == 0) return unexpected(e);
    attempts_left -= 1;
    log::warning(log::Scope::Libqv,
                 "object reader: consumer gone at chunk {d} of {d} ({s}) \xe2\x80\x94 reopening from stream seq {d}",
                 {chunk_index, chunks, errorName(e), next_seq});
    // read calls refill only with its batch used up, so once a chunk has been read, next_seq is
    // just past the last one handed out and the new consumer resumes there without repeating it.
    auto sub = openChunks(*t_, stream, chunk_subject, next_seq);
    if (!sub) return unexpected(sub.error());
    sub_ = std::move(*sub);
  }
}

// Serves bytes from at most one chunk per call, so a short count is not the end. With a payload of
// 100 and a capacity of 64, one call returns 64 and leaves pos_ at 64; the next returns 36 and
// moves on to the following chunk.
Result<size_t, StoreError> ObjectPull::read(char* out, size_t capacity) {
  for (;;) {
    if (eof) return size_t{0};
    if (batch_ && bi_ < batch_->messages.size()) {
      const JetStreamMessage& chunk = batch_->messages[bi_];
      std::string_view payload = chunk.msg->data();
      size_t n = std::min(payload.size() - pos_, capacity);
      if (n > 0) std::memcpy(out, payload.data() + pos_, n);
      pos_ += n;
      if (pos_ == payload.size()) {
        next_seq = chunk.metadata.sequence.stream + 1;
        hasher_.update(payload);
        bi_ += 1;
        pos_ = 0;
        chunk_index += 1;
        if (chunk_index >= chunks) eof = true;
      }
      // An empty chunk hands out nothing; it is passed over, not taken as
      // the end of the object.
      if (n > 0 || capacity == 0 || eof) return n;
      continue;
    }
    if (batch_) {
      batch_.reset();
      bi_ = 0;
    }
    // Reached with no chunks left only when the object has none: otherwise eof was already set
    // with the last chunk.
    if (chunk_index >= chunks) {
      eof = true;
      return size_t{0};
    }
    if (auto r = refill(); !r) return unexpected(r.error());
  }
}

Result<std::string, StoreError> ObjectPull::readAll() {
  auto out = readDeclared(size, StoreCode::ObjectTruncated,
                          [&](char* into, size_t capacity) { return read(into, capacity); });
  if (!out) return unexpected(out.error());
  if (auto v = verify(); !v) return unexpected(v.error());
  return std::move(*out);
}

Result<void, StoreError> ObjectPull::verify() {
  // Checked before the digest, so a partial read is reported as truncated and not as a mismatch.
  if (chunk_index < chunks) return unexpected(StoreCode::ObjectTruncated);
  if (digest.empty()) return {};
  if (digest != digestText(hasher_.finish())) return unexpected(StoreCode::ObjectDigestMismatch);
  return {};
}

}  // namespace qv::jetstream

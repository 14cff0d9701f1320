// The write buffer. An append takes every chunk it needs before copying a
// byte, so a refused append changes nothing the consumer can see.
#include "nats/write_buffer.h"

#include <algorithm>
#include <cstring>

#include "nats/fatal.h"
#include "nats/short_lock.h"

namespace qv::nats {

ConcurrentWriteBuffer::ConcurrentWriteBuffer(QueueConfig config)
    : chunks_(config.max_pool_size, config.max_chunks), max_size_(config.max_size), soft_limit_(config.soft_limit) {}

// The slices go in as one unit under one lock, so appends from different threads do not
// interleave. Without `metered` the byte limit is skipped, but chunks must still be obtained;
// `secret` marks each chunk that receives bytes.
Result<void> ConcurrentWriteBuffer::pushSliceInner(std::initializer_list<std::string_view> slices, bool metered,
                                                   bool secret) {
  size_t len = 0;
  for (auto s : slices) len += s.size();
  auto lock = lockShort(mutex_);
  if (!lock) return unexpected(fromTaskError(lock.error()));
  if (is_closed_) return unexpected(Error::Closed);
  // A max_size_ of 0 means no byte limit. With a limit of 100, the soft form accepts 150 bytes
  // into an empty buffer but refuses 100 when 1 is queued; the hard form refuses both.
  if (metered && max_size_ != 0) {
    if (soft_limit_) {
      if (items_available_ > 0 && items_available_ + len > max_size_) return unexpected(Error::NoSpace);
    } else if (len > max_size_ || items_available_ + len > max_size_) {
      return unexpected(Error::OutOfMemory);
    }
  }
  // Placed after the closed check, so an empty append to a closed buffer still reports Closed.
  if (len == 0) return {};

  ByteChunk* tail = chunks_.tail;
  // A sealed tail counts as full even if it has free bytes, because a chunk may be linked behind
  // it.
  size_t room = (tail && !tail->is_sealed) ? kWriteChunkSize - tail->write_pos : 0;
  // Strictly less: an append that fills the chunk exactly must take the path below, which seals
  // it.
  if (len < room) {
    // The common case: the frame fits the open chunk and leaves it open.
    uint8_t* at = tail->data + tail->write_pos;
    for (auto s : slices) {
      if (s.empty()) continue;  // an empty view may carry a null pointer
      std::memcpy(at, s.data(), s.size());
      at += s.size();
    }
    tail->write_pos += len;
    tail->holds_secret |= secret;
    return queuedLocked(len);
  }
  // Rounds up what does not fit in the tail: an excess of one chunk plus one byte needs two new
  // chunks, and an exact fit needs none.
  size_t needed = len > room ? (len - room + kWriteChunkSize - 1) / kWriteChunkSize : 0;
  ByteChunk* fresh = nullptr;  // new chunks, linked through next, in order
  ByteChunk* fresh_tail = nullptr;
  for (size_t i = 0; i < needed; ++i) {
    auto c = chunks_.allocateChunk();
    if (!c) {
      // None of these chunks is linked into the queue yet, so returning them undoes the append.
      // The next pointer is read before its chunk is given up.
      while (fresh) {
        ByteChunk* next = fresh->next;
        chunks_.recycleChunk(fresh);
        fresh = next;
      }
      return unexpected(c.error());
    }
    (*c)->resetPositions();
    if (fresh_tail) {
      fresh_tail->next = *c;
    } else {
      fresh = *c;
    }
    fresh_tail = *c;
  }

  ByteChunk* target = room > 0 ? tail : nullptr;
  for (auto s : slices) {
    const char* p = s.data();
    size_t left = s.size();
    while (left > 0) {
      // `fresh` cannot be null here, because `needed` covered every byte beyond the tail's room.
      // It advances before the link is cleared, or the remaining new chunks would be lost.
      if (!target || target->write_pos == kWriteChunkSize) {
        target = fresh;
        fresh = fresh->next;
        target->next = nullptr;
        chunks_.linkTail(target);
      }
      size_t n = std::min(left, kWriteChunkSize - target->write_pos);
      std::memcpy(target->data + target->write_pos, p, n);
      target->holds_secret |= secret;
      target->write_pos += n;
      // The seal lets gatherReadSlices go past this chunk to the next one.
      if (target->write_pos == kWriteChunkSize) target->is_sealed = true;
      p += n;
      left -= n;
    }
  }
  return queuedLocked(len);
}

Result<void> ConcurrentWriteBuffer::queuedLocked(size_t len) {
  items_available_ += len;
  // One wake-up per wait of the flusher: appends made while it is already
  // awake, or already woken, find the flag cleared and leave it alone.
  if (consumer_waiting_) {
    consumer_waiting_ = false;
    data_cond_.signal();
  }
  return {};
}

// Returning reserves nothing: another thread may use the space first, so the append checks again.
// A request above the limit waits for an empty buffer, the state in which a soft-limited append
// accepts it.
Result<void> ConcurrentWriteBuffer::waitForSpace(size_t n, std::optional<platform::MonoTime> deadline) {
  auto lock = lockShort(mutex_);
  if (!lock) return unexpected(fromTaskError(lock.error()));
  if (max_size_ == 0) return {};
  auto r = space_cond_.wait(*lock, deadline,
                            [&] { return is_closed_ || items_available_ == 0 || items_available_ + n <= max_size_; });
  if (!r) return unexpected(fromTaskError(r.error()));
  if (is_closed_) return unexpected(Error::Closed);
  return {};
}

// Moves the chunks by relinking, without copying bytes. Both locks, source first, are held to the
// end, so no reader finds the bytes in both buffers or in neither. The destination's chunk limit
// is checked, its byte limit is not.
Result<void> ConcurrentWriteBuffer::moveToBuffer(ConcurrentWriteBuffer& destination) {
  if (&destination == this) return {};
  platform::Lock source_lock(mutex_);
  platform::Lock destination_lock(destination.mutex_);
  if (!chunks_.head) return {};
  if (destination.is_closed_) return unexpected(Error::Closed);
  size_t count = chunks_.linkedChunks();
  size_t dest_max = destination.chunks_.maxChunks();
  // The min keeps the unsigned subtraction from wrapping: a limit of 10 with 7 chunks leaves 3,
  // and with 12 chunks leaves 0.
  if (dest_max != 0 && count > dest_max - std::min(dest_max, destination.chunks_.total_chunks)) {
    return unexpected(Error::ChunkLimitExceeded);
  }
  // gatherReadSlices stops at an unsealed chunk, so an open one in mid-chain would hold back the
  // moved bytes behind it.
  if (destination.chunks_.tail) destination.chunks_.tail->is_sealed = true;
  destination.chunks_.linkTail(chunks_.head);
  // Only the first moved chunk was passed to linkTail; the others already follow it through next,
  // so the tail must jump to the last of them.
  destination.chunks_.tail = chunks_.tail;
  destination.items_available_ += items_available_;
  destination.chunks_.total_chunks += count;
  destination.consumer_waiting_ = false;
  destination.data_cond_.signal();

  chunks_.head = nullptr;
  chunks_.tail = nullptr;
  chunks_.total_chunks -= count;
  items_available_ = 0;
  notifySpaceLocked();
  return {};
}

// Waits for bytes, a close or a wake, then describes the queued bytes without removing them. They
// stay counted until VectorGather::consume, so an unfinished write can be gathered again.
Result<VectorGather> ConcurrentWriteBuffer::gatherReadSlices() {
  auto lock = lockShort(mutex_);
  if (!lock) return unexpected(fromTaskError(lock.error()));
  auto waited = data_cond_.wait(*lock, std::nullopt, [this] {
    bool ready = items_available_ > 0 || is_closed_ || wakes_ > 0;
    // Set before every sleep, so an append after a spurious wake-up still
    // signals.
    consumer_waiting_ = !ready;
    return ready;
  });
  consumer_waiting_ = false;
  // Bytes come before every other outcome, so what was queued before a close is still handed out.
  // With none left, Closed wins over a wake, which is reported as Timeout; several wakes collapse
  // into one.
  if (items_available_ == 0) {
    bool woken = wakes_ > 0;
    wakes_ = 0;
    if (is_closed_) return unexpected(Error::Closed);
    if (woken) return unexpected(Error::Timeout);
    return unexpected(fromTaskError(waited.error()));
  }
  wakes_ = 0;
  VectorGather g;
  g.buffer = this;
  // The reset count, head chunk and read position let consumeBytesInternal detect that the queue's
  // front has changed since this gather.
  g.reset_id = reset_id_;
  g.first_chunk = chunks_.head;
  g.first_chunk_read_pos = chunks_.head->read_pos;
  for (ByteChunk* c = chunks_.head; c; c = c->next) {
    size_t n = c->write_pos - c->read_pos;
    if (n > 0) {
      g.slices[g.count].iov_base = c->data + c->read_pos;
      g.slices[g.count].iov_len = n;
      ++g.count;
      g.total_bytes += n;
    }
    // An unsealed chunk is the last one. Later appends write beyond the length recorded here, so
    // they do not alter the gathered bytes.
    if (!c->is_sealed || g.count == kMaxGatherSlices) break;
  }
  return g;
}

// Consuming less than was gathered is allowed, as after a short socket write. Once bytes have been
// consumed the snapshot is out of date, and a new gather is needed.
Result<void> VectorGather::consume(size_t bytes_consumed) {
  if (bytes_consumed > total_bytes) {
    fatalStop("Attempting to consume %zu bytes but only %zu were gathered", bytes_consumed, total_bytes);
  }
  return buffer->consumeBytesInternal(*this, bytes_consumed);
}

Result<void> ConcurrentWriteBuffer::consumeBytesInternal(const VectorGather& gather, size_t n) {
  auto lock = lockShort(mutex_);
  if (!lock) return unexpected(fromTaskError(lock.error()));
  // Checked first because a recycled chunk may become the head again at the same address and read
  // position, which the next test could not tell apart.
  if (reset_id_ != gather.reset_id) return unexpected(Error::BufferReset);
  if (chunks_.head != gather.first_chunk || chunks_.head->read_pos != gather.first_chunk_read_pos) {
    return unexpected(Error::ConcurrentConsumer);
  }
  if (n > items_available_) {
    fatalStop("Attempting to consume %zu bytes but only %zu available", n, items_available_);
  }
  items_available_ -= n;
  notifySpaceLocked();
  size_t remaining = n;
  // With 10 unread bytes in the head and 30 in the next chunk, consuming 25 drops the head and
  // advances the next by 15.
  while (chunks_.head && remaining > 0) {
    ByteChunk* head = chunks_.head;
    size_t take = std::min(head->write_pos - head->read_pos, remaining);
    head->read_pos += take;
    remaining -= take;
    if (!head->fullyConsumed()) break;
    chunks_.dropConsumedHead();
  }
  return {};
}

// Discards queued bytes and also reopens a closed buffer. The new reset id makes an outstanding
// gather fail with BufferReset instead of consuming newer bytes.
void ConcurrentWriteBuffer::reset() {
  platform::Lock lock(mutex_);
  chunks_.recycleAll();
  items_available_ = 0;
  is_closed_ = false;
  ++reset_id_;
  data_cond_.broadcast();
  notifySpaceLocked();
}

// Queued bytes stay available to the consumer, while appends are refused and threads waiting for
// space return Closed.
void ConcurrentWriteBuffer::close() {
  platform::Lock lock(mutex_);
  is_closed_ = true;
  data_cond_.broadcast();
  notifySpaceLocked();
}

// The count keeps a wake that arrives while nobody waits, so the next gather sees it. Clearing the
// flag spares the next append a second signal.
void ConcurrentWriteBuffer::wake() {
  platform::Lock lock(mutex_);
  ++wakes_;
  consumer_waiting_ = false;
  data_cond_.signal();
}

size_t ConcurrentWriteBuffer::itemsAvailable() {
  platform::Lock lock(mutex_);
  return items_available_;
}
size_t ConcurrentWriteBuffer::totalChunks() {
  platform::Lock lock(mutex_);
  return chunks_.total_chunks;
}
size_t ConcurrentWriteBuffer::pooledChunks() {
  platform::Lock lock(mutex_);
  return chunks_.pooledChunks();
}
size_t ConcurrentWriteBuffer::linkedChunks() {
  platform::Lock lock(mutex_);
  return chunks_.linkedChunks();
}
uint64_t ConcurrentWriteBuffer::resetId() {
  platform::Lock lock(mutex_);
  return reset_id_;
}

// Positions are copied under the lock, but the chunk pointers refer to live chunks that later
// calls may change or recycle.
std::vector<ConcurrentWriteBuffer::ChunkView> ConcurrentWriteBuffer::chunksForTest() {
  platform::Lock lock(mutex_);
  std::vector<ChunkView> out;
  for (ByteChunk* c = chunks_.head; c; c = c->next) out.push_back({c, c->write_pos, c->read_pos, c->is_sealed});
  return out;
}

}  // namespace qv::nats

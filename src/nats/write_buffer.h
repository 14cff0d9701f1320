// The connection's outbound byte queue: producers append whole protocol frames
// from any thread; one consumer (the socket's flusher) gathers up to 16 ranges
// without copying, writes them and then consumes what the socket took.
//
// Limits: with soft_limit a metered append to a non-empty buffer that would
// pass max_size fails with NoSpace (the producer waits with waitForSpace and
// tries again); without it (the reconnect buffer) a metered append that would
// pass max_size fails with OutOfMemory. Unmetered appends (PING, PONG, SUB,
// UNSUB, CONNECT) ignore the limit. A failed append leaves no bytes behind, and
// each append or appendMany lands contiguously, so frames never interleave.
//
// Safe for concurrent use; the gathered ranges stay valid until consumed,
// because only the consumer unlinks chunks and producers write beyond a
// chunk's write position. Lock order: a source buffer before its destination
// (moveToBuffer); never held during socket I/O.
// Errors: Closed, NoSpace, OutOfMemory, ChunkLimitExceeded, Canceled, Timeout
// (gather after a wake), BufferReset and ConcurrentConsumer (consume).
#pragma once
#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "nats/chunks.h"
#include "nats/concurrent_queue.h"
#include "nats/errors.h"
#include "platform/task.h"

namespace qv::nats {

class ConcurrentWriteBuffer;

constexpr size_t kWriteChunkSize = 65536;
constexpr size_t kMaxGatherSlices = 16;
using ByteChunk = Chunk<uint8_t, kWriteChunkSize>;

// One gather: the ranges to write, handed back to consume().
struct VectorGather {
  uint64_t reset_id = 0;
  const ByteChunk* first_chunk = nullptr;
  size_t first_chunk_read_pos = 0;
  std::array<iovec, kMaxGatherSlices> slices{};
  size_t count = 0;
  size_t total_bytes = 0;
  ConcurrentWriteBuffer* buffer = nullptr;

  // Marks the first `bytes_consumed` gathered bytes written.
  Result<void> consume(size_t bytes_consumed);
};

class ConcurrentWriteBuffer {
 public:
  explicit ConcurrentWriteBuffer(QueueConfig config = {});
  ConcurrentWriteBuffer(const ConcurrentWriteBuffer&) = delete;
  ConcurrentWriteBuffer& operator=(const ConcurrentWriteBuffer&) = delete;

  Result<void> append(std::string_view bytes) { return pushSliceInner({bytes}, true); }
  Result<void> appendUnmetered(std::string_view bytes) { return pushSliceInner({bytes}, false); }
  // Unmetered, and the chunks it lands in are zeroed before they are reused
  // or freed (a CONNECT line with credentials).
  Result<void> appendSecret(std::string_view bytes) { return pushSliceInner({bytes}, false, true); }
  // Three slices (command line, payload, CR LF) as one unit, one limit check.
  Result<void> appendMany(std::string_view a, std::string_view b, std::string_view c) {
    return pushSliceInner({a, b, c}, true);
  }
  // A published frame as one unit: line, header block (may be empty),
  // payload and the closing CR LF.
  Result<void> appendFrame(std::string_view line, std::string_view headers, std::string_view payload) {
    return pushSliceInner({line, headers, payload, "\r\n"}, true);
  }
  Result<void> pushSliceInner(std::initializer_list<std::string_view> slices, bool metered, bool secret = false);

  // Waits until a metered append of n bytes would pass the limit check, at
  // most until `deadline` (Timeout).
  Result<void> waitForSpace(size_t n, std::optional<platform::MonoTime> deadline = std::nullopt);
  // Hands every chunk to the end of `destination` without copying.
  Result<void> moveToBuffer(ConcurrentWriteBuffer& destination);

  // Blocks until bytes are queued; Closed, Timeout (woken) or Canceled.
  Result<VectorGather> gatherReadSlices();
  // Drops everything queued and reopens the buffer.
  void reset();
  void close();
  void wake();

  size_t itemsAvailable();
  size_t totalChunks();
  size_t pooledChunks();
  size_t linkedChunks();
  uint64_t resetId();

  struct ChunkView {
    const ByteChunk* chunk;
    size_t write_pos, read_pos;
    bool is_sealed;
  };
  std::vector<ChunkView> chunksForTest();

 private:
  friend struct VectorGather;
  Result<void> consumeBytesInternal(const VectorGather& gather, size_t n);
  // Counts `len` appended bytes and wakes the flusher if it sleeps.
  Result<void> queuedLocked(size_t len);
  void notifySpaceLocked() {
    if (soft_limit_ && max_size_ != 0) space_cond_.broadcast();
  }

  platform::Mutex mutex_;  // guards everything below and the chunk positions
  platform::Condition data_cond_;
  platform::Condition space_cond_;
  ChunkList<uint8_t, kWriteChunkSize> chunks_;
  size_t items_available_ = 0;
  uint64_t reset_id_ = 0;
  size_t wakes_ = 0;
  bool consumer_waiting_ = false;  // the flusher sleeps on data_cond_, not yet signalled
  bool is_closed_ = false;
  const size_t max_size_;
  const bool soft_limit_;
};

}  // namespace qv::nats

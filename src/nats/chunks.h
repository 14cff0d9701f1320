// The chunk list under the client's queues: fixed-size chunks linked head to
// tail, and a small pool of spare chunks reused last-in first-out. Not
// thread-safe on its own: the owning queue holds its lock around every call.
#pragma once
#include <string.h>

#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

#include "nats/errors.h"

namespace qv::nats {

template <class T, size_t N>
struct Chunk {
  size_t write_pos = 0;
  size_t read_pos = 0;
  Chunk* next = nullptr;
  bool is_sealed = false;
  bool holds_secret = false;  // zeroed before it is reused or freed
  T data[N];

  void resetPositions() {
    write_pos = 0;
    read_pos = 0;
    next = nullptr;
    is_sealed = false;
  }
  bool fullyConsumed() const { return is_sealed && read_pos >= write_pos; }
};

template <class T, size_t N>
class ChunkList {
 public:
  using ChunkT = Chunk<T, N>;

  ChunkList(size_t max_pool_size, size_t max_chunks) : pool_max_(max_pool_size), max_chunks_(max_chunks) {}
  ChunkList(const ChunkList&) = delete;
  ChunkList& operator=(const ChunkList&) = delete;
  ~ChunkList() {
    for (ChunkT* c = head; c;) {
      ChunkT* next = c->next;
      wipeIfSecret(c);
      delete c;
      c = next;
    }
    for (ChunkT* c : pool_) delete c;
  }

  // A spare chunk (the most recently recycled) or a new one.
  Result<ChunkT*> allocateChunk() {
    if (!pool_.empty()) {
      ChunkT* c = pool_.back();
      pool_.pop_back();
      return c;
    }
    if (max_chunks_ != 0 && total_chunks >= max_chunks_) return unexpected(Error::ChunkLimitExceeded);
    ChunkT* c = new (std::nothrow) ChunkT;
    if (!c) return unexpected(Error::OutOfMemory);
    ++total_chunks;
    return c;
  }

  // Keeps the chunk as a spare while the pool has room, else frees it.
  void recycleChunk(ChunkT* c) {
    wipeIfSecret(c);
    if (pool_.size() < pool_max_) {
      try {
        pool_.push_back(c);
        c->resetPositions();
        return;
      } catch (const std::bad_alloc&) {
      }
    }
    delete c;
    --total_chunks;
  }

  void linkTail(ChunkT* c) {
    if (tail) {
      tail->next = c;
    } else {
      head = c;
    }
    tail = c;
  }

  // Unlinks the head while it is sealed and fully read.
  void dropConsumedHead() {
    while (head && head->fullyConsumed()) {
      ChunkT* c = head;
      head = c->next;
      if (tail == c) tail = nullptr;
      recycleChunk(c);
    }
  }

  void recycleAll() {
    while (head) {
      ChunkT* c = head;
      head = c->next;
      recycleChunk(c);
    }
    tail = nullptr;
  }

  size_t linkedChunks() const {
    size_t n = 0;
    for (ChunkT* c = head; c; c = c->next) ++n;
    return n;
  }
  size_t pooledChunks() const { return pool_.size(); }
  size_t maxChunks() const { return max_chunks_; }

  ChunkT* head = nullptr;
  ChunkT* tail = nullptr;
  size_t total_chunks = 0;  // allocated and not freed, spares included

 private:
  static void wipeIfSecret(ChunkT* c) {
    if constexpr (std::is_trivially_copyable_v<T>) {
      if (c->holds_secret) explicit_bzero(c->data, c->write_pos * sizeof(T));
    }
    c->holds_secret = false;
  }

  std::vector<ChunkT*> pool_;
  size_t pool_max_;
  size_t max_chunks_;
};

}  // namespace qv::nats

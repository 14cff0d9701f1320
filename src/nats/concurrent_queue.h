// A blocking first-in first-out queue of items in fixed-size chunks: the
// message queue of every subscription (ConcurrentQueue<MessagePtr, 1024>).
//
// Safe for any number of pushers and poppers. A push wakes one sleeping
// popper unless a wake-up is already on its way; a popper that leaves items
// behind passes the wake-up on to the next sleeper. Close wakes all. A wake()
// ends one blocked (or the next) pop with Timeout, or one waitWake, without
// closing the queue.
// Items still queued are destroyed with the queue.
// Errors: Closed, NoSpace (soft limit), OutOfMemory (hard limit or chunk
// allocation), ChunkLimitExceeded, Timeout, Canceled (lock or wait cancelled).
#pragma once
#include <optional>
#include <utility>

#include "nats/chunks.h"
#include "nats/errors.h"
#include "nats/short_lock.h"
#include "platform/task.h"

namespace qv::nats {

struct QueueConfig {
  size_t max_pool_size = 8;
  size_t max_chunks = 0;
  size_t max_size = 0;  // bytes of item storage; 0 = unbounded
  bool soft_limit = false;
};

template <class T, size_t N>
class ConcurrentQueue {
 public:
  explicit ConcurrentQueue(QueueConfig config = {})
      : chunks_(config.max_pool_size, config.max_chunks),
        max_items_(config.max_size / sizeof(T)),
        soft_limit_(config.soft_limit) {}
  ConcurrentQueue(const ConcurrentQueue&) = delete;
  ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

  Result<void> push(T item) {
    size_t pushed = 0;
    return pushBatch(&item, 1, pushed);
  }

  // Pushes items[0..n) in order under one lock, with one wake-up for all of
  // them. `pushed` says how many went in; on an error the items from there on
  // stay where they are, untouched.
  Result<void> pushBatch(T* items, size_t n, size_t& pushed) {
    pushed = 0;
    auto lock = lockShort(mutex_);
    if (!lock) return unexpected(fromTaskError(lock.error()));
    if (is_closed_) return unexpected(Error::Closed);
    Result<void> r;
    while (pushed < n) {
      r = pushLocked(items[pushed]);
      if (!r) break;
      ++pushed;
    }
    signalOneLocked();
    return r;
  }

  // The next item; Closed once closed and empty; Timeout at the deadline or
  // after a wake(); Canceled.
  Result<T> pop(platform::Timeout timeout = platform::Timeout::none()) {
    T item;
    auto r = popBatch(&item, 1, timeout);
    if (!r) return unexpected(r.error());
    return item;
  }

  // Up to `max` items in queue order into out[0..], under one lock: waits as
  // pop does while none is queued, and returns how many were taken (at least
  // one) or pop's errors.
  Result<size_t> popBatch(T* out, size_t max, platform::Timeout timeout = platform::Timeout::none()) {
    auto lock = lockShort(mutex_);
    if (!lock) return unexpected(fromTaskError(lock.error()));
    // Items already queued need no trip through the condition, whose wait
    // registers with the task's stop token each time.
    if (items_available_ == 0) {
      ++waiters_;
      auto waited = data_cond_.wait(*lock, timeout.deadline(), [this] {
        signal_pending_ = false;
        return items_available_ > 0 || is_closed_ || wakes_ > 0;
      });
      --waiters_;
      if (items_available_ == 0) {
        wakes_ = 0;
        if (is_closed_) return unexpected(Error::Closed);
        if (!waited && waited.error() == platform::TaskError::Canceled) return unexpected(Error::Canceled);
        return unexpected(Error::Timeout);
      }
    }
    wakes_ = 0;
    size_t n = 0;
    while (n < max && items_available_ > 0) out[n++] = std::move(*popLocked());
    signalOneLocked();
    return n;
  }

  // Waits for a wake() without taking any item: for the queue's one reader,
  // when it acts on wake-ups alone and leaves what is queued to a later pop
  // (a pop waiting beside it could miss a push's signal). Ok on a wake, one
  // that came before the wait included; Closed; Timeout at the deadline;
  // Canceled.
  Result<void> waitWake(platform::Timeout timeout) {
    auto lock = lockShort(mutex_);
    if (!lock) return unexpected(fromTaskError(lock.error()));
    // Not counted among the poppers: a push signals them, not this wait.
    auto waited = data_cond_.wait(*lock, timeout.deadline(), [this] {
      signal_pending_ = false;
      return is_closed_ || wakes_ > 0;
    });
    if (wakes_ > 0) {
      wakes_ = 0;
      return {};
    }
    if (is_closed_) return unexpected(Error::Closed);
    if (!waited && waited.error() == platform::TaskError::Canceled) return unexpected(Error::Canceled);
    return unexpected(Error::Timeout);
  }

  std::optional<T> tryPop() {
    platform::Lock lock(mutex_);
    return popLocked();
  }

  void wake() {
    platform::Lock lock(mutex_);
    ++wakes_;
    signal_pending_ = true;
    data_cond_.signal();
  }

  void close() {
    platform::Lock lock(mutex_);
    is_closed_ = true;
    data_cond_.broadcast();
    if (soft_limit_ && max_items_ != 0) space_cond_.broadcast();
  }

  size_t size() {
    platform::Lock lock(mutex_);
    return items_available_;
  }
  bool isClosed() {
    platform::Lock lock(mutex_);
    return is_closed_;
  }
  size_t totalChunks() {
    platform::Lock lock(mutex_);
    return chunks_.total_chunks;
  }
  size_t pooledChunks() {
    platform::Lock lock(mutex_);
    return chunks_.pooledChunks();
  }

 private:
  // Caller holds mutex_. Wakes one sleeping popper when there is something to
  // take and no earlier wake-up is still unanswered: a burst of pushes costs
  // one wake-up, not one per item.
  void signalOneLocked() {
    if (items_available_ > 0 && waiters_ > 0 && !signal_pending_) {
      signal_pending_ = true;
      data_cond_.signal();
    }
  }

  // Caller holds mutex_. Moves the item in only when there is room for it.
  Result<void> pushLocked(T& item) {
    if (max_items_ != 0) {
      if (soft_limit_ && items_available_ > 0 && items_available_ + 1 > max_items_) {
        return unexpected(Error::NoSpace);
      }
      if (!soft_limit_ && items_available_ + 1 > max_items_) return unexpected(Error::OutOfMemory);
    }
    auto* tail = chunks_.tail;
    if (!tail || tail->is_sealed || tail->write_pos == N) {
      auto c = chunks_.allocateChunk();
      if (!c) return unexpected(c.error());
      chunks_.linkTail(*c);
      tail = *c;
    }
    tail->data[tail->write_pos++] = std::move(item);
    if (tail->write_pos == N) tail->is_sealed = true;
    ++items_available_;
    return {};
  }

  // Caller holds mutex_.
  std::optional<T> popLocked() {
    auto* head = chunks_.head;
    if (!head || head->read_pos == head->write_pos) return std::nullopt;
    T item = std::move(head->data[head->read_pos++]);
    --items_available_;
    if (soft_limit_ && max_items_ != 0) space_cond_.broadcast();
    chunks_.dropConsumedHead();
    return item;
  }

  platform::Mutex mutex_;  // guards everything below
  platform::Condition data_cond_;
  platform::Condition space_cond_;
  ChunkList<T, N> chunks_;
  size_t items_available_ = 0;
  size_t wakes_ = 0;
  size_t waiters_ = 0;           // poppers inside pop's wait
  bool signal_pending_ = false;  // signalled, and no sleeper has looked since
  bool is_closed_ = false;
  const size_t max_items_;
  const bool soft_limit_;
};

}  // namespace qv::nats

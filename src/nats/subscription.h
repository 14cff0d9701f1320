// Subscription: the client end of one NATS subscription, with its message
// queue, the pending counters and limits that keep a slow consumer from
// exhausting memory, reference counting and the optional handler task.
//
// Lifetime: create() gives one reference (the owner's); the connection's map
// holds another; a delivery holds one while it runs. The owner ends its use
// with deinit(); the object is destroyed when the last reference is released.
// Retaining at zero or releasing below zero stops the process. The handler
// task holds no reference: the owner's deinit and the destruction await it,
// except on the handler task itself (a handler may end its own subscription):
// there deinit does not wait, and a last release is handed to the host, which
// finishes it (finishRelease) from another thread.
// Threads: the reader task delivers, consumers pop from any thread, the handler
// task and the connection's close run concurrently; counters, limits and flags
// are atomic and the queue has its own lock. Deliveries of one connection come
// from its single reader, so a limit check and its increment never interleave
// with another delivery. Host callbacks run with no subscription lock held.
// Errors: OutOfMemory (create), SlowConsumer, Timeout, ConnectionClosed and
// Canceled (nextMsgTimeout).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "nats/concurrent_queue.h"
#include "nats/errors.h"
#include "nats/message.h"
#include "platform/task.h"

namespace qv::nats {

class Subscription;

// What a subscription needs of its connection.
class SubscriptionHost {
 public:
  virtual ~SubscriptionHost() = default;
  // live_subscriptions: raised by create, lowered by destruction.
  virtual void subscriptionCreated() = 0;
  virtual void subscriptionDestroyed() = 0;
  // Removes the sid from the map, sends UNSUB unless the connection is closed
  // and releases the map's reference.
  virtual void unsubscribe(Subscription& sub) = 0;
  // The auto-unsubscribe count was reached: remove without UNSUB.
  virtual void removeSubscriptionInternal(uint64_t sid) = 0;
  // The last reference was released on the subscription's own handler task,
  // which cannot await itself: call sub.finishRelease() later, from another
  // thread.
  virtual void releaseAfterHandler(Subscription& sub) = 0;
  // A draining subscription has consumed its last pending message.
  virtual void subscriptionDrainCompleted(Subscription& sub) = 0;
  // The slow-consumer callback; called with no lock held.
  virtual void slowConsumer(Subscription& sub, uint64_t dropped_msgs) = 0;
};

// A message handler; `call` owns the message it is given. `cleanup` runs once,
// when the subscription is destroyed or when creating it fails.
struct MsgHandler {
  std::function<Result<void>(MessagePtr)> call;
  std::function<void()> cleanup;
};

class Subscription {
 public:
  static constexpr uint32_t kDefaultPendingMsgsLimit = 500000;
  static constexpr uint64_t kDefaultPendingBytesLimit = 64ull << 20;

  // `host` must outlive the subscription.
  static Result<Subscription*> create(SubscriptionHost& host, uint64_t sid, std::string_view subject,
                                      std::optional<std::string_view> queue, std::optional<MsgHandler> handler);
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  void retain();
  void release();
  uint32_t refCount() const { return ref_counter_.load(); }
  // Whether the caller runs on this subscription's handler task.
  bool onHandlerTask() const { return handler_thread_.load() == std::this_thread::get_id(); }
  // The end of a release handed to the host: awaits the handler task and
  // destroys the object. Never on the handler task itself.
  void finishRelease();

  // The owner's end: close the queue, stop the handler, unsubscribe, release.
  void deinit();
  void closeFromConnection();
  void setPendingLimits(uint32_t msgs, uint64_t bytes);
  bool isDraining() const { return draining.load(); }
  bool hasHandler() const { return handler_.has_value(); }
  // Points at a subscription whose queue is woken whenever a message is queued
  // here; retains it until this one is destroyed.
  void setWakeOnMessage(Subscription* other);

  // The delivery contract for one received message (after the connection
  // looked up and retained this subscription): drop when draining or over a
  // limit, otherwise count and queue it. Only Canceled is returned; a closed
  // queue drops the message silently, other push failures are logged.
  Result<void> deliver(MessagePtr message);
  // The same for messages that arrived one after another: each is judged as
  // deliver would, and those kept are counted and queued at once. The span's
  // messages are consumed.
  Result<void> deliver(std::span<MessagePtr> batch);

  void incrementPending(uint64_t msgs, uint64_t bytes);
  void decrementPending(uint64_t msgs, uint64_t bytes);

  // The next message, waiting up to `timeout`; the caller owns it.
  Result<MessagePtr> nextMsgTimeout(platform::Timeout timeout);
  void messageConsumed(const Message& message);
  // Starts the handler task; fails when the thread cannot be started.
  Result<void> startHandler();

  const uint64_t sid;
  const std::string subject;
  const std::optional<std::string> queue;

  ConcurrentQueue<MessagePtr, 1024> messages;
  std::atomic<uint32_t> pending_msgs{0};
  std::atomic<uint64_t> pending_bytes{0};
  std::atomic<uint32_t> pending_msgs_limit{kDefaultPendingMsgsLimit};
  std::atomic<uint64_t> pending_bytes_limit{kDefaultPendingBytesLimit};
  std::atomic<uint64_t> dropped_msgs{0};
  std::atomic<bool> slow_consumer{false};
  std::atomic<bool> sc_error_pending{false};
  std::atomic<uint64_t> max_msgs{0};
  std::atomic<uint64_t> delivered_msgs{0};
  std::atomic<bool> draining{false};
  std::atomic<bool> drain_succeeded{false};
  std::atomic<bool> connection_closed{false};
  platform::Event drain_complete;
  // The host's list of releases to finish (SubscriptionHost::releaseAfterHandler).
  Subscription* next_to_release = nullptr;

 private:
  Subscription(SubscriptionHost& host, uint64_t sid, std::string subject, std::optional<std::string> queue,
               std::optional<MsgHandler> handler);
  ~Subscription();
  void handlerLoop();

  SubscriptionHost& host_;
  std::optional<MsgHandler> handler_;
  platform::TaskGroup handler_group_;
  std::atomic<std::thread::id> handler_thread_{};
  // The handler ended its subscription: no further message reaches it.
  std::atomic<bool> stop_after_handler_{false};
  std::atomic<Subscription*> wake_on_message_{nullptr};
  std::atomic<uint32_t> ref_counter_{1};
};

}  // namespace qv::nats

/*
 * Moves messages from the connection's reader to a consumer and shuts the subscription down.
 * deliver drops messages or counts and queues them; nextMsgTimeout or handlerLoop takes them out
 * and lowers the pending counters, which is also where a finished drain is noticed. Both consuming
 * paths count in delivered_msgs and ask the host to remove the subscription at max_msgs. deinit
 * and release end it, and finishRelease deletes the object once the handler task has been awaited.
 */
#include "nats/subscription.h"

#include <array>
#include <new>
#include <system_error>

#include "nats/fatal.h"
#include "platform/log.h"

namespace qv::nats {

Subscription::Subscription(SubscriptionHost& host, uint64_t sid_value, std::string subject_text,
                           std::optional<std::string> queue_text, std::optional<MsgHandler> handler)
    : sid(sid_value),
      subject(std::move(subject_text)),
      queue(std::move(queue_text)),
      messages(QueueConfig{8, 0, 0, false}),
      host_(host),
      handler_(std::move(handler)) {}

Result<Subscription*> Subscription::create(SubscriptionHost& host, uint64_t sid, std::string_view subject,
                                           std::optional<std::string_view> queue, std::optional<MsgHandler> handler) {
  Subscription* sub = nullptr;
  try {
    std::optional<std::string> queue_copy;
    if (queue) queue_copy.emplace(*queue);
    sub = new Subscription(host, sid, std::string(subject), std::move(queue_copy), std::move(handler));
  } catch (const std::bad_alloc&) {
    if (handler && handler->cleanup) handler->cleanup();
    return unexpected(Error::OutOfMemory);
  }
  host.subscriptionCreated();
  return sub;
}

Subscription::~Subscription() {
  // Queued messages go back to their pools with the queue.
  if (handler_ && handler_->cleanup) handler_->cleanup();
  if (Subscription* other = wake_on_message_.exchange(nullptr)) other->release();
}

void Subscription::retain() {
  uint32_t old = ref_counter_.fetch_add(1, std::memory_order_relaxed);
  if (old == 0) fatalStop("reference count resurrected from zero");
}

void Subscription::release() {
  // The caller that sees 1 dropped the last reference; acquire-release ordering shows it the
  // writes made under the other references before the object goes.
  uint32_t old = ref_counter_.fetch_sub(1, std::memory_order_acq_rel);
  if (old == 0) fatalStop("reference count underflow (released too many times)");
  if (old != 1) return;
  messages.close();
  if (onHandlerTask()) {
    stop_after_handler_ = true;
    host_.releaseAfterHandler(*this);
    return;
  }
  finishRelease();
}

void Subscription::finishRelease() {
  handler_group_.cancelAndAwait();
  // Copied out first, since host_ is a member and is gone after the delete.
  SubscriptionHost& host = host_;
  delete this;
  host.subscriptionDestroyed();
}

void Subscription::deinit() {
  messages.close();
  if (onHandlerTask()) {
    // The handler ends its own subscription: its task stops once the handler
    // returns (not cancelled, so that the UNSUB below still goes out), and
    // whoever destroys the object awaits it.
    stop_after_handler_ = true;
  } else {
    handler_group_.cancelAndAwait();
  }
  // The map's reference is given up while the owner's still keeps the object alive; release comes
  // last because it may destroy the object.
  host_.unsubscribe(*this);
  release();
}

void Subscription::closeFromConnection() {
  // Set before the close, so that a consumer emptying the queue later does not report a completed
  // drain. The event below still frees waiters, with drain_succeeded left as it was.
  connection_closed = true;
  messages.close();
  drain_complete.set();
}

void Subscription::setPendingLimits(uint32_t msgs, uint64_t bytes) {
  pending_msgs_limit = msgs;
  pending_bytes_limit = bytes;
}

void Subscription::setWakeOnMessage(Subscription* other) {
  // Retaining the new one before releasing the old keeps the object alive when both are the same;
  // null just clears the link.
  if (other) other->retain();
  if (Subscription* old = wake_on_message_.exchange(other)) old->release();
}

Result<void> Subscription::deliver(MessagePtr message) { return deliver(std::span<MessagePtr>(&message, 1)); }

Result<void> Subscription::deliver(std::span<MessagePtr> batch) {
  if (draining) {
    log::debug(log::Scope::Nats, "Dropping message for draining subscription {d}", {sid});
    for (MessagePtr& m : batch) m.reset();
    return {};
  }
  // Judged message by message, as if each were delivered alone; the pending
  // counters are read again only when one seems over a limit, since the
  // consumer may have made room meanwhile.
  const uint32_t msgs_limit = pending_msgs_limit;
  const uint64_t bytes_limit = pending_bytes_limit;
  uint64_t queued_msgs = pending_msgs.load(std::memory_order_relaxed);
  uint64_t queued_bytes = pending_bytes.load(std::memory_order_relaxed);
  // Both limits may be reached but not passed. With msgs_limit 8 and 6 queued, two messages of a
  // batch fit and the third is over at 6 + 2; with 90 of 100 bytes used, a 10-byte message fits
  // and an 11-byte one does not.
  auto over = [&](size_t kept, uint64_t kept_bytes, uint64_t size) {
    return (msgs_limit > 0 && queued_msgs + kept >= msgs_limit) ||
           (bytes_limit > 0 && queued_bytes + kept_bytes + size > bytes_limit);
  };
  size_t kept = 0;
  uint64_t kept_bytes = 0;
  for (MessagePtr& m : batch) {
    const uint64_t size = m->data().size();
    if (over(kept, kept_bytes, size)) {
      queued_msgs = pending_msgs.load(std::memory_order_relaxed);
      queued_bytes = pending_bytes.load(std::memory_order_relaxed);
      if (over(kept, kept_bytes, size)) {
        m.reset();
        uint64_t total_dropped = ++dropped_msgs;
        bool expected = false;
        // Only the change from false to true warns and calls the host, so a run of drops is
        // reported once; the next message kept clears the flag and arms it again.
        if (slow_consumer.compare_exchange_strong(expected, true)) {
          if (!handler_) sc_error_pending = true;
          log::warning(log::Scope::Nats, "Slow consumer, messages dropped for subscription {d} ({s})", {sid, subject});
          host_.slowConsumer(*this, total_dropped);
        }
        continue;
      }
    }
    // Read first: a store on every message would pull the line away from
    // the consumer's side each time.
    if (slow_consumer.load(std::memory_order_relaxed)) slow_consumer = false;
    // Closes the gaps left by dropped messages, so that pushBatch gets one contiguous run in
    // arrival order: of A, B, C with B dropped, C moves to slot 1.
    if (&batch[kept] != &m) batch[kept] = std::move(m);
    ++kept;
    kept_bytes += size;
  }
  if (kept == 0) return {};
  // Counted before the push: a consumer may pop and subtract at once, and the unsigned counters
  // would wrap if the addition came later.
  incrementPending(kept, kept_bytes);
  size_t pushed = 0;
  auto r = messages.pushBatch(batch.data(), kept, pushed);
  if (pushed > 0) {
    if (Subscription* other = wake_on_message_.load()) other->messages.wake();
  }
  if (r) return {};
  // Only the tail from pushed on was not queued. Its sizes must be summed before the messages are
  // reset.
  uint64_t unqueued_bytes = 0;
  for (size_t i = pushed; i < kept; ++i) unqueued_bytes += batch[i]->data().size();
  decrementPending(kept - pushed, unqueued_bytes);
  for (size_t i = pushed; i < kept; ++i) batch[i].reset();
  switch (r.error()) {
    case Error::Closed:
      log::debug(log::Scope::Nats, "Queue closed for sid {d}; dropping message", {sid});
      return {};
    case Error::Canceled:
      return unexpected(Error::Canceled);
    default:
      log::error(log::Scope::Nats, "Failed to queue message for subscription {d}: {s}",
                 {sid, log::Arg::error(errorName(r.error()))});
      return {};
  }
}

void Subscription::incrementPending(uint64_t msgs, uint64_t bytes) {
  pending_msgs.fetch_add(static_cast<uint32_t>(msgs));
  pending_bytes.fetch_add(bytes);
}

void Subscription::decrementPending(uint64_t msgs, uint64_t bytes) {
  uint32_t before = pending_msgs.fetch_sub(static_cast<uint32_t>(msgs));
  pending_bytes.fetch_sub(bytes);
  // Equal values mean this call emptied the count: removing 1 of 1 qualifies, 1 of 3 does not.
  // drain_succeeded is set before the event, so a woken waiter reads the right outcome.
  if (before == msgs && draining && !connection_closed) {
    log::debug(log::Scope::Nats, "Subscription {d} drain completed", {sid});
    drain_succeeded = true;
    drain_complete.set();
    host_.subscriptionDrainCompleted(*this);
  }
}

Result<MessagePtr> Subscription::nextMsgTimeout(platform::Timeout timeout) {
  // The exchange reports the error once, ahead of any queued messages, which stay for the next
  // call.
  if (sc_error_pending.exchange(false)) return unexpected(Error::SlowConsumer);
  uint64_t limit = max_msgs;
  if (limit > 0 && delivered_msgs >= limit) {
    return unexpected(timeout.isNone() ? Error::ConnectionClosed : Error::Timeout);
  }
  auto popped = messages.pop(timeout);
  if (!popped) {
    Error e = popped.error();
    return unexpected(e == Error::Canceled || e == Error::Timeout ? e : Error::ConnectionClosed);
  }
  messageConsumed(**popped);
  return std::move(*popped);
}

void Subscription::messageConsumed(const Message& message) {
  uint64_t delivered = ++delivered_msgs;
  decrementPending(1, message.data().size());
  uint64_t limit = max_msgs;
  if (limit > 0 && delivered >= limit) host_.removeSubscriptionInternal(sid);
}

Result<void> Subscription::startHandler() {
  try {
    handler_group_.spawn([this] { handlerLoop(); });
    return {};
  } catch (const std::system_error&) {
    return unexpected(Error::OutOfMemory);
  } catch (const std::bad_alloc&) {
    return unexpected(Error::OutOfMemory);
  }
}

void Subscription::handlerLoop() {
  // Must be set before any handler runs, as onHandlerTask compares against it to keep deinit and
  // release from awaiting their own task.
  handler_thread_ = std::this_thread::get_id();
  const uint64_t id = sid;
  log::debug(log::Scope::Nats, "Handler fiber started for subscription {d}", {id});
  // Messages are taken from the queue a batch per lock, then handled one by
  // one in order; a cancellation between two of them ends the task as a
  // cancelled pop would, and the rest go back to the pool like queued ones.
  constexpr size_t kBatch = 64;
  std::array<MessagePtr, kBatch> batch;
  size_t taken = 0, next = 0;
  while (true) {
    if (next == taken) {
      auto popped = messages.popBatch(batch.data(), kBatch);
      if (!popped) {
        log::debug(log::Scope::Nats, "Subscription {d} queue closed, stopping handler", {id});
        break;
      }
      taken = *popped;
      next = 0;
    } else if (platform::currentTaskCanceled()) {
      log::debug(log::Scope::Nats, "Subscription {d} queue closed, stopping handler", {id});
      break;
    }
    MessagePtr msg = std::move(batch[next++]);
    // Limit and size are read before the call, because the handler takes the message away; a
    // max_msgs changed by the handler counts from the next message on.
    uint64_t limit = max_msgs;
    uint64_t delivered = delivered_msgs++;
    const uint64_t size = msg->data().size();
    if (handler_) {
      auto handled = handler_->call(std::move(msg));
      if (!handled && handled.error() == Error::Canceled) {
        decrementPending(1, size);
        log::debug(log::Scope::Nats, "Handler fiber for subscription {d} canceled, stopping", {id});
        break;
      }
      if (!handled) {
        log::error(log::Scope::Nats, "Message handler failed for subscription {d}: {s}",
                   {id, log::Arg::error(errorName(handled.error()))});
      }
    } else {
      log::warning(log::Scope::Nats, "Received message for subscription {d} without handler", {id});
    }
    // Lowered only after the handler has returned, so a drain is not reported complete while the
    // last message is still being worked on.
    decrementPending(1, size);
    // Checked before the limit, so that a subscription its handler has ended is not also removed
    // through the host.
    if (stop_after_handler_) break;
    // delivered is the count before this message: with a limit of 3, the third message has 2, and
    // 2 + 1 reaches it.
    if (limit > 0 && delivered + 1 >= limit) {
      log::debug(log::Scope::Nats, "Subscription {d} reached autounsubscribe limit ({d}), removing", {id, limit});
      host_.removeSubscriptionInternal(sid);
      break;
    }
  }
  log::debug(log::Scope::Nats, "Handler fiber stopped for subscription {d}", {id});
}

}  // namespace qv::nats

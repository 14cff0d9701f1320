// Subscribing and unsubscribing: the sid map, the SUB and UNSUB lines, and the
// releases a handler task could not finish itself.
#include <utility>

#include "nats/connection.h"
#include "nats/connection_internal.h"
#include "nats/validation.h"
#include "platform/log.h"

namespace qv::nats {

Result<Subscription*> Connection::subscribeSync(std::string_view subject) {
  return subscribeInternal(subject, std::nullopt, nullptr);
}

Result<Subscription*> Connection::queueSubscribeSync(std::string_view subject, std::string_view queue) {
  return subscribeInternal(subject, queue, nullptr);
}

Result<Subscription*> Connection::subscribe(std::string_view subject, MsgHandlerFn handler) {
  return subscribeInternal(subject, std::nullopt, std::move(handler));
}

// Validates, creates, registers and only then starts the handler. The result carries the caller's
// reference besides the one the map holds, so each failure path has to drop exactly the references
// taken so far.
Result<Subscription*> Connection::subscribeInternal(std::string_view subject, std::optional<std::string_view> queue,
                                                    MsgHandlerFn handler) {
  if (auto ok = validation::validateSubject(subject); !ok) return unexpected(ok.error());
  if (queue) {
    if (auto ok = validation::validateQueueName(*queue); !ok) return unexpected(ok.error());
  }
  // Frees subscriptions whose handler tasks could not finish their own release; a later subscribe
  // is where they are picked up.
  finishHandlerReleases();
  std::optional<MsgHandler> wrapped;
  if (handler) wrapped = MsgHandler{std::move(handler), nullptr};
  bool with_handler = wrapped.has_value();
  // Taken before the steps that can fail, so a failed subscribe leaves a gap in the numbers and a
  // sid is not handed out again.
  uint64_t sid = next_sid_.fetch_add(1);
  auto created = Subscription::create(*this, sid, subject, queue, std::move(wrapped));
  if (!created) return unexpected(created.error());
  Subscription* sub = *created;
  if (auto r = registerSubscription(*sub); !r) {
    sub->release();
    return unexpected(r.error());
  }
  if (with_handler) {
    if (auto r = sub->startHandler(); !r) {
      // Two references exist by now: this call drops the map's, the next one the creator's.
      unregisterSubscription(*sub);
      sub->release();
      return unexpected(r.error());
    }
    log::debug(log::Scope::Nats, "Subscribed to {s} with sid {d} (async)",
               {sub->subject.c_str(), static_cast<unsigned long long>(sid)});
  } else if (queue) {
    log::debug(log::Scope::Nats, "Subscribed to {s} with queue group '{s}' and sid {d} (sync)",
               {sub->subject.c_str(), sub->queue->c_str(), static_cast<unsigned long long>(sid)});
  } else {
    log::debug(log::Scope::Nats, "Subscribed to {s} with sid {d} (sync)",
               {sub->subject.c_str(), static_cast<unsigned long long>(sid)});
  }
  return sub;
}

// Takes mutex_ before subs_mutex_, the same order as unsubscribe(). Holding mutex_ from the status
// check to the append keeps the status from changing in between. While reconnecting, a new
// subscription is refused with ConnectionClosed.
Result<void> Connection::registerSubscription(Subscription& sub) {
  auto lock = platform::lockCancelable(mutex_);
  if (!lock) return unexpected(Error::Canceled);
  if (status_ != ConnectionStatus::connected) return unexpected(Error::ConnectionClosed);
  auto subs_lock = platform::lockCancelable(subs_mutex_);
  if (!subs_lock) return unexpected(Error::Canceled);
  try {
    subscriptions_[sub.sid] = &sub;
  } catch (const std::bad_alloc&) {
    return unexpected(Error::OutOfMemory);
  }
  std::string line = "SUB " + sub.subject + " ";
  if (sub.queue) line += *sub.queue + " ";
  line += std::to_string(sub.sid) + "\r\n";
  // The entry is in the map before the SUB can reach the server, so no
  // message for it finds the map without it.
  auto r = write_buffer_.appendUnmetered(line);
  if (!r) {
    // The map's reference is not taken yet, so erasing the entry undoes everything.
    subscriptions_.erase(sub.sid);
    return r;
  }
  sub.retain();  // the map's reference
  return {};
}

// The caller must hold a reference of its own, since `sub` is read even when it is no longer in
// the map.
void Connection::unsubscribe(Subscription& sub) {
  {
    platform::Lock lock(mutex_);
    platform::Lock subs_lock(subs_mutex_);
    // Whoever erases the entry owns the map's reference. A second call, or one after the
    // connection removed the subscription, finds nothing and must not release again.
    if (subscriptions_.erase(sub.sid) == 0) return;
  }
  auto r = unsubscribeInternal(sub.sid);
  if (!r) {
    // Canceled stays requested on the calling task's stop token.
    if (r.error() == Error::Closed) {
      log::debug(log::Scope::Nats, "connection already closed; UNSUB for sid {d} not sent (the server drops it anyway)",
                 {static_cast<unsigned long long>(sub.sid)});
    } else if (r.error() != Error::Canceled) {
      log::error(log::Scope::Nats, "Failed to send UNSUB for sid {d}: {s}",
                 {static_cast<unsigned long long>(sub.sid), log::Arg::error(errorName(r.error()))});
    }
  }
  log::debug(log::Scope::Nats, "Unsubscribed from {s} with sid {d}",
             {sub.subject.c_str(), static_cast<unsigned long long>(sub.sid)});
  // Last, because the log lines above still read `sub`.
  sub.release();
}

Result<void> Connection::unsubscribeInternal(uint64_t sid) {
  char line[256];
  int n = std::snprintf(line, sizeof line, "UNSUB %llu\r\n", static_cast<unsigned long long>(sid));
  auto lock = platform::lockCancelable(mutex_);
  if (!lock) return unexpected(Error::Canceled);
  std::string_view text(line, static_cast<size_t>(n));
  // While reconnecting, the UNSUB waits in the pending buffer. runConnection moves that behind the
  // SUB lines it sends again, so the UNSUB still follows its SUB.
  if (status_ == ConnectionStatus::reconnecting && options_.reconnect.allow_reconnect)
    return pending_buffer_.append(text);
  return write_buffer_.appendUnmetered(text);
}

// Drops the entry without sending an UNSUB; the map's reference is released only if the entry was
// still there.
void Connection::unregisterSubscription(Subscription& sub) {
  bool removed;
  {
    platform::Lock lock(subs_mutex_);
    removed = subscriptions_.erase(sub.sid) > 0;
  }
  if (removed) sub.release();
}

void Connection::removeSubscriptionInternal(uint64_t sid) {
  Subscription* sub = nullptr;
  {
    platform::Lock lock(subs_mutex_);
    auto it = subscriptions_.find(sid);
    if (it == subscriptions_.end()) return;
    sub = it->second;
    subscriptions_.erase(it);
  }
  log::debug(log::Scope::Nats, "Removed subscription {d} ({s}) from connection",
             {static_cast<unsigned long long>(sid), sub->subject.c_str()});
  // Both calls come after subs_mutex_ is let go, so what they run may take it. The map's
  // reference, now held here, keeps `sub` alive for them.
  sub->closeFromConnection();
  sub->release();
}

// Links the subscription in through its own field, so nothing is allocated. The newest comes
// first: A, then B, gives B, A.
void Connection::releaseAfterHandler(Subscription& sub) {
  platform::Lock lock(subs_mutex_);
  sub.next_to_release = released_by_handlers_;
  released_by_handlers_ = &sub;
}

// Takes the whole list in one step and works on it unlocked, since releaseAfterHandler() below
// locks subs_mutex_ again.
void Connection::finishHandlerReleases() {
  Subscription* list;
  {
    platform::Lock lock(subs_mutex_);
    list = std::exchange(released_by_handlers_, nullptr);
  }
  while (list) {
    // The next pointer is read before `sub` is finished or put back, as either may make the field
    // invalid for this walk.
    Subscription* sub = std::exchange(list, list->next_to_release);
    if (sub->onHandlerTask()) {
      // Goes onto the member list, not the local one, so this loop still ends.
      releaseAfterHandler(*sub);  // a handler subscribing: its own task ends later
      continue;
    }
    sub->finishRelease();
  }
}

}  // namespace qv::nats

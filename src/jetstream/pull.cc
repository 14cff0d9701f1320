// Pull subscriptions, their fetch, and the shared pull inbox.
#include "jetstream/pull.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "jetstream/js_log.h"
#include "nats/connection.h"
#include "nats/subscription.h"

namespace qv::jetstream {
namespace {

void applyPendingLimits(nats::Subscription& sub, const std::optional<int64_t>& max_ack_pending) {
  if (auto limits = pendingLimitsFor(max_ack_pending)) sub.setPendingLimits(limits->first, limits->second);
}

// A live server answers a pull request with a status once its expiry has
// passed; this long after that, with nothing at all heard from it since the
// request went out, it left the request unanswered: a frozen server keeps
// its socket open, and a host that only pulls sends no other request whose
// time-out would show it.
constexpr std::chrono::seconds kExpiryGrace{1};

// `reads`: the connection's read count before the requests went out.
void answerOwed(nats::Connection& nc, uint64_t reads, std::optional<int64_t> expires) {
  if (!expires) return;
  nc.awaitAnswer(reads, platform::MonoClock::now() + std::chrono::nanoseconds(*expires) + kExpiryGrace);
}

StatusView statusOf(const nats::Message& m) { return {m.status_code, m.subject, m.headerGet("Description")}; }

void logTaken(const nats::Message& m) {
  if (!logging::debugEnabled()) return;
  std::string line = "Message: subject='" + m.subject + "', reply=" + (m.reply ? *m.reply : std::string("none")) +
                     ", data='" + std::string(m.data()) + "'";
  logging::debug(line);
}

// The consumer behind a pull subscription. One named by its configuration on
// a named stream is created in one request, as configured: CONSUMER.CREATE
// also binds an existing consumer of that name and configuration, so a
// CONSUMER.INFO before it would only cost a round trip for every consumer a
// client opens.
Result<ConsumerInfo, Error> pullConsumer(const JetStream& js, const std::string& stream,
                                         const std::optional<std::string>& subject,
                                         const std::optional<std::string>& durable,
                                         const PullSubscribeOptions& options) {
  if (!durable && options.stream && options.config && (options.config->name || options.config->durable_name)) {
    ConsumerConfig config = *options.config;
    if (subject) config.filter_subject = subject;
    return js.addConsumer(stream, config);
  }
  return js.getOrCreateConsumer(stream, subject, durable, options.config, true);
}

}  // namespace

Result<std::unique_ptr<PullSubscription>, Error> JetStream::pullSubscribe(const std::optional<std::string>& subject,
                                                                          const std::optional<std::string>& durable,
                                                                          const PullSubscribeOptions& options) const {
  auto found = streamFor(options.stream, subject);
  if (!found) return unexpected(found.error());
  const std::string stream = std::move(*found);
  std::unique_ptr<PullSubscription> sub(new PullSubscription(*this));
  if (options.inbox) {
    auto info = pullConsumer(*this, stream, subject, durable, options);
    if (!info) return unexpected(info.error());
    applyPendingLimits(*options.inbox->inbox_subscription, info->config.max_ack_pending);
    sub->consumer_info = std::move(*info);
    sub->inbox_subscription = options.inbox->inbox_subscription;
    sub->inbox_prefix = options.inbox->inbox_prefix;
    sub->owns_inbox = false;
    return sub;
  }
  auto inbox = nc_->newInbox();
  if (!inbox) return unexpected(fromNats(inbox.error()));
  std::string prefix = *inbox + ".";
  // Subscribed before the consumer exists, so no delivery can be missed.
  auto inbox_sub = nc_->subscribeSync(prefix + "*");
  if (!inbox_sub) return unexpected(fromNats(inbox_sub.error()));
  auto info = pullConsumer(*this, stream, subject, durable, options);
  if (!info) {
    (*inbox_sub)->deinit();
    return unexpected(info.error());
  }
  applyPendingLimits(**inbox_sub, info->config.max_ack_pending);
  sub->consumer_info = std::move(*info);
  sub->inbox_subscription = *inbox_sub;
  sub->inbox_prefix = std::move(prefix);
  sub->owns_inbox = true;
  return sub;
}

PullSubscription::~PullSubscription() {
  if (owns_inbox && inbox_subscription) inbox_subscription->deinit();
}

std::string PullSubscription::nextSubject() const {
  return apiSubject(js.options().domain, "CONSUMER.MSG.NEXT." + consumer_info.stream_name + "." + consumer_info.name);
}

Result<void, Error> PullSubscription::sendRequests(size_t batch, const TimeoutValue& timeout) {
  int64_t now = monotonicNowNs();
  // At most the slots free now: a request that expires at once must not make
  // this loop send again and again.
  return sendRequestsNow(slots.requestsWanted(now), batch, max_bytes, timeout, now);
}

Result<void, Error> PullSubscription::sendRequestsNow(size_t count, size_t batch, std::optional<uint64_t> byte_limit,
                                                      const TimeoutValue& timeout, int64_t now) {
  auto expires = pullExpires(timeout, now);
  if (!expires) return unexpected(expires.error());
  if (count == 0) return {};
  std::string subject = nextSubject();
  std::string body = fetchRequestBody(batch, byte_limit, *expires);
  const uint64_t reads = js.connection().readCount();
  for (size_t i = 0; i < count; ++i) {
    std::string reply = inbox_prefix + std::to_string(++fetch_id_counter);
    if (auto r = js.connection().publishRequest(subject, reply, body); !r) return unexpected(fromNats(r.error()));
    slots.requestStart(reply, batch, timeout.toDeadline(now), now);
  }
  answerOwed(js.connection(), reads, *expires);
  return {};
}

Result<MessageBatch, Error> PullSubscription::fetch(size_t batch, const TimeoutValue& timeout) {
  if (batch == 0) return unexpected(Error::InvalidBatchSize);
  if (!owns_inbox) return unexpected(Error::SharedInbox);
  std::lock_guard lock(mutex_);
  if (auto r = sendRequests(batch, timeout); !r) return unexpected(r.error());
  MessageBatch out;
  try {
    // Room for a usual batch up front; a huge one still grows as it arrives.
    out.messages.reserve(std::min<size_t>(batch, 1024));
  } catch (const std::bad_alloc&) {
    return unexpected(Error::OutOfMemory);
  }
  FetchStatusRules rules;
  TimeoutValue wait = timeout;
  if (auto deadline = timeout.toDeadline(monotonicNowNs())) wait = TimeoutValue::deadline(*deadline);
  while (out.messages.size() < batch) {
    // A close (or a wake, where the thread's scope takes wakes) ends the wait.
    auto next = js.connection().nextMsg(*inbox_subscription, toPlatformTimeout(wait));
    if (!next) {
      if (next.error() == nats::Error::Timeout) {
        rules.stop_error = Error::Timeout;
        break;
      }
      if (next.error() == nats::Error::Interrupted && !out.messages.empty()) break;
      return unexpected(fromNats(next.error()));
    }
    nats::MessagePtr msg = std::move(*next);
    logTaken(*msg);
    if (msg->status_code != 0) {
      FetchStep step = rules.onStatus(statusOf(*msg), slots, out.messages.size());
      if (step == FetchStep::Stop) break;
      if (step == FetchStep::PullOne) {
        // Until the fetch's own deadline: nothing was collected, so `wait` is still it.
        if (auto r = sendRequestsNow(1, 1, std::nullopt, wait, monotonicNowNs()); !r) {
          if (r.error() != Error::Timeout) return unexpected(r.error());
          rules.stop_error = Error::Timeout;
          break;
        }
      }
      continue;
    }
    auto delivery = JetStreamMessage::create(js.connection(), std::move(msg));
    if (!delivery) return unexpected(delivery.error());
    out.messages.push_back(std::move(*delivery));
    int64_t now = monotonicNowNs();
    slots.requestDelivered(now);
    if (out.messages.size() == 1) {
      auto idle = idle_after_first.toDeadline(now);
      wait = idle ? TimeoutValue::deadline(*idle) : TimeoutValue::none();
    }
  }
  if (out.messages.empty() && rules.stop_error) return unexpected(*rules.stop_error);
  return out;
}

// ---------------------------------------------------------------- shared inbox

Result<std::unique_ptr<PullInbox>, Error> JetStream::pullInbox() const {
  auto inbox = nc_->newInbox();
  if (!inbox) return unexpected(fromNats(inbox.error()));
  std::unique_ptr<PullInbox> out(new PullInbox(*this));
  out->inbox_prefix = *inbox + ".";
  auto sub = nc_->subscribeSync(out->inbox_prefix + "*");
  if (!sub) return unexpected(fromNats(sub.error()));
  out->inbox_subscription = *sub;
  return out;
}

PullInbox::~PullInbox() {
  if (inbox_subscription) inbox_subscription->deinit();
}

Result<MultiBatch, Error> PullInbox::fetch(std::span<PullSubscription* const> subs, size_t batch,
                                           const TimeoutValue& timeout) {
  std::lock_guard lock(mutex_);
  uint64_t fetch_id = ++fetch_id_counter;
  if (subs.empty()) return unexpected(Error::NoResponders);
  int64_t now = monotonicNowNs();
  auto expires = pullExpires(timeout, now);
  if (!expires) return unexpected(expires.error());
  std::optional<int64_t> deadline = timeout.toDeadline(now);
  std::string body = fetchRequestBody(batch, max_bytes, *expires);
  const uint64_t reads = js.connection().readCount();
  bool sent = false;
  for (size_t i = 0; i < subs.size(); ++i) {
    PullSubscription& sub = *subs[i];
    if (sub.inbox_subscription != inbox_subscription) return unexpected(Error::NotOnThisInbox);
    size_t wanted = sub.slots.requestsWanted(now);
    if (wanted == 0) continue;
    std::string subject = sub.nextSubject();
    for (size_t k = 0; k < wanted; ++k) {
      std::string reply = inboxReply(inbox_prefix, fetch_id, i, k);
      if (auto r = js.connection().publishRequest(subject, reply, body); !r) return unexpected(fromNats(r.error()));
      sub.slots.requestStart(reply, batch, deadline, now);
      sent = true;
    }
  }
  if (sent) answerOwed(js.connection(), reads, *expires);
  std::vector<PullSlots*> slots;
  std::vector<std::string> names;
  for (PullSubscription* sub : subs) {
    slots.push_back(&sub->slots);
    names.push_back(sub->consumer_info.name);
  }
  InboxRound round(std::move(slots), inboxFetchReplies(inbox_prefix, fetch_id));
  MultiBatch out;
  size_t cap = batch * subs.size();
  const TimeoutValue until = deadline ? TimeoutValue::deadline(*deadline) : TimeoutValue::none();
  TimeoutValue wait = until;
  // The last number of a reply names the request: 0 and 1 are the usual
  // ones, those sent later in the fetch count on from 2.
  size_t later = 2;
  while (round.open() > 0 && out.messages.size() < cap) {
    auto next = inbox_subscription->nextMsgTimeout(toPlatformTimeout(wait));
    if (!next) {
      if (next.error() == nats::Error::Timeout) break;
      return unexpected(fromNats(next.error()));
    }
    nats::MessagePtr msg = std::move(*next);
    if (msg->status_code != 0) {
      std::optional<InboxRound::Pull> pull = round.onStatus(statusOf(*msg));
      if (!pull) continue;
      // Until the fetch's own deadline. A delivery after this fetch ended is
      // taken by the next one.
      PullSubscription& sub = *subs[pull->sub];
      std::string reply = inboxReply(inbox_prefix, fetch_id, pull->sub, later++);
      const int64_t at = monotonicNowNs();
      auto left = pullExpires(until, at);
      if (!left) continue;  // the deadline has passed: the next fetch asks again
      const size_t wanted = pull->one ? 1 : batch;
      std::string request = fetchRequestBody(wanted, pull->one ? std::nullopt : max_bytes, *left);
      const uint64_t reads_before = js.connection().readCount();
      if (auto r = js.connection().publishRequest(sub.nextSubject(), reply, request); !r) {
        return unexpected(fromNats(r.error()));
      }
      sub.slots.requestStart(reply, wanted, deadline, at);
      answerOwed(js.connection(), reads_before, *left);
      continue;
    }
    auto delivery = JetStreamMessage::create(js.connection(), std::move(msg));
    if (!delivery) return unexpected(delivery.error());
    int64_t arrived = monotonicNowNs();
    round.onDelivery(delivery->metadata.consumer, names, arrived);
    out.messages.push_back(std::move(*delivery));
    if (out.messages.size() == 1) wait = TimeoutValue::deadline(arrived + 1'000'000);
  }
  out.gone = round.gone();
  bool all_gone = std::all_of(out.gone.begin(), out.gone.end(), [](bool g) { return g; });
  if (out.messages.empty() && all_gone) return unexpected(Error::NoResponders);
  return out;
}

}  // namespace qv::jetstream

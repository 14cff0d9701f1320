// Push subscriptions: find or make the consumer, subscribe its deliver subject.
#include "jetstream/push.h"

#include "jetstream/consumer_check.h"
#include "jetstream/pull_state.h"
#include "nats/connection.h"
#include "nats/subscription.h"

namespace qv::jetstream {
namespace {

// Finds or creates a push consumer and hands back a subscription already listening on its deliver
// subject. subscribeSync settles the stream and the wanted config, then looks the consumer up: a
// found one is checked and its own deliver subject used, a missing one is created after the
// subscribe. If the create reports that the consumer exists, the lookup runs once more and its
// result takes the found path. The returned handle owns the subscription and reads deliveries
// through nextMsgTimeout.
bool alreadyThere(Error e) {
  return e == Error::ConsumerNameExist || e == Error::ConsumerExistingActive || e == Error::ConsumerAlreadyExists;
}

}  // namespace

Result<std::unique_ptr<JetStreamSubscription>, Error> JetStream::subscribeSync(
    const std::optional<std::string>& subject, const SubscribeOptions& options) const {
  auto bound = streamFor(options.stream, subject);
  if (!bound) return unexpected(bound.error());
  const std::string stream = std::move(*bound);
  // The constructor is private and open to JetStream as a friend, so std::make_unique could not
  // call it.
  std::unique_ptr<JetStreamSubscription> out(new JetStreamSubscription(*this));
  ConsumerConfig wanted = options.config.value_or(ConsumerConfig{});
  if (wanted.deliver_subject) {
    if (auto r = checkSubject(*wanted.deliver_subject); !r) return unexpected(r.error());
  } else {
    auto inbox = nc_->newInbox();
    if (!inbox) return unexpected(fromNats(inbox.error()));
    out->deliver_subject_owned = *inbox;
    wanted.deliver_subject = *inbox;
  }
  // The later check of a found consumer compares against wanted, not built, so the durable name
  // and filter set below reach only the create request.
  ConsumerConfig built = buildConsumerConfig(wanted, false);
  if (options.durable) {
    built.name = options.durable;
    built.durable_name = options.durable;
  }
  if (subject) built.filter_subject = subject;
  std::optional<std::string> name = built.name ? built.name : built.durable_name;

  // A found consumer is checked, then its own deliver subject is subscribed.
  auto useFound = [&](ConsumerInfo found) -> Result<void, Error> {
    auto check = checkExistingConsumerLogged(found, wanted, false, subject);
    if (!check) return check;
    auto sub = nc_->subscribeSync(*found.config.deliver_subject);
    if (!sub) return unexpected(fromNats(sub.error()));
    out->subscription = *sub;
    out->consumer_info = std::move(found);
    return {};
  };

  auto found = lookupConsumer(stream, name);
  if (!found) return unexpected(found.error());
  if (*found) {
    if (auto r = useFound(std::move(**found)); !r) return unexpected(r.error());
  } else {
    // Subscribed before the consumer exists, so no delivery is missed.
    auto sub = nc_->subscribeSync(*built.deliver_subject);
    if (!sub) return unexpected(fromNats(sub.error()));
    auto created = addConsumer(stream, built);
    if (created) {
      out->subscription = *sub;
      out->consumer_info = std::move(*created);
    } else {
      (*sub)->deinit();
      // Another client may have created the consumer between the lookup and the create. Only such
      // errors lead to a second lookup; others go straight to the caller.
      if (!alreadyThere(created.error())) return unexpected(created.error());
      auto again = lookupConsumer(stream, name);
      if (!again) return unexpected(again.error());
      // The consumer vanished again in between: the create error is reported, with no further
      // attempt.
      if (!*again) return unexpected(created.error());
      if (auto r = useFound(std::move(**again)); !r) return unexpected(r.error());
    }
  }
  // The limits follow the consumer's reported config, not the requested one. A max_ack_pending of
  // 600000 gives 600000 messages and 600000 * 1048576 = 629145600000 bytes; 500000 or less leaves
  // the limits alone.
  if (auto limits = pendingLimitsFor(out->consumer_info.config.max_ack_pending)) {
    out->subscription->setPendingLimits(limits->first, limits->second);
  }
  return out;
}

// The pointer is still null when subscribeSync gives up early and drops its half-built handle.
JetStreamSubscription::~JetStreamSubscription() {
  if (subscription) subscription->deinit();
}

Result<JetStreamMessage, Error> JetStreamSubscription::nextMsgTimeout(const TimeoutValue& timeout) {
  auto next = subscription->nextMsgTimeout(toPlatformTimeout(timeout));
  if (!next) return unexpected(fromNats(next.error()));
  return JetStreamMessage::create(js.connection(), std::move(*next));
}

}  // namespace qv::jetstream

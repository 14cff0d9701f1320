// The tails: the shared tail inbox, the CDC consumers and the list of one
// tail per stream. Every consumer starts right after the stored position.
// A tail that is dropped or reopened deletes the consumer it leaves, so a
// stream keeps one consumer per tail however often a failing batch starts
// its tail again; one the server could not delete goes once its inactive
// threshold passes without pulls. A create whose answer did not come may
// still have made its consumer: the next consumer on the stream looks for it
// by name, so a late answer costs no second consumer.
#include <atomic>

#include "client/names.h"
#include "client/sync_client.h"
#include "client/tails/consumer_name.h"
#include "nats/subscription.h"
#include "platform/log.h"
#include "platform/random.h"

namespace qv::client {
namespace {

constexpr uint64_t kTailInactiveNs = 120'000'000'000ull;
constexpr uint64_t kPullMaxBytes = 2'097'152;
constexpr size_t kPullDepth = 2;
constexpr int64_t kMaxAckPending = 512;
constexpr uint32_t kInboxPendingMsgs = 500'000;
constexpr uint64_t kInboxPendingBytes = 268'435'456;

std::atomic<uint32_t> g_consumer_number{0};

}  // namespace

std::string consumerName(const uint8_t (&random)[6], uint32_t number) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "qvx";
  for (uint8_t b : random) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 15]);
  }
  name.push_back('x');
  name += std::to_string(number);
  return name;
}

uint32_t nextConsumerNumber() { return g_consumer_number.fetch_add(1, std::memory_order_relaxed); }

Res<jetstream::PullInbox*> SyncClient::tailInbox() {
  if (jetstream::PullInbox* inbox = tail_inbox.get()) return inbox;
  if (!t) return fail(Code::NotConnected);
  return guardAlloc([&]() -> Res<jetstream::PullInbox*> {
    auto made = t->js().pullInbox();
    if (!made) return fail(made.error());
    // One queue holds every tail's deliveries: room for a full pull of many
    // tails before the NATS client drops any as a slow consumer.
    (*made)->inbox_subscription->setPendingLimits(kInboxPendingMsgs, kInboxPendingBytes);
    (*made)->max_bytes = kPullMaxBytes;
    tail_inbox.reset(std::move(*made));
    wireWakes();
    return tail_inbox.get();
  });
}

Res<std::unique_ptr<jetstream::PullSubscription>> SyncClient::openConsumer(std::string_view stream,
                                                                           uint64_t inactive_ns,
                                                                           jetstream::PullInbox* shared) {
  if (!t) return fail(Code::NotConnected);
  auto position = storedSeq(stream);
  if (!position) return unexpected(position.error());
  return guardAlloc([&]() -> Res<std::unique_ptr<jetstream::PullSubscription>> {
    auto filters = cdcFilters(stream);
    if (!filters) return unexpected(filters.error());
    const uint64_t pos = *position;
    std::string name;
    if (const UnansweredCreate* left = unanswered_creates.find(stream)) {
      if (left->position == pos && left->inactive_ns == inactive_ns && left->filters == *filters) {
        name = left->name;
      } else {
        // Made from an older position or route: it goes before another comes.
        auto r = t->js().deleteConsumer(stream, left->name);
        if (!r && r.error() != jetstream::Error::ConsumerNotFound && r.error() != jetstream::Error::StreamNotFound) {
          return fail(r.error());
        }
        unanswered_creates.erase(stream);
      }
    }
    const bool again = !name.empty();
    if (!again) {
      // Should the system's source fail, the zero bytes still leave the
      // number to keep this process's names apart.
      uint8_t random[6] = {};
      (void)platform::randomBytes(random, sizeof random);
      name = consumerName(random, nextConsumerNumber());
    }
    UnansweredCreate asked{name, pos, inactive_ns, *filters};

    jetstream::ConsumerConfig config;
    config.name = name;
    config.durable_name = name;
    if (filters->size() == 1) {
      config.filter_subject = std::move(filters->front());
    } else if (filters->size() >= 2) {
      config.filter_subjects = std::move(*filters);
    }
    uint64_t start = 0;
    if (pos > 0 && pos < UINT64_MAX) {
      start = pos + 1;
      config.deliver_policy = jetstream::DeliverPolicy::by_start_sequence;
      config.opt_start_seq = start;
    } else {
      config.deliver_policy = jetstream::DeliverPolicy::all;
    }
    config.ack_policy = jetstream::AckPolicy::explicit_;
    config.max_ack_pending = kMaxAckPending;
    config.inactive_threshold = inactive_ns;
    log::info(log::Scope::Libqv, "{s}: tail consumer {s} from seq {d}", {printableName(stream), name, start});

    jetstream::PullSubscribeOptions options;
    options.stream = std::string(stream);
    options.config = std::move(config);
    options.inbox = shared;
    // Named as a durable, the one made before is looked up first and taken
    // when found as asked; else made.
    auto sub = t->js().pullSubscribe(std::nullopt, again ? std::optional<std::string>(name) : std::nullopt, options);
    if (!sub) {
      if (leftForLater(Error(sub.error()))) {
        unanswered_creates.put(stream, std::move(asked));
      } else {
        if (again) (void)t->js().deleteConsumer(stream, name);  // found, but not as asked
        unanswered_creates.erase(stream);
      }
      return fail(sub.error());
    }
    unanswered_creates.erase(stream);
    (*sub)->max_bytes = kPullMaxBytes;
    (*sub)->slots.pull_depth = kPullDepth;
    return std::move(*sub);
  });
}

Res<Tail*> SyncClient::tailFor(std::string_view stream) {
  for (Tail& tail : tails) {
    if (tail.stream == stream) return &tail;
  }
  auto inbox = tailInbox();
  if (!inbox) return unexpected(inbox.error());
  auto sub = openConsumer(stream, kTailInactiveNs, *inbox);
  if (!sub) return unexpected(sub.error());
  return guardAlloc([&]() -> Res<Tail*> {
    Tail tail;
    tail.stream = std::string(stream);
    tail.sub = std::move(*sub);
    tail.delivered_ms = wall_ms();
    tail.made_ms = tail.delivered_ms;
    return &tails.emplace_back(std::move(tail));
  });
}

Res<void> SyncClient::reopenTail(Tail& tail) {
  auto inbox = tailInbox();
  if (!inbox) return unexpected(inbox.error());
  auto fresh = openConsumer(tail.stream, kTailInactiveNs, *inbox);
  if (!fresh) return unexpected(fresh.error());
  // Only now the old subscription goes: a tail is never left without one.
  retireConsumer(tail);
  tail.sub = std::move(*fresh);
  tail.delivered_ms = wall_ms();
  tail.made_ms = tail.delivered_ms;
  tail.watch_ms = 0;
  return {};
}

void SyncClient::dropTail(std::string_view stream) {
  // A batch kept for a tail that rests goes too: the next tail delivers
  // again what follows the position, wherever that now is.
  (void)resting.erase(stream);
  for (auto it = tails.begin(); it != tails.end();) {
    if (it->stream != stream) {
      ++it;
      continue;
    }
    log::warning(log::Scope::Libqv, "{s}: tail dropped", {it->stream});
    retireConsumer(*it);
    it = tails.erase(it);
  }
}

void SyncClient::retireConsumer(const Tail& tail) {
  // A silent server would only cost the wait; the threshold removes it then.
  if (!tail.sub || !serverAnswering()) return;
  const std::string& name = tail.sub->consumer_info.name;
  auto r = t->js().deleteConsumer(tail.stream, name);
  // Not found: gone already, with its stream or by the server's hand.
  if (!r && r.error() != jetstream::Error::ConsumerNotFound && r.error() != jetstream::Error::StreamNotFound) {
    log::info(log::Scope::Libqv, "{s}: tail consumer {s} not deleted ({s}) \xe2\x80\x94 it goes once idle",
              {printableName(tail.stream), name, log::Arg::error(Error(r.error()).name())});
  }
}

void SyncClient::dropTails() {
  // Pull subscriptions borrow the inbox's subscription: they end first.
  for (Tail& tail : tails) tail.sub.reset();
  tails.clear();
  resting.clear();
  tail_inbox.reset();
}

}  // namespace qv::client

// The bookkeeping of pull requests, without the connection: the two request
// slots of a pull subscription, the pull request body, the status rules of a
// fetch and of a shared-inbox fetch, and the pending limits of a large
// consumer window.
//
// Pure: every time is passed in (nanoseconds on the monotonic clock), so the
// rules can be driven by tests. Not thread-safe: the fetch that drives a
// PullSlots holds its subscription's (or inbox's) lock.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jetstream/api.h"

namespace qv::jetstream {

struct PullRequest {
  std::optional<int64_t> deadline;  // none: the request was sent without expiry
  size_t reply_len = 0;             // 0: the slot is free
  size_t left = 0;
  uint64_t order = 0;
  std::array<char, 160> reply{};
};

class PullSlots {
 public:
  // 0 and 1 mean one outstanding request, 2 and more two.
  size_t pull_depth = 1;
  std::array<PullRequest, 2> reqs;
  uint64_t req_order = 0;

  // Frees the slot when its deadline is less than 1 ns ahead. A slot of a
  // request sent without expiry stays open until answered or used up.
  bool slotOpen(size_t slot, int64_t now);
  bool wantsRequest(int64_t now);
  // How many requests may be sent now (limit minus open slots).
  size_t requestsWanted(int64_t now);
  void requestStart(std::string_view reply, size_t batch, std::optional<int64_t> deadline, int64_t now);
  // One delivery: counted against the oldest started slot, whose deadline
  // moves to at least now + 2 s while it has messages left.
  void requestDelivered(int64_t now);
  bool hasReply(std::string_view subject) const;
  void requestEndReply(std::string_view subject);
  // Some slot holds a request not yet answered (the deadline not looked at).
  bool anyStarted() const;
};

// {"batch":..,"max_bytes":..,"expires":..}, unset fields left out.
std::string fetchRequestBody(size_t batch, std::optional<uint64_t> max_bytes, std::optional<int64_t> expires);

// The "expires" of the requests a fetch sends: the remaining time of the
// timeout, none for no timeout. A timeout already run out (less than 1 ns
// left) gives Timeout: nothing is sent then, and no negative expiry.
Result<std::optional<int64_t>, Error> pullExpires(const TimeoutValue& timeout, int64_t now);

// A status message as the fetch rules see it.
struct StatusView {
  uint16_t status = 0;
  std::string_view subject;
  std::optional<std::string_view> description;  // first "Description" value
};

// 503, or 409 whose description begins with "consumer deleted" (any case).
bool consumerGone(const StatusView& s);
// 409 "Message Size Exceeds MaxBytes" (blanks around it allowed): the next
// message is larger than the request's byte limit.
bool tooLargeForRequest(const StatusView& s);

// PullOne: send one request for a single message without a byte limit (the
// next message is larger than any request with the limit could take).
enum class FetchStep : uint8_t { KeepWaiting, Stop, PullOne };

// The status rules of PullSubscription::fetch for one status message.
class FetchStatusRules {
 public:
  // `collected` is the number of deliveries taken so far.
  FetchStep onStatus(const StatusView& s, PullSlots& slots, size_t collected);
  std::optional<Error> stop_error;
  bool pulled_one = false;  // the request without a byte limit went out
};

// Reply subject of a shared-inbox request: <prefix><fetch>x<sub>y<request>.
std::string inboxReply(std::string_view prefix, uint64_t fetch_id, size_t sub, size_t request);
// The start of the reply subjects of one fetch's requests: <prefix><fetch>x.
std::string inboxFetchReplies(std::string_view prefix, uint64_t fetch_id);

// The receive-phase bookkeeping of PullInbox::fetch over its listed
// subscriptions (their slots, in list order).
class InboxRound {
 public:
  // `current`: the start of the reply subjects of this fetch's requests
  // (inboxFetchReplies).
  InboxRound(std::vector<PullSlots*> subs, std::string current);

  // A request to send for the subscription `sub` in this fetch: a single
  // message without the byte limit (`one`), else one like the fetch's own.
  struct Pull {
    size_t sub = 0;
    bool one = false;
    bool operator==(const Pull&) const = default;
  };
  // A status answering a request: ends its subscription for this fetch
  // unless it is 100; drops statuses that match no open request. A status
  // that ends a request of an earlier fetch (its expiry, say, which came
  // before this fetch's) ends only that request, unless the consumer is
  // gone: a request like this fetch's own goes out in its place. A message
  // too large for the request's byte limit, with nothing delivered to that
  // subscription in this fetch, does not end it: the subscription is pulled
  // once for a single message without the limit (once per fetch; until that
  // answers, a further such status is dropped).
  std::optional<Pull> onStatus(const StatusView& s);
  // A delivery of the named consumer: counted against the first listed
  // subscription whose consumer has that name (`consumer_names` in list
  // order); none matches: counted against none.
  void onDelivery(std::string_view consumer, std::span<const std::string> consumer_names, int64_t now);

  size_t open() const { return open_; }
  const std::vector<bool>& gone() const { return gone_; }

 private:
  std::vector<PullSlots*> subs_;
  std::string current_;
  std::vector<bool> gone_;
  std::vector<bool> ended_;
  std::vector<size_t> delivered_;
  std::vector<bool> pulled_one_;
  size_t open_;
};

// New pending limits (messages, bytes) of a subscription for a consumer
// whose max_ack_pending exceeds 500000; none otherwise.
std::optional<std::pair<uint32_t, uint64_t>> pendingLimitsFor(const std::optional<int64_t>& max_ack_pending);

}  // namespace qv::jetstream

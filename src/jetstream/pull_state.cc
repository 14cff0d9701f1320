// Pull request slots and the status rules of the fetches.
#include "jetstream/pull_state.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qv::jetstream {

bool PullSlots::slotOpen(size_t slot, int64_t now) {
  PullRequest& r = reqs[slot];
  if (r.reply_len == 0 || r.left == 0) return false;
  // A request sent without expiry waits at the server until it is answered;
  // freeing its slot at once would make every fetch send again and again.
  if (!r.deadline) return true;
  if (*r.deadline - now < 1) {
    r.reply_len = 0;
    return false;
  }
  return true;
}

size_t PullSlots::requestsWanted(int64_t now) {
  size_t open = (slotOpen(0, now) ? 1 : 0) + (slotOpen(1, now) ? 1 : 0);
  size_t limit = pull_depth >= 2 ? 2 : 1;
  return open < limit ? limit - open : 0;
}

bool PullSlots::wantsRequest(int64_t now) { return requestsWanted(now) > 0; }

void PullSlots::requestStart(std::string_view reply, size_t batch, std::optional<int64_t> deadline, int64_t now) {
  for (size_t i = 0; i < reqs.size(); ++i) {
    if (slotOpen(i, now)) continue;
    PullRequest& r = reqs[i];
    r.reply_len = std::min(reply.size(), r.reply.size());
    std::memcpy(r.reply.data(), reply.data(), r.reply_len);
    r.left = batch;
    r.deadline = deadline;
    r.order = ++req_order;
    return;
  }
}

void PullSlots::requestDelivered(int64_t now) {
  PullRequest* oldest = nullptr;
  for (PullRequest& r : reqs) {
    if (r.reply_len != 0 && r.left != 0 && (!oldest || r.order < oldest->order)) oldest = &r;
  }
  if (!oldest) return;
  if (--oldest->left == 0) {
    oldest->reply_len = 0;
    return;
  }
  // The server is still delivering on this request: keep it for at least two
  // more seconds. A deadline only ever moves later (none is later than any).
  int64_t extended = now + 2'000'000'000;
  if (oldest->deadline && *oldest->deadline < extended) oldest->deadline = extended;
}

bool PullSlots::hasReply(std::string_view subject) const {
  for (const PullRequest& r : reqs) {
    if (r.reply_len != 0 && std::string_view(r.reply.data(), r.reply_len) == subject) return true;
  }
  return false;
}

bool PullSlots::anyStarted() const {
  return std::any_of(reqs.begin(), reqs.end(), [](const PullRequest& r) { return r.reply_len != 0 && r.left != 0; });
}

void PullSlots::requestEndReply(std::string_view subject) {
  for (PullRequest& r : reqs) {
    if (r.reply_len != 0 && std::string_view(r.reply.data(), r.reply_len) == subject) {
      r.reply_len = 0;
      r.left = 0;
      return;
    }
  }
}

std::string fetchRequestBody(size_t batch, std::optional<uint64_t> max_bytes, std::optional<int64_t> expires) {
  std::string body = "{\"batch\":" + std::to_string(batch);
  if (max_bytes) body += ",\"max_bytes\":" + std::to_string(*max_bytes);
  if (expires) body += ",\"expires\":" + std::to_string(*expires);
  body += '}';
  return body;
}

Result<std::optional<int64_t>, Error> pullExpires(const TimeoutValue& timeout, int64_t now) {
  std::optional<int64_t> remaining = timeout.remaining(now);
  if (remaining && *remaining < 1) return unexpected(Error::Timeout);
  return remaining;
}

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool consumerGone(const StatusView& s) {
  if (s.status == 503) return true;
  if (s.status != 409 || !s.description) return false;
  constexpr std::string_view kDeleted = "consumer deleted";
  return s.description->size() >= kDeleted.size() && equalsIgnoreCase(s.description->substr(0, 16), kDeleted);
}

bool tooLargeForRequest(const StatusView& s) {
  return s.status == 409 && s.description && trimBlanks(*s.description) == "Message Size Exceeds MaxBytes";
}

FetchStep FetchStatusRules::onStatus(const StatusView& s, PullSlots& slots, size_t collected) {
  // A late answer to an older request, or a heartbeat: not this fetch's end.
  if (!slots.hasReply(s.subject) || s.status == 100) return FetchStep::KeepWaiting;
  slots.requestEndReply(s.subject);
  switch (s.status) {
    case 404:
    case 408:
      stop_error = Error::Timeout;
      return FetchStep::Stop;
    case 503:
      stop_error = Error::NoResponders;
      return FetchStep::Stop;
    case 409:
      if (consumerGone(s)) {
        stop_error = Error::NoResponders;
        return FetchStep::Stop;
      }
      if (tooLargeForRequest(s)) {
        if (collected > 0) return FetchStep::Stop;
        // The same limit would be refused the same message for ever: one
        // request takes it without the limit.
        if (!pulled_one) {
          pulled_one = true;
          return FetchStep::PullOne;
        }
        // The other request's refusal, while the one without a limit waits.
        if (slots.anyStarted()) return FetchStep::KeepWaiting;
        stop_error = Error::ConsumerSequenceMismatch;
        return FetchStep::Stop;
      }
      stop_error = Error::ConsumerSequenceMismatch;
      return FetchStep::Stop;
    default:
      return FetchStep::KeepWaiting;
  }
}

std::string inboxFetchReplies(std::string_view prefix, uint64_t fetch_id) {
  std::string replies(prefix);
  replies += std::to_string(fetch_id);
  replies += 'x';
  return replies;
}

std::string inboxReply(std::string_view prefix, uint64_t fetch_id, size_t sub, size_t request) {
  std::string reply = inboxFetchReplies(prefix, fetch_id);
  reply += std::to_string(sub);
  reply += 'y';
  reply += std::to_string(request);
  return reply;
}

InboxRound::InboxRound(std::vector<PullSlots*> subs, std::string current)
    : subs_(std::move(subs)),
      current_(std::move(current)),
      gone_(subs_.size(), false),
      ended_(subs_.size(), false),
      delivered_(subs_.size(), 0),
      pulled_one_(subs_.size(), false),
      open_(subs_.size()) {}

std::optional<InboxRound::Pull> InboxRound::onStatus(const StatusView& s) {
  std::optional<size_t> hit;
  for (size_t i = 0; i < subs_.size(); ++i) {
    if (subs_[i]->hasReply(s.subject)) {
      hit = i;
      break;
    }
  }
  bool gone_now = consumerGone(s);
  if (!hit || s.status == 100) return std::nullopt;
  const size_t i = *hit;
  subs_[i]->requestEndReply(s.subject);
  if (ended_[i]) return std::nullopt;
  // A request an earlier fetch left open, whose end says nothing of this
  // fetch's wait: another takes its place.
  if (!s.subject.starts_with(current_) && !gone_now) return Pull{i, false};
  // As in a single subscription's fetch: the same limit would be refused the
  // same message at every poll.
  if (tooLargeForRequest(s) && delivered_[i] == 0) {
    if (!pulled_one_[i]) {
      pulled_one_[i] = true;
      return Pull{i, true};
    }
    if (subs_[i]->anyStarted()) return std::nullopt;
  }
  if (gone_now) gone_[i] = true;
  ended_[i] = true;
  --open_;
  return std::nullopt;
}

void InboxRound::onDelivery(std::string_view consumer, std::span<const std::string> consumer_names, int64_t now) {
  for (size_t i = 0; i < subs_.size() && i < consumer_names.size(); ++i) {
    if (consumer_names[i] == consumer) {
      subs_[i]->requestDelivered(now);
      ++delivered_[i];
      return;
    }
  }
}

std::optional<std::pair<uint32_t, uint64_t>> pendingLimitsFor(const std::optional<int64_t>& max_ack_pending) {
  if (!max_ack_pending || *max_ack_pending <= 500000) return std::nullopt;
  uint64_t n = static_cast<uint64_t>(*max_ack_pending);
  uint32_t msgs = static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
  uint64_t bytes =
      n > std::numeric_limits<uint64_t>::max() / 1048576 ? std::numeric_limits<uint64_t>::max() : n * 1048576;
  bytes = std::max<uint64_t>(bytes, 67108864);
  return std::make_pair(msgs, bytes);
}

}  // namespace qv::jetstream

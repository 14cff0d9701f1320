/*
 * Holds back chosen frames passing through a FrameProxy by giving each one a due time. A client
 * request whose subject matches has its reply inbox noted, and the first server message to that
 * inbox is then due late. Messages whose reply subject marks a JetStream delivery are delayed on
 * their own setting. The setters change this state under the proxy's lock; frames matching neither
 * rule are due at once.
 */
#include "support/delay_proxy.h"

#include <algorithm>

namespace qv::testing {

DelayProxy::DelayProxy(int target_port)
    : proxy_(target_port, [this](std::set<std::string>& inboxes, bool from_client, const FrameProxy::Frame& frame) {
        return dueOf(inboxes, from_client, frame);
      }) {}

void DelayProxy::delayAnswers(std::string prefix, std::chrono::milliseconds delay, uint64_t count) {
  delayAnswers(std::vector<std::string>{std::move(prefix)}, delay, count);
}

void DelayProxy::delayAnswersMentioning(std::string text, std::chrono::milliseconds delay, uint64_t count) {
  hold(std::vector<std::string>{std::move(text)}, true, delay, count);
}

void DelayProxy::delayAnswers(std::vector<std::string> prefixes, std::chrono::milliseconds delay, uint64_t count) {
  hold(std::move(prefixes), false, delay, count);
}

void DelayProxy::hold(std::vector<std::string> texts, bool anywhere, std::chrono::milliseconds delay, uint64_t count) {
  auto lock = proxy_.lock();
  // An empty text would match every subject, so it is dropped; a list left empty chooses no
  // request.
  std::erase(texts, std::string());
  prefixes_ = std::move(texts);
  anywhere_ = anywhere;
  delay_ = delay;
  count_ = count;
}

void DelayProxy::delayDeliveries(std::string streams, std::chrono::milliseconds delay) {
  auto lock = proxy_.lock();
  // A prefix match: "ORD" also covers a stream named "ORDERS". Empty streams turn this delay off.
  ack_prefix_ = streams.empty() ? std::string() : "$JS.ACK." + streams;
  delivery_delay_ = delay;
}

uint64_t DelayProxy::delayed() {
  auto lock = proxy_.lock();
  return delayed_;
}

FrameProxy::Clock::time_point DelayProxy::dueOf(std::set<std::string>& inboxes, bool from_client,
                                                const FrameProxy::Frame& frame) {
  const auto now = FrameProxy::Clock::now();
  const auto& t = frame.tokens;
  if (t.size() < 2) return now;
  if (from_client) {
    // A request's reply inbox: PUB <subject> <reply> <size>, HPUB with a header size too.
    const bool request = (frame.is("PUB") && t.size() == 4) || (frame.is("HPUB") && t.size() == 5);
    const bool chosen = std::any_of(prefixes_.begin(), prefixes_.end(), [&](const std::string& text) {
      return anywhere_ ? t[1].find(text) != std::string_view::npos : t[1].starts_with(text);
    });
    if (request && count_ > 0 && chosen) {
      inboxes.emplace(t[2]);
      // The count is spent by requests, not by their answers.
      --count_;
    }
    return now;
  }
  if (!frame.is("MSG") && !frame.is("HMSG")) return now;
  // MSG <subject> <sid> [reply] <size>, HMSG with a header size too. The same
  // delay for each keeps them in their order.
  const size_t with_reply = frame.is("MSG") ? 5 : 6;
  // Tested before the inboxes, so a delivery sent to a noted inbox leaves it waiting.
  if (!ack_prefix_.empty() && t.size() == with_reply && t[3].starts_with(ack_prefix_)) {
    ++delayed_;
    return now + delivery_delay_;
  }
  auto inbox = inboxes.find(std::string(t[1]));
  if (inbox == inboxes.end()) return now;
  // Only the first answer is held; later ones to this inbox pass at once.
  inboxes.erase(inbox);
  ++delayed_;
  return now + delay_;
}

}  // namespace qv::testing

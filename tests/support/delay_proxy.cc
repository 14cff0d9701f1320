#include "support/delay_proxy.h"

namespace qv::testing {

DelayProxy::DelayProxy(int target_port)
    : proxy_(target_port, [this](std::set<std::string>& inboxes, bool from_client, const FrameProxy::Frame& frame) {
        return dueOf(inboxes, from_client, frame);
      }) {}

void DelayProxy::delayAnswers(std::string prefix, std::chrono::milliseconds delay, uint64_t count) {
  hold(std::move(prefix), false, delay, count);
}

void DelayProxy::delayAnswersMentioning(std::string text, std::chrono::milliseconds delay, uint64_t count) {
  hold(std::move(text), true, delay, count);
}

void DelayProxy::hold(std::string text, bool anywhere, std::chrono::milliseconds delay, uint64_t count) {
  auto lock = proxy_.lock();
  prefix_ = std::move(text);
  anywhere_ = anywhere;
  delay_ = delay;
  count_ = count;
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
    const bool named = anywhere_ ? t[1].find(prefix_) != std::string_view::npos : t[1].starts_with(prefix_);
    if (request && count_ > 0 && !prefix_.empty() && named) {
      inboxes.emplace(t[2]);
      --count_;
    }
    return now;
  }
  if (!frame.is("MSG") && !frame.is("HMSG")) return now;
  auto inbox = inboxes.find(std::string(t[1]));
  if (inbox == inboxes.end()) return now;
  inboxes.erase(inbox);
  ++delayed_;
  return now + delay_;
}

}  // namespace qv::testing

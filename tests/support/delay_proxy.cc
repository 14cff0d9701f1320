#include "support/delay_proxy.h"

#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "support/loopback.h"

namespace qv::testing {
namespace {

// One protocol frame: its operation's tokens and its whole length.
struct Frame {
  std::vector<std::string_view> tokens;
  size_t length = 0;
};

bool isOp(std::string_view token, const char* op) {
  return token.size() == std::char_traits<char>::length(op) && ::strncasecmp(token.data(), op, token.size()) == 0;
}

// The frame at the start of `buf`: the control line and, for a message, its
// payload and the line end after it. None while it has not all arrived.
std::optional<Frame> frameAt(std::string_view buf) {
  const size_t eol = buf.find("\r\n");
  if (eol == std::string_view::npos) return std::nullopt;
  Frame f;
  std::string_view line = buf.substr(0, eol);
  while (!line.empty()) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const size_t end = std::min(line.find_first_of(" \t"), line.size());
    f.tokens.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  f.length = eol + 2;
  if (f.tokens.size() < 2) return f;
  const std::string_view op = f.tokens[0];
  if (!isOp(op, "MSG") && !isOp(op, "HMSG") && !isOp(op, "PUB") && !isOp(op, "HPUB")) return f;
  size_t payload = 0;
  const std::string_view size = f.tokens.back();
  std::from_chars(size.data(), size.data() + size.size(), payload);
  f.length += payload + 2;
  if (buf.size() < f.length) return std::nullopt;
  return f;
}

// The reply subject of a client's publication, when it has one.
std::optional<std::string_view> replyOf(const Frame& f) {
  if (isOp(f.tokens[0], "PUB") && f.tokens.size() == 4) return f.tokens[2];
  if (isOp(f.tokens[0], "HPUB") && f.tokens.size() == 5) return f.tokens[2];
  return std::nullopt;
}

}  // namespace

DelayProxy::DelayProxy(int target_port) : target_port_(target_port) {
  listener_ = listenOnLoopback(port_);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

DelayProxy::~DelayProxy() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  for (Pair& p : pairs_) closePair(p);
  ::close(listener_);
  ::close(wake_);
}

void DelayProxy::delayAnswers(std::string prefix, std::chrono::milliseconds delay, uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  prefix_ = std::move(prefix);
  delay_ = delay;
  count_ = count;
}

uint64_t DelayProxy::delayed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return delayed_;
}

void DelayProxy::closePair(Pair& p) {
  if (p.client >= 0) ::close(p.client);
  if (p.server >= 0) ::close(p.server);
  p.client = p.server = -1;
}

void DelayProxy::accept() {
  const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  const int server = dialLoopback(target_port_);
  if (server < 0) {
    ::close(client);
    return;
  }
  Pair pair;
  pair.client = client;
  pair.server = server;
  pairs_.push_back(std::move(pair));
}

bool DelayProxy::pump(Pair& p, bool from_client) {
  char buffer[65536];
  ssize_t n = ::recv(from_client ? p.client : p.server, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  std::string& pending = from_client ? p.from_client : p.from_server;
  pending.append(buffer, static_cast<size_t>(n));
  // Whole frames go on; a partial one waits for the rest of its bytes.
  size_t used = 0;
  std::string out;
  while (auto frame = frameAt(std::string_view(pending).substr(used))) {
    const std::string_view bytes = std::string_view(pending).substr(used, frame->length);
    used += frame->length;
    if (frame->tokens.size() < 2) {
      out.append(bytes);
      continue;
    }
    if (from_client) {
      auto reply = replyOf(*frame);
      if (reply && count_ > 0 && !prefix_.empty() && frame->tokens[1].starts_with(prefix_)) {
        p.inboxes.emplace(*reply);
        --count_;
      }
      out.append(bytes);
      continue;
    }
    const bool message = isOp(frame->tokens[0], "MSG") || isOp(frame->tokens[0], "HMSG");
    auto inbox = message ? p.inboxes.find(std::string(frame->tokens[1])) : p.inboxes.end();
    if (inbox == p.inboxes.end()) {
      out.append(bytes);
      continue;
    }
    p.inboxes.erase(inbox);
    p.held.push_back(Held{Clock::now() + delay_, std::string(bytes)});
    ++delayed_;
  }
  pending.erase(0, used);
  return sendAll(from_client ? p.server : p.client, out);
}

bool DelayProxy::sendDue(Pair& p, Clock::time_point now) {
  while (!p.held.empty() && p.held.front().due <= now) {
    if (!sendAll(p.client, p.held.front().bytes)) return false;
    p.held.pop_front();
  }
  return true;
}

void DelayProxy::run() {
  for (;;) {
    std::vector<pollfd> fds = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int wait_ms = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      const Clock::time_point now = Clock::now();
      for (const Pair& p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
        if (p.held.empty()) continue;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(p.held.front().due - now).count();
        const int ms = static_cast<int>(std::max<int64_t>(left, 0));
        wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms);
      }
    }
    if (::poll(fds.data(), fds.size(), wait_ms) < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (fds[1].revents != 0) {
      uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
    }
    if (fds[0].revents != 0) accept();
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Pair& p = pairs_[(i - 2) / 2];
      if (p.client < 0) continue;
      if (!pump(p, i % 2 == 0)) closePair(p);
    }
    const Clock::time_point now = Clock::now();
    for (Pair& p : pairs_) {
      if (p.client >= 0 && !sendDue(p, now)) closePair(p);
    }
    std::erase_if(pairs_, [](const Pair& p) { return p.client < 0; });
  }
}

}  // namespace qv::testing

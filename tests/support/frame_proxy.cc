/*
 * Relays bytes between client and server sockets from a single poll loop, cutting each direction
 * into whole frames and asking the rule when each may go on. Frames due at once are written
 * straight after the read; the others wait in a queue for their direction until the loop finds
 * them due. The nearest due time sets how long poll sleeps, and an eventfd ends that sleep early
 * when another thread releases frames or stops the proxy.
 */
#include "support/frame_proxy.h"

#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "support/loopback.h"

namespace qv::testing {
namespace {

// The frame at the start of `buf` and its whole length: the control line
// and, for a message (whose last token is its size), its payload and the line
// end after it. None while it has not all arrived.
std::optional<std::pair<FrameProxy::Frame, size_t>> frameAt(std::string_view buf) {
  const size_t eol = buf.find("\r\n");
  if (eol == std::string_view::npos) return std::nullopt;
  FrameProxy::Frame f;
  std::string_view line = buf.substr(0, eol);
  while (!line.empty()) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const size_t end = std::min(line.find_first_of(" \t"), line.size());
    // Tokens are views into buf, so the frame is good only while those bytes stay in place.
    f.tokens.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  size_t length = eol + 2;
  if (f.tokens.size() < 2) return std::pair{std::move(f), length};
  if (!f.is("MSG") && !f.is("HMSG") && !f.is("PUB") && !f.is("HPUB") && !f.is("RMSG") && !f.is("LMSG")) {
    return std::pair{std::move(f), length};
  }
  // For "PUB a 5" the control line takes 9 bytes with its line end; 5 of payload and 2 for the
  // closing line end make 16.
  size_t payload = 0;
  const std::string_view size = f.tokens.back();
  std::from_chars(size.data(), size.data() + size.size(), payload);
  length += payload + 2;
  if (buf.size() < length) return std::nullopt;
  return std::pair{std::move(f), length};
}

}  // namespace

bool FrameProxy::Frame::is(const char* op) const {
  const std::string_view token = tokens.empty() ? std::string_view() : tokens[0];
  // The lengths must match first, or a token MS would pass for MSG. The token has no terminating
  // zero, hence the bounded compare.
  return token.size() == std::char_traits<char>::length(op) && ::strncasecmp(token.data(), op, token.size()) == 0;
}

FrameProxy::FrameProxy(int target_port, Rule rule) : target_port_(target_port), rule_(std::move(rule)) {
  listener_ = listenOnLoopback(port_);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

FrameProxy::~FrameProxy() {
  {
    // The flag is set before the wake, so the loop finds it when it next takes the lock. The
    // sockets are closed only after the join, when the loop can no longer use them.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  for (Pair& p : pairs_) closePair(p);
  ::close(listener_);
  ::close(wake_);
}

void FrameProxy::wake() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void FrameProxy::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    for (Pair& p : pairs_) {
      for (std::deque<Held>* held : {&p.to_client, &p.to_server}) {
        // Brings kUntilReleased and any other later time down to now, while a time already past
        // stays. The loop does the sending once woken.
        for (Held& h : *held) h.due = std::min(h.due, now);
      }
    }
  }
  wake();
}

void FrameProxy::closePair(Pair& p) {
  if (p.client >= 0) ::close(p.client);
  if (p.server >= 0) ::close(p.server);
  p.client = p.server = -1;
}

void FrameProxy::accept() {
  const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  const int server = dialLoopback(target_port_);
  // With no server to talk to, the client is closed at once and no pair is made.
  if (server < 0) {
    ::close(client);
    return;
  }
  Pair pair;
  pair.client = client;
  pair.server = server;
  pairs_.push_back(std::move(pair));
}

bool FrameProxy::pump(Pair& p, bool from_client) {
  char buffer[65536];
  ssize_t n = ::recv(from_client ? p.client : p.server, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  std::string& pending = from_client ? p.from_client : p.from_server;
  std::deque<Held>& held = from_client ? p.to_server : p.to_client;
  pending.append(buffer, static_cast<size_t>(n));
  // Whole frames go on or are held; a partial one waits for the rest of its bytes.
  const Clock::time_point now = Clock::now();
  size_t used = 0;
  std::string out;
  while (auto frame = frameAt(std::string_view(pending).substr(used))) {
    const std::string_view bytes = std::string_view(pending).substr(used, frame->second);
    used += frame->second;
    const Clock::time_point due = rule_(p.link, from_client, frame->first);
    if (due <= now) {
      out.append(bytes);
    } else {
      held.push_back(Held{due, std::string(bytes)});
    }
  }
  // Erased only after the loop, since the frames and their bytes are views into pending. What
  // stays is the start of an unfinished frame.
  pending.erase(0, used);
  return sendAll(from_client ? p.server : p.client, out);
}

bool FrameProxy::sendDue(std::deque<Held>& held, int fd, Clock::time_point now) {
  for (auto it = held.begin(); it != held.end();) {
    // A frame not yet due does not block those behind it, so one with an earlier time overtakes
    // it.
    if (it->due > now) {
      ++it;
      continue;
    }
    if (!sendAll(fd, it->bytes)) return false;
    it = held.erase(it);
  }
  return true;
}

void FrameProxy::run() {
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
        for (const std::deque<Held>* held : {&p.to_client, &p.to_server}) {
          for (const Held& h : *held) {
            if (h.due == kUntilReleased) continue;
            // Rounded up: with 0.4 ms left, a wait of 0 would make poll return again and again
            // before the frame is due, so it waits 1.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(h.due - now).count();
            const int ms = static_cast<int>(std::max<int64_t>(left, 0));
            wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms);
          }
        }
      }
    }
    if (::poll(fds.data(), fds.size(), wait_ms) < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (fds[1].revents != 0) {
      // Reading sets the eventfd's counter back to zero; otherwise every later poll would return
      // at once.
      uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
    }
    if (fds[0].revents != 0) accept();
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // Each pair has two entries from index 2 on, the even one its client: 4 and 5 belong to pair
      // 1. accept() only appends and closed pairs are erased after this loop, so the indexes still
      // match.
      Pair& p = pairs_[(i - 2) / 2];
      // The pair may have been closed through its client entry earlier in this pass.
      if (p.client < 0) continue;
      if (!pump(p, i % 2 == 0)) closePair(p);
    }
    const Clock::time_point now = Clock::now();
    for (Pair& p : pairs_) {
      if (p.client < 0) continue;
      if (!sendDue(p.to_client, p.client, now) || !sendDue(p.to_server, p.server, now)) closePair(p);
    }
    std::erase_if(pairs_, [](const Pair& p) { return p.client < 0; });
  }
}

}  // namespace qv::testing

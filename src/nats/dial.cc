// The dial race. All attempts run as non-blocking connects polled from the
// calling task: the same staggering and winner rules as separate connect
// tasks, without threads to start and join for every dial.
#include "nats/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/task.h"

namespace qv::nats {
namespace {

constexpr size_t kMaxAddresses = 16;

struct Attempt {
  Socket socket;
};

Result<Socket> startConnect(const SocketAddress& a) {
  int fd = ::socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return unexpected(mapErrno(errno));
  Socket s(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0) return s;
  if (errno != EINPROGRESS) return unexpected(mapErrno(errno));
  return s;
}

Result<void> setOptions(const Socket& s) {
  int one = 1;
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) return unexpected(mapErrno(errno));
  if (::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return unexpected(mapErrno(errno));
  return {};
}

std::optional<SocketAddress> literalAddress(std::string_view host, uint16_t port) {
  std::string text(host);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  SocketAddress a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.addr);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
    return a;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

}  // namespace

std::vector<SocketAddress> interleaveFamilies(const std::vector<SocketAddress>& in) {
  if (in.empty()) return {};
  int lead = in.front().family();
  std::vector<SocketAddress> first, other, out;
  for (const auto& a : in) (a.family() == lead ? first : other).push_back(a);
  size_t i = 0, j = 0;
  if (i < first.size()) out.push_back(first[i++]);
  while (i < first.size() || j < other.size()) {
    if (j < other.size()) out.push_back(other[j++]);
    if (i < first.size()) out.push_back(first[i++]);
  }
  return out;
}

Result<void> checkHostName(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.size() > 255) return unexpected(Error::NameTooLong);
  if (host.empty()) return unexpected(Error::InvalidHostName);
  while (true) {
    size_t dot = host.find('.');
    std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return unexpected(Error::InvalidHostName);
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return unexpected(Error::InvalidHostName);
    }
    if (dot == std::string_view::npos) return {};
    host.remove_prefix(dot + 1);
  }
}

Result<Socket> raceConnect(const std::vector<SocketAddress>& addresses, std::chrono::milliseconds stagger) {
  using Clock = std::chrono::steady_clock;
  IoWaker waker(platform::currentStopToken());
  std::vector<Attempt> in_flight;
  size_t next = 0;
  std::optional<Error> last_error;
  std::optional<Clock::time_point> next_start;

  // Starts the next address; an immediate failure moves on to the one after.
  auto launch = [&]() {
    while (next < addresses.size()) {
      auto s = startConnect(addresses[next++]);
      if (s) {
        in_flight.push_back(Attempt{std::move(*s)});
        break;
      }
      last_error = s.error();
    }
    next_start = next < addresses.size() ? std::optional(Clock::now() + stagger) : std::nullopt;
  };
  launch();

  while (!in_flight.empty() || next < addresses.size()) {
    if (in_flight.empty()) {
      launch();
      continue;
    }
    std::vector<pollfd> fds;
    for (auto& a : in_flight) fds.push_back({a.socket.fd(), POLLOUT, 0});
    fds.push_back({waker.fd(), POLLIN, 0});
    int timeout_ms = -1;
    if (next_start) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next_start - Clock::now());
      timeout_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (waker.canceled()) return unexpected(Error::Canceled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(mapErrno(errno));
    }
    if (n == 0) {
      launch();  // the stagger delay ran out
      continue;
    }
    for (size_t i = 0; i < in_flight.size(); ++i) {
      if (!fds[i].revents) continue;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(in_flight[i].socket.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) {
        Socket winner = std::move(in_flight[i].socket);
        auto opts = setOptions(winner);
        if (!opts) return unexpected(opts.error());
        return winner;  // the other attempts close with in_flight
      }
      last_error = mapErrno(err);
      in_flight[i].socket.close();
    }
    size_t before = in_flight.size();
    std::erase_if(in_flight, [](const Attempt& a) { return !a.socket.valid(); });
    // A failed attempt hands its place to the next address at once.
    for (size_t k = in_flight.size(); k < before && next < addresses.size(); ++k) launch();
  }
  return unexpected(last_error.value_or(Error::ConnectionRefused));
}

Result<Socket> tcpConnectToHost(std::string_view host, uint16_t port, std::chrono::milliseconds stagger) {
  if (platform::currentTaskCanceled()) return unexpected(Error::Canceled);
  if (auto literal = literalAddress(host, port)) return raceConnect({*literal}, stagger);
  if (auto ok = checkHostName(host); !ok) return unexpected(ok.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  std::string name(host);
  std::string service = std::to_string(port);
  // The lookup itself is not interruptible; it is bounded by the resolver's own
  // time-outs, and a cancellation is honoured as soon as it returns.
  int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &result);
  if (platform::currentTaskCanceled()) {
    if (result) ::freeaddrinfo(result);
    return unexpected(Error::Canceled);
  }
  if (rc != 0 || !result) {
    if (result) ::freeaddrinfo(result);
    return unexpected(Error::UnknownHostName);
  }
  std::vector<SocketAddress> addresses;
  for (addrinfo* ai = result; ai && addresses.size() < kMaxAddresses; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SocketAddress a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    addresses.push_back(a);
  }
  ::freeaddrinfo(result);
  if (addresses.empty()) return unexpected(Error::UnknownHostName);
  return raceConnect(interleaveFamilies(addresses), stagger);
}

}  // namespace qv::nats

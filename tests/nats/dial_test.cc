// The dial: family interleaving, host name rules and the race's winner and
// failure rules, against listening and closed loopback ports.
#include "nats/dial.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "nats/connection_fixture.h"
#include "support/process.h"

namespace qv::nats {
namespace {

using namespace std::chrono_literals;

// Checks the order in which addresses are tried, the names that are refused, and the outcome of
// racing several connects. The address builders here make loopback addresses that differ by port;
// the ordering test uses the ports as mere labels, while the race test dials them. There a
// Listener stands for a server that is up and a free port for one that is down, and descriptor
// counts show whether losing sockets were closed.
SocketAddress v4(uint16_t port) {
  SocketAddress a;
  auto* s = reinterpret_cast<sockaddr_in*>(&a.addr);
  s->sin_family = AF_INET;
  s->sin_port = htons(port);
  s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.len = sizeof(sockaddr_in);
  return a;
}

SocketAddress v6(uint16_t port) {
  SocketAddress a;
  auto* s = reinterpret_cast<sockaddr_in6*>(&a.addr);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(port);
  s->sin6_addr = in6addr_loopback;
  a.len = sizeof(sockaddr_in6);
  return a;
}

uint16_t portOf(const SocketAddress& a) {
  return a.family() == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_port)
                               : ntohs(reinterpret_cast<const sockaddr_in6*>(&a.addr)->sin6_port);
}

// Never accepts: the kernel completes handshakes into the backlog, which is enough for a connect
// to succeed.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    // The bind left the port at 0, so the kernel chose one; it is read back here.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd;
  uint16_t port;
};

TEST(Dial, InterleavesFamiliesKeepingTheirOrder) {
  auto order = interleaveFamilies({v4(1), v4(2), v4(3), v6(4), v6(5)});
  std::vector<uint16_t> ports;
  for (const auto& a : order) ports.push_back(portOf(a));
  // The families alternate, 1 4 2 5, and the IPv4 address left over, 3, comes last.
  EXPECT_EQ(ports, (std::vector<uint16_t>{1, 4, 2, 5, 3}));
  // The first address decides which family leads, here IPv6.
  order = interleaveFamilies({v6(1), v4(2), v6(3)});
  ports.clear();
  for (const auto& a : order) ports.push_back(portOf(a));
  EXPECT_EQ(ports, (std::vector<uint16_t>{1, 2, 3}));
}

TEST(Dial, HostNameRules) {
  EXPECT_TRUE(checkHostName("localhost"));
  EXPECT_TRUE(checkHostName("a-1.example.org."));
  EXPECT_EQ(checkHostName("-a.b").error(), Error::InvalidHostName);
  EXPECT_EQ(checkHostName("a..b").error(), Error::InvalidHostName);
  EXPECT_EQ(checkHostName("a_b").error(), Error::InvalidHostName);
  // A DNS label holds at most 63 characters.
  EXPECT_EQ(checkHostName(std::string(64, 'a')).error(), Error::InvalidHostName);
  // Five labels of 60 plus their dots make 305 characters; each label is legal, so only the total
  // length can be refused.
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'a') + ".";
  EXPECT_EQ(checkHostName(long_name + "x").error(), Error::NameTooLong);
  EXPECT_EQ(tcpConnectToHost("bad_host", 4222).error(), Error::InvalidHostName);
}

TEST(Dial, RaceWinnerAndFailures) {
  testing::LogCapture logs;
  Listener up;
  uint16_t down = static_cast<uint16_t>(qv::testing::freeLoopbackPort());
  // Counted after the log capture and the listener opened their descriptors, so that only the
  // races can change it.
  size_t files = testing::openFileCount();
  {
    // A refusal hands its place to the next address at once.
    auto s = raceConnect({v4(down), v4(up.port)}, 10s);
    ASSERT_TRUE(s) << errorName(s.error());
    // Starts at 0, so the 1 expected below must come from the socket.
    int one = 0;
    socklen_t len = sizeof one;
    ::getsockopt(s->fd(), IPPROTO_TCP, TCP_NODELAY, &one, &len);
    EXPECT_EQ(one, 1);
  }
  {
    // Two that both connect: one socket wins, the other is closed.
    auto s = raceConnect({v4(up.port), v4(up.port)}, 0ms);
    ASSERT_TRUE(s);
  }
  EXPECT_EQ(raceConnect({v4(down), v4(down)}, 10s).error(), Error::ConnectionRefused);
  // Both winners went out of scope above, so a surplus here would be a losing or failed socket
  // left open.
  EXPECT_EQ(testing::openFileCount(), files);
  // The name may also resolve to ::1, where this IPv4 listener does not answer.
  auto by_name = tcpConnectToHost("localhost", up.port);
  ASSERT_TRUE(by_name) << errorName(by_name.error());
  auto by_literal = tcpConnectToHost("[127.0.0.1]", up.port);
  ASSERT_TRUE(by_literal);
}

}  // namespace
}  // namespace qv::nats

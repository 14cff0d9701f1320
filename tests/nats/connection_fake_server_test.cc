// What a real server cannot be made to do, from a scripted TCP peer: EOF
// before INFO, an endless first line, -ERR during the handshake, silence, a
// socket that takes writes only partly, a MSG for an unknown sid, a PING, a
// socket gone quiet after the handshake.
// Also the reconnect delay, duration texts and -ERR mapping, and a close when
// no eventfd could be made (this binary's eventfd fails on request).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "nats/connection.h"
#include "nats/connection_fixture.h"
#include "nats/connection_internal.h"

namespace qv::nats::testing {
// While set, eventfd fails as it does when no file descriptor is left.
std::atomic<bool> eventfd_fails{false};
}  // namespace qv::nats::testing

// Every eventfd call of this binary, the library's included, comes here.
extern "C" int eventfd(unsigned int count, int flags) noexcept {
  if (qv::nats::testing::eventfd_fails) {
    errno = EMFILE;
    return -1;
  }
  using Real = int (*)(unsigned int, int);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "eventfd"));
  return real(count, flags);
}

namespace qv::nats {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::fastOptions;
using testing::kInfoLine;
using testing::LogCapture;
using testing::waitUntil;

// Answers the handshake: INFO, read CONNECT+PING, PONG. Returns what was read.
std::string handshake(int fd) {
  FakeServer::send(fd, kInfoLine);
  std::string got = FakeServer::readUntil(fd, "PING\r\n");
  FakeServer::send(fd, "PONG\r\n");
  return got;
}

// Reads until the peer closes.
void drain(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

TEST(FakeServer, EofBeforeInfo) {
  LogCapture logs;
  FakeServer server([](int, FakeServer&) {});
  Connection c(fastOptions());
  EXPECT_EQ(c.connect(server.url()).error(), Error::ConnectionFailed);
  EXPECT_TRUE(logs.contains("debug: Connection closed by server (EOF)"));
}

TEST(FakeServer, EndlessFirstLineIsRefused) {
  LogCapture logs;
  FakeServer server([](int fd, FakeServer&) {
    FakeServer::send(fd, "INFO {\"a\":\"");
    std::string filler(8192, 'x');
    for (int i = 0; i < 64; ++i) FakeServer::send(fd, filler);
    drain(fd);
  });
  Connection c(fastOptions());
  EXPECT_EQ(c.connect(server.url()).error(), Error::NoInfoReceived);
  EXPECT_TRUE(logs.contains("error: Server INFO line does not fit the read buffer"));
}

TEST(FakeServer, ErrDuringHandshake) {
  LogCapture logs;
  std::atomic<bool> saw_connect{false};
  FakeServer server([&](int fd, FakeServer&) {
    FakeServer::send(fd, kInfoLine);
    std::string got = FakeServer::readUntil(fd, "PING\r\n");
    saw_connect = got.rfind("CONNECT {", 0) == 0;
    FakeServer::send(fd, "-ERR 'Authorization Violation'\r\n");
  });
  ConnectionOptions o = fastOptions();
  std::atomic<int> errors{0};
  o.callbacks.error_cb = [&](Connection&, std::string_view) { ++errors; };
  Connection c(o);
  EXPECT_EQ(c.connect(server.url()).error(), Error::AuthorizationViolation);
  EXPECT_TRUE(saw_connect.load());
  EXPECT_TRUE(logs.contains("error: Server protocol error: error.AuthorizationViolation - 'Authorization Violation'"));
  EXPECT_EQ(errors.load(), 0);  // a first connect reports through the handshake alone
  EXPECT_EQ(c.finalAuthError(), Error::AuthorizationViolation);
}

TEST(FakeServer, SilentServerTimesOut) {
  LogCapture logs;
  FakeServer server([](int fd, FakeServer&) { drain(fd); });
  ConnectionOptions o = fastOptions();
  o.timeout = platform::Timeout::after(200ms);
  Connection c(o);
  EXPECT_EQ(c.connect(server.url()).error(), Error::Timeout);
  EXPECT_TRUE(logs.contains("error: Handshake timeout"));
}

// The socket takes writes only partly while the server does not read: every
// byte still arrives once, in order, and the publisher waits for space.
TEST(FakeServer, PartialWritesKeepTheStreamIntact) {
  LogCapture logs;
  constexpr int kFrames = 400;
  constexpr size_t kSize = 20000;
  std::atomic<bool> release{false};
  std::atomic<bool> done{false};
  std::string received;  // written by the server thread before `done`
  FakeServer server(
      [&](int fd, FakeServer&) {
        std::string got = handshake(fd);
        while (!release) std::this_thread::sleep_for(1ms);
        size_t want = 0;
        for (int i = 0; i < kFrames; ++i) want += ("PUB big " + std::to_string(kSize) + "\r\n").size() + kSize + 2;
        size_t start = got.find("PING\r\n") + 6;
        got = got.substr(start);
        char buf[65536];
        while (got.size() < want) {
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        received = got;
        done = true;
        drain(fd);
      },
      4096);
  ConnectionOptions o = fastOptions();
  o.write_buffer_limit = 256 * 1024;  // publishers wait for space well before the end
  Connection c(o);
  ASSERT_TRUE(c.connect(server.url()));
  std::thread publisher([&] {
    for (int i = 0; i < kFrames; ++i) {
      std::string p(kSize, static_cast<char>('a' + i % 26));
      p.replace(0, std::to_string(i).size(), std::to_string(i));
      ASSERT_TRUE(c.publish("big", p));
    }
  });
  std::this_thread::sleep_for(200ms);  // the publisher blocks on the full buffer meanwhile
  release = true;
  publisher.join();
  ASSERT_TRUE(waitUntil([&] { return done.load(); }, 60s));
  EXPECT_EQ(server.accepted, 1);
  c.close();
  std::string expected;
  for (int i = 0; i < kFrames; ++i) {
    std::string p(kSize, static_cast<char>('a' + i % 26));
    p.replace(0, std::to_string(i).size(), std::to_string(i));
    expected += "PUB big " + std::to_string(kSize) + "\r\n" + p + "\r\n";
  }
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

TEST(FakeServer, UnknownSidGetsUnsubAndPingGetsPong) {
  LogCapture logs;
  std::atomic<bool> unsub{false}, pong{false};
  FakeServer server([&](int fd, FakeServer&) {
    handshake(fd);
    FakeServer::send(fd, "MSG foo 99 2\r\nhi\r\nPING\r\n");
    std::string got = FakeServer::readUntil(fd, "PONG\r\n");
    unsub = got.find("UNSUB 99\r\n") != std::string::npos;
    pong = got.find("PONG\r\n") != std::string::npos;
    drain(fd);
  });
  Connection c(fastOptions());
  ASSERT_TRUE(c.connect(server.url()));
  EXPECT_TRUE(waitUntil([&] { return unsub && pong; }));
  c.close();
}

TEST(FakeServer, TlsRequiredWithoutTls) {
  LogCapture logs;
  FakeServer server([](int fd, FakeServer&) {
    FakeServer::send(fd, "INFO {\"tls_required\":true}\r\n");
    drain(fd);
  });
  Connection c(fastOptions());
  EXPECT_EQ(c.connect(server.url()).error(), Error::SecureConnectionRequired);
  EXPECT_TRUE(logs.contains("error: Server requires TLS but no TLS is configured"));
}

// After a reconnection the live SUBs are sent again first, then what was queued in
// the reconnect buffer (an UNSUB and a PUB) in the order it was queued; bytes
// left for the dead socket are not sent.
TEST(FakeServer, ResentSubscriptionsPrecedeTheReconnectBuffer) {
  LogCapture logs;
  std::atomic<bool> go_on{false};
  std::atomic<bool> done{false};
  std::string second;  // written by the server thread before `done`
  FakeServer server([&](int fd, FakeServer& self) {
    if (self.accepted == 1) {
      std::string got = handshake(fd);
      FakeServer::readUntil(fd, "SUB b 2\r\n", &got);
      return;  // drop the first socket
    }
    while (!go_on) std::this_thread::sleep_for(1ms);
    std::string got = handshake(fd);
    second = FakeServer::readUntil(fd, "PUB p 1\r\nx\r\n", &got);
    done = true;
    drain(fd);
  });
  ConnectionOptions o = fastOptions();
  Connection c(o);
  ASSERT_TRUE(c.connect(server.url()));
  auto a = c.subscribeSync("a");
  auto b = c.subscribeSync("b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(waitUntil([&] { return c.getStatus() == ConnectionStatus::reconnecting; }));
  (*b)->deinit();
  ASSERT_TRUE(c.publish("p", "x"));
  go_on = true;
  ASSERT_TRUE(waitUntil([&] { return done.load(); }));
  size_t sub_a = second.find("SUB a 1\r\n");
  size_t sub_b = second.find("SUB b 2\r\n");
  size_t unsub = second.find("UNSUB 2\r\n");
  size_t pub = second.find("PUB p 1\r\nx\r\n");
  ASSERT_NE(sub_a, std::string::npos);
  EXPECT_EQ(sub_b, std::string::npos);  // ended while disconnected: not subscribed again
  ASSERT_NE(unsub, std::string::npos);
  EXPECT_LT(sub_a, unsub);
  EXPECT_LT(unsub, pub);
  (*a)->deinit();
  c.close();
}

// No eventfd wakes the reader blocked on a silent socket: closing must wake
// it all the same, not wait for the server to hang up.
TEST(FakeServer, CloseWithoutEventfdDoesNotWaitForTheServer) {
  LogCapture logs;
  std::atomic<bool> server_gave_up{false};
  FakeServer server([&](int fd, FakeServer&) {
    handshake(fd);
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    while (::poll(&p, 1, 20000) > 0) {
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
    server_gave_up = true;
  });
  {
    Connection c(fastOptions());
    testing::eventfd_fails = true;
    auto connected = c.connect(server.url());
    testing::eventfd_fails = false;
    ASSERT_TRUE(connected) << errorName(connected.error());
  }
  EXPECT_FALSE(server_gave_up.load());
  EXPECT_EQ(server.accepted, 1);
}

// A request's time limit also bounds its wait for room in a full write
// buffer.
TEST(FakeServer, RequestTimeLimitCoversTheWaitForRoom) {
  LogCapture logs;
  std::atomic<bool> release{false};
  FakeServer server(
      [&](int fd, FakeServer&) {
        handshake(fd);
        while (!release) std::this_thread::sleep_for(1ms);
        drain(fd);
      },
      4096);
  ConnectionOptions o = fastOptions();
  o.write_buffer_limit = 64 * 1024;
  Connection c(o);
  ASSERT_TRUE(c.connect(server.url()));
  // The server reads nothing: the publisher fills the socket and the buffer,
  // then waits for room.
  std::atomic<int> published{0};
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    const std::string payload(20000, 'x');
    while (!stop && c.publish("fill", payload)) ++published;
  });
  int last = -1;
  auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil(
      [&] {
        if (published != last) {
          last = published;
          changed = std::chrono::steady_clock::now();
        }
        return last > 0 && std::chrono::steady_clock::now() - changed > 300ms;
      },
      30s));
  std::atomic<bool> answered{false};
  std::optional<Error> error;
  std::thread requester([&] {
    auto r = c.request("svc", std::string(30000, 'r'), platform::Timeout::after(300ms));
    if (!r) error = r.error();
    answered = true;
  });
  bool answered_in_time = waitUntil([&] { return answered.load(); }, 10s);
  release = true;
  stop = true;
  requester.join();
  publisher.join();
  EXPECT_TRUE(answered_in_time);
  EXPECT_EQ(error, Error::Timeout);
  c.close();
}

// A peer whose first connection takes the handshake and then sends nothing
// more (a frozen server, or one gone without closing the socket) unless told
// to PING, recording what it reads; every later connection answers PINGs.
class FrozenThenLive {
 public:
  FrozenThenLive() : server_([this](int fd, FakeServer& self) { serve(fd, self.accepted == 1); }) {}
  std::string url() const { return server_.url(); }
  std::string heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }
  bool heardPing() { return heard().find("PING\r\n") != std::string::npos; }
  void pingTheClient() { ping_the_client_ = true; }
  // The client came back on a later connection.
  bool reconnected(Connection& c) const { return second_ && c.getStatus() == ConnectionStatus::connected; }

 private:
  void serve(int fd, bool first) {
    handshake(fd);
    if (!first) second_ = true;
    pollfd p{fd, POLLIN, 0};
    std::string got;
    while (true) {
      if (first && ping_the_client_.exchange(false)) FakeServer::send(fd, "PING\r\n");
      if (::poll(&p, 1, 10) < 0) return;
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (first) {
        std::lock_guard lock(mutex_);
        heard_.append(buf, static_cast<size_t>(n));
        continue;
      }
      got.append(buf, static_cast<size_t>(n));
      for (size_t at; (at = got.find("PING\r\n")) != std::string::npos;) {
        got.erase(0, at + 6);
        FakeServer::send(fd, "PONG\r\n");
      }
    }
  }

  std::mutex mutex_;
  std::string heard_;  // what the first connection read after the handshake
  std::atomic<bool> ping_the_client_{false};
  std::atomic<bool> second_{false};
  FakeServer server_;  // last: its thread stops before the rest goes
};

ConnectionOptions oneSecondTimeout() {
  ConnectionOptions o = fastOptions();
  o.timeout = platform::Timeout::after(1s);
  return o;
}

// A service left silent says nothing about the server: no PING, still
// answering. A request the server itself must answer, left unanswered, sends
// a PING at once; with nothing back within the connection's time-out the
// socket is stale and the connection dials its pool again, long before the
// keep-alive would notice.
TEST(FakeServer, ARequestTheServerLeavesUnansweredIsFollowedByAPingAndAReconnect) {
  LogCapture logs;
  FrozenThenLive peer;
  Connection c(oneSecondTimeout());
  ASSERT_TRUE(c.connect(peer.url()));

  RequestOptions service;
  service.server_answers = false;
  EXPECT_EQ(c.request("svc.silent", "a", platform::Timeout::after(200ms), service).error(), Error::Timeout);
  EXPECT_TRUE(c.answering());

  EXPECT_EQ(c.request("$JS.API.INFO", "", platform::Timeout::after(200ms)).error(), Error::Timeout);
  EXPECT_FALSE(c.answering());
  ASSERT_TRUE(waitUntil([&] { return peer.heardPing(); }, 5s)) << peer.heard();
  const std::string text = peer.heard();
  EXPECT_NE(text.find("svc.silent"), std::string::npos) << text;
  EXPECT_LT(text.find("$JS.API.INFO"), text.find("PING\r\n")) << text;

  ASSERT_TRUE(waitUntil([&] { return peer.reconnected(c); }, 20s));
  EXPECT_TRUE(logs.contains("warning: Stale connection: nothing heard after a request went unanswered and a PING"));
  EXPECT_TRUE(logs.contains("info: Connection failed: error.StaleConnection"));
  const std::string all = peer.heard();
  EXPECT_EQ(all.find("PING\r\n"), all.rfind("PING\r\n")) << "one PING only";
  EXPECT_TRUE(c.answering());
  c.close();
}

// Silence found before any time-out: an answer the server owes by a time of
// its own (a pull request's status at its expiry) and not heard by then
// counts as a request left unanswered; a request the server must answer that
// has brought nothing for a second has the PING sent while it still waits.
// Either PING left unanswered makes the socket stale and the connection
// dials again. Any byte heard after the answer was asked for settles it.
TEST(FakeServer, SilenceIsAskedAboutBeforeAnyTimeOut) {
  enum class Wait : uint8_t { owed_answer, request };
  for (const Wait wait : {Wait::owed_answer, Wait::request}) {
    SCOPED_TRACE(wait == Wait::owed_answer ? "an owed answer" : "a request");
    LogCapture logs;
    FrozenThenLive peer;
    Connection c(oneSecondTimeout());
    ASSERT_TRUE(c.connect(peer.url()));
    std::thread request;
    struct EndRequest {  // on every path, failed assertions too
      Connection& c;
      std::thread& t;
      ~EndRequest() {
        c.close();
        if (t.joinable()) t.join();
      }
    } end_request{c, request};
    if (wait == Wait::owed_answer) {
      // Heard from after it was asked for (a PING the client answers): owed
      // no more, whenever its time comes.
      const uint64_t asked = c.readCount();
      peer.pingTheClient();
      ASSERT_TRUE(waitUntil([&] { return peer.heard().find("PONG\r\n") != std::string::npos; }, 5s)) << peer.heard();
      c.awaitAnswer(asked, platform::MonoClock::now() + 50ms);
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(c.answering());
      EXPECT_FALSE(peer.heardPing()) << peer.heard();
      c.awaitAnswer(c.readCount(), platform::MonoClock::now() + 100ms);
    } else {
      // Ended by the close, long before its time-out.
      request = std::thread([&] { (void)c.request("$JS.API.INFO", "", platform::Timeout::after(60s)); });
    }
    ASSERT_TRUE(waitUntil([&] { return peer.heardPing(); }, 5s)) << peer.heard();
    // Only an owed answer missing at its time counts as unanswered; a request
    // says so at its own time-out.
    EXPECT_EQ(c.answering(), wait == Wait::request);
    ASSERT_TRUE(waitUntil([&] { return peer.reconnected(c); }, 20s));
    EXPECT_TRUE(logs.contains("warning: Stale connection: nothing heard after a request went unanswered and a PING"));
  }
}

TEST(ReconnectDelay, WaitPlusUniformJitter) {
  ReconnectOptions r;
  std::chrono::nanoseconds low = std::chrono::hours(1), high{0};
  for (int i = 0; i < 2000; ++i) {
    auto d = computeReconnectDelay(r, 1);
    low = std::min(low, d);
    high = std::max(high, d);
    ASSERT_GE(d, 2s);
    ASSERT_LT(d, 2100ms);
  }
  EXPECT_LT(low, 2010ms);  // spread over the range, not a constant
  EXPECT_GT(high, 2090ms);
  r.custom_reconnect_delay_cb = [](uint32_t attempts) { return std::chrono::seconds(attempts); };
  EXPECT_EQ(computeReconnectDelay(r, 2), 2s);
  r.custom_reconnect_delay_cb = nullptr;
  r.reconnect_jitter = 0ms;
  EXPECT_EQ(computeReconnectDelay(r, 5), 2s);
}

TEST(ReconnectDelay, DurationTexts) {
  EXPECT_EQ(formatDuration(2050ms), "2.05s");
  EXPECT_EQ(formatDuration(std::chrono::minutes(2)), "2m");
  EXPECT_EQ(formatDuration(std::chrono::hours(1) + 1min + 500ms), "1h1m500ms");
  EXPECT_EQ(formatDuration(150ms), "150ms");
  EXPECT_EQ(formatDuration(1500us), "1.5ms");
  EXPECT_EQ(formatDuration(10us), "10us");
  EXPECT_EQ(formatDuration(7ns), "7ns");
  EXPECT_EQ(formatDuration(-2s), "-2s");
  EXPECT_EQ(formatDuration(std::chrono::hours(24 * 9)), "1w2d");
}

TEST(ProtocolErrors, Mapping) {
  struct Case {
    const char* text;
    Error error;
  } cases[] = {
      {"'Authorization Violation'", Error::AuthorizationViolation},
      {"'User Authentication Expired'", Error::AuthExpired},
      {"'user authentication revoked'", Error::AuthRevoked},
      {"'Account Authentication Expired'", Error::AccountAuthExpired},
      {"'Permissions Violation for Publish to foo'", Error::PermissionViolation},
      {"'maximum connections exceeded'", Error::MaxConnectionsExceeded},
      {"'Maximum Payload Violation'", Error::MaxPayloadViolation},
      {"'Secure Connection - TLS Required'", Error::SecureConnectionRequired},
      {"'Secure Connection'", Error::UnknownServerError},
      {"'Invalid Publish Subject'", Error::InvalidPublishSubject},
      {"", Error::UnknownServerError},
  };
  for (const auto& c : cases) EXPECT_EQ(parseProtocolError(c.text), c.error) << c.text;
  EXPECT_TRUE(isAuthError(Error::AccountAuthExpired));
  EXPECT_FALSE(isAuthError(Error::PermissionViolation));
}

}  // namespace
}  // namespace qv::nats

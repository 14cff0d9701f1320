// The connection over TLS against a real nats-server with a tls block:
// verification failures, client certificates, a plain client refused,
// handshake_first, and reconnection after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>

#include "connection_fixture.h"
#include "nats/connection.h"
#include "nats/subscription.h"
#include "tls_fixture.h"

namespace qv::nats {
namespace {

using namespace std::chrono_literals;
using qv::testing::NatsServer;
using testing::fastOptions;
using testing::LogCapture;
using testing::TlsFiles;
using testing::waitUntil;

ConnectionOptions tlsOptions(std::function<void(TlsOptions&)> adjust = nullptr) {
  ConnectionOptions o = fastOptions();
  TlsOptions t;
  t.ca_file = TlsFiles::get().ca();
  if (adjust) adjust(t);
  o.tls = t;
  return o;
}

// One message there and back through the server.
void expectRoundTrip(Connection& c, const std::string& subject) {
  auto sub = c.subscribeSync(subject);
  ASSERT_TRUE(sub);
  ASSERT_TRUE(c.publish(subject, "over tls"));
  auto m = (*sub)->nextMsgTimeout(platform::Timeout::after(10s));
  ASSERT_TRUE(m) << errorName(m.error());
  EXPECT_EQ((*m)->data(), "over tls");
  (*sub)->deinit();
}

TEST(TlsConnection, ConnectsAndFailsClearly) {
  LogCapture logs;
  auto server = NatsServer::start(testing::tlsServerOptions());
  std::string port = std::to_string(server->port());
  struct Case {
    const char* name;
    std::string url;
    ConnectionOptions options;
    std::optional<Error> expected;
  };
  std::vector<Case> cases = {
      {"right CA, name", "nats://localhost:" + port, tlsOptions(), std::nullopt},
      {"right CA, address", server->url(), tlsOptions(), std::nullopt},
      {"tls scheme with options", "tls://localhost:" + port, tlsOptions(), std::nullopt},
      {"wrong CA", server->url(), tlsOptions([](TlsOptions& t) { t.ca_file = TlsFiles::get().otherCa(); }),
       Error::TlsCertificateVerificationFailed},
      {"system bundle, private CA", "tls://localhost:" + port, fastOptions(), Error::TlsCertificateVerificationFailed},
      {"wrong server_name", server->url(), tlsOptions([](TlsOptions& t) { t.server_name = "otherhost"; }),
       Error::TlsHostNameMismatch},
      {"plain client", server->url(), fastOptions(), Error::SecureConnectionRequired},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(c.options);
    auto r = conn.connect(c.url);
    if (c.expected) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.expected);
      EXPECT_EQ(conn.getStatus(), ConnectionStatus::closed);
      continue;
    }
    ASSERT_TRUE(r) << errorName(r.error());
    expectRoundTrip(conn, "tls.roundtrip");
  }
  EXPECT_TRUE(logs.contains("debug: Starting TLS handshake with localhost"));
  EXPECT_TRUE(logs.contains("debug: TLS handshake with 127.0.0.1 completed"));
  EXPECT_TRUE(logs.contains("unable to get local issuer certificate (error.TlsCertificateVerificationFailed)"));
}

TEST(TlsConnection, MutualTls) {
  LogCapture logs;
  auto server = NatsServer::start(testing::tlsServerOptions(/*verify_clients=*/true));
  const auto& f = TlsFiles::get();
  struct Case {
    const char* name;
    std::optional<std::string> cert, key;
  };
  for (const auto& k : std::vector<Case>{{"EC key", f.clientEcCert(), f.clientEcKey()},
                                         {"RSA key", f.clientRsaCert(), f.clientRsaKey()},
                                         {"no certificate", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(k.name);
    Connection conn(tlsOptions([&](TlsOptions& t) {
      t.cert_file = k.cert;
      t.key_file = k.key;
    }));
    auto r = conn.connect(server->url());
    if (!k.cert) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Error::TlsAlertReceived);
      continue;
    }
    ASSERT_TRUE(r) << errorName(r.error());
    expectRoundTrip(conn, "tls.mutual");
  }
  // Half a key pair is refused before anything is dialled.
  Connection half(tlsOptions([&](TlsOptions& t) { t.cert_file = f.clientEcCert(); }));
  EXPECT_EQ(half.connect(server->url()).error(), Error::MissingTlsKeyPair);
}

TEST(TlsConnection, HandshakeFirst) {
  LogCapture logs;
  auto server = NatsServer::start(testing::tlsServerOptions(false, /*handshake_first=*/true));
  Connection conn(tlsOptions([](TlsOptions& t) { t.handshake_first = true; }));
  auto r = conn.connect(server->url());
  ASSERT_TRUE(r) << errorName(r.error());
  expectRoundTrip(conn, "tls.first");
  // The INFO came encrypted: no clear-text line was read before the handshake.
  auto lines = logs.lines();
  auto first_read = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Read ") != std::string::npos && l.find("INFO") != std::string::npos;
  });
  ASSERT_NE(first_read, lines.end());
  EXPECT_NE(first_read->find("decrypted bytes"), std::string::npos) << *first_read;
}

TEST(TlsConnection, ReconnectsOverTlsAfterRestart) {
  LogCapture logs;
  auto server = NatsServer::start(testing::tlsServerOptions());
  std::atomic<int> reconnected{0};
  ConnectionOptions o = tlsOptions();
  o.callbacks.reconnected_cb = [&](Connection&) { ++reconnected; };
  Connection conn(o);
  ASSERT_TRUE(conn.connect(server->url()));
  auto sub = conn.subscribeSync("tls.again");
  ASSERT_TRUE(sub);
  // A graceful stop: the server ends its TLS sessions with close_notify.
  server->stop();
  ASSERT_TRUE(waitUntil([&] { return logs.contains("Connection closed by server (TLS close_notify)"); }))
      << logs.dump();
  server->restart();
  ASSERT_TRUE(waitUntil([&] { return reconnected.load() == 1; }, 20s)) << logs.dump();
  ASSERT_TRUE(conn.publish("tls.again", "after restart"));
  auto m = (*sub)->nextMsgTimeout(platform::Timeout::after(10s));
  ASSERT_TRUE(m) << errorName(m.error());
  EXPECT_EQ((*m)->data(), "after restart");
  EXPECT_EQ(logs.count("TLS handshake with 127.0.0.1 completed"), 2u);
  (*sub)->deinit();
}

}  // namespace
}  // namespace qv::nats

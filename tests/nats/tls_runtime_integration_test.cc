// The TLS runtime on its own, against `openssl s_server`: verification of the
// chain and the name, client certificates, protocol versions and suites,
// close_notify and key updates, and the files loaded for a handshake.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connection_fixture.h"
#include "nats/dial.h"
#include "nats/tls_runtime.h"
#include "tls_fixture.h"

namespace qv::nats::testing {
namespace {

// One TLS client socket driven the way the reader and flusher drive it.
class TlsClient {
 public:
  TlsClient(TlsOptions opts, std::string_view url_host)
      : block_(kTlsBufferBlockSize), rt_(opts, tlsHostName(opts, url_host), block_) {}

  Result<void> connect(std::string_view host, int port) {
    auto s = tcpConnectToHost(host, static_cast<uint16_t>(port));
    if (!s) return unexpected(s.error());
    socket_ = std::move(*s);
    reader_ = std::make_unique<StreamReader>(socket_, waker_, rt_.readBuffer());
    return performTlsHandshake(socket_, waker_, *reader_, rt_);
  }
  Result<void> write(std::string_view text) {
    return writeTls(socket_, waker_, rt_,
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // Decrypts until `needle` was received, the peer closed, or the stream ended.
  Result<std::string> readUntil(std::string_view needle) {
    while (received_.find(needle) == std::string::npos && !closed_) {
      auto d = rt_.decrypt(reader_->buffered(), rt_.cleartextBuffer());
      if (!d) return unexpected(d.error());
      reader_->discard(d->ciphertext_pos);
      received_.append(reinterpret_cast<const char*>(rt_.cleartextBuffer().data()), d->cleartext);
      if (d->closed) closed_ = true;
      if (closed_ || d->ciphertext_pos > 0 || received_.find(needle) != std::string::npos) continue;
      auto ready = waitReady(socket_.fd(), POLLIN, waker_, 10000);
      if (!ready) return unexpected(ready.error());
      if (!*ready) return unexpected(Error::Timeout);
      auto n = reader_->fill();
      if (!n) return unexpected(n.error());
      if (*n == 0) break;
    }
    return received_;
  }
  bool closed() const { return closed_; }
  TlsRuntime& runtime() { return rt_; }

 private:
  std::vector<uint8_t> block_;
  TlsRuntime rt_;
  Socket socket_;
  IoWaker waker_{platform::currentStopToken()};
  std::unique_ptr<StreamReader> reader_;
  std::string received_;
  bool closed_ = false;
};

TlsOptions withCa(std::string ca) {
  TlsOptions o;
  o.ca_file = std::move(ca);
  return o;
}

struct HandshakeCase {
  const char* name;
  std::vector<std::string> server_args;
  std::function<TlsOptions()> options;
  std::string host;  // as a URL carries it
  std::optional<Error> expected;
};

TEST(TlsRuntime, HandshakeOutcomes) {
  const auto& f = TlsFiles::get();
  TlsOptions wrong_name = withCa(f.ca());
  wrong_name.server_name = "otherhost";
  TlsOptions wrong_ip = withCa(f.ca());
  wrong_ip.server_name = "10.1.2.3";
  TlsOptions insecure;
  insecure.insecure_skip_verify = true;
  insecure.ca_file = f.otherCa();  // not even read
  std::vector<HandshakeCase> cases = {
      {"right CA", {}, [&] { return withCa(f.ca()); }, "localhost", std::nullopt},
      {"right CA, IPv4 literal", {}, [&] { return withCa(f.ca()); }, "127.0.0.1", std::nullopt},
      {"wrong CA", {}, [&] { return withCa(f.otherCa()); }, "localhost", Error::TlsCertificateVerificationFailed},
      {"system bundle, private CA",
       {},
       [] { return TlsOptions{}; },
       "localhost",
       Error::TlsCertificateVerificationFailed},
      {"wrong server_name", {}, [&] { return wrong_name; }, "localhost", Error::TlsHostNameMismatch},
      {"address not in the certificate", {}, [&] { return wrong_ip; }, "127.0.0.1", Error::TlsHostNameMismatch},
      {"insecure_skip_verify", {}, [&] { return insecure; }, "localhost", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SServer server(c.server_args);
    TlsClient client(c.options(), c.host);
    auto r = client.connect(c.host == "localhost" ? "127.0.0.1" : c.host, server.port());
    if (c.expected) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.expected);
      continue;
    }
    ASSERT_TRUE(r) << errorName(r.error());
    ASSERT_TRUE(client.write("hello from client\n"));
    EXPECT_TRUE(server.waitFor("hello from client"));
    server.send("hello from server");
    auto got = client.readUntil("hello from server");
    ASSERT_TRUE(got) << errorName(got.error());
    EXPECT_NE(got->find("hello from server"), std::string::npos);
    EXPECT_EQ(client.runtime().protocolVersionForTest(), "TLSv1.3");
    // SNI carries a name, never an address.
    bool sni = server.output().find("server name") != std::string::npos;
    EXPECT_EQ(sni, c.host == "localhost") << server.output();
  }
}

TEST(TlsRuntime, Ipv6LiteralWithoutBrackets) {
  const auto& f = TlsFiles::get();
  SServer server({}, "[::1]:0");
  TlsClient client(withCa(f.ca()), "[::1]");
  EXPECT_EQ(client.runtime().host(), "::1");
  auto r = client.connect("[::1]", server.port());
  ASSERT_TRUE(r) << errorName(r.error());
  ASSERT_TRUE(client.write("over v6\n"));
  EXPECT_TRUE(server.waitFor("over v6"));
  EXPECT_EQ(server.output().find("server name"), std::string::npos);
}

TEST(TlsRuntime, ClientCertificates) {
  const auto& f = TlsFiles::get();
  struct KeyCase {
    const char* name;
    std::optional<std::string> cert, key;
  };
  for (const auto& k : std::vector<KeyCase>{{"EC key (SEC 1)", f.clientEcCert(), f.clientEcKey()},
                                            {"RSA key (PKCS #8)", f.clientRsaCert(), f.clientRsaKey()},
                                            {"no certificate", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(k.name);
    SServer server({"-Verify", "1", "-CAfile", f.ca()});
    TlsOptions o = withCa(f.ca());
    o.cert_file = k.cert;
    o.key_file = k.key;
    TlsClient client(o, "localhost");
    auto r = client.connect("127.0.0.1", server.port());
    if (!k.cert) {
      // TLS 1.3: the client's part of the handshake ends before the server
      // judges it; the refusal arrives as an alert on the first read.
      if (r) {
        auto got = client.readUntil("never");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), Error::TlsAlertReceived);
      } else {
        EXPECT_EQ(r.error(), Error::TlsAlertReceived);
      }
      continue;
    }
    ASSERT_TRUE(r) << errorName(r.error());
    ASSERT_TRUE(client.write("mutual\n"));
    EXPECT_TRUE(server.waitFor("mutual")) << server.output();
    EXPECT_NE(server.output().find(k.name[0] == 'E' ? "CN = client-ec" : "CN = client-rsa"), std::string::npos);
  }
}

TEST(TlsRuntime, Tls12OnlyServer) {
  const auto& f = TlsFiles::get();
  struct SuiteCase {
    CipherSuites suites;
    bool ok;
  };
  for (auto c : {SuiteCase{CipherSuites::Default, true}, SuiteCase{CipherSuites::Secure, true},
                 SuiteCase{CipherSuites::Tls13, false}}) {
    SCOPED_TRACE(static_cast<int>(c.suites));
    SServer server({"-tls1_2"});
    TlsOptions o = withCa(f.ca());
    o.cipher_suites = c.suites;
    TlsClient client(o, "localhost");
    auto r = client.connect("127.0.0.1", server.port());
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Error::TlsAlertReceived);
      continue;
    }
    ASSERT_TRUE(r) << errorName(r.error());
    EXPECT_EQ(client.runtime().protocolVersionForTest(), "TLSv1.2");
    EXPECT_EQ(client.runtime().cipherForTest(), "ECDHE-ECDSA-CHACHA20-POLY1305");
    ASSERT_TRUE(client.write("over 1.2\n"));
    EXPECT_TRUE(server.waitFor("over 1.2"));
    server.send("back over 1.2");
    auto got = client.readUntil("back over 1.2");
    ASSERT_TRUE(got) << errorName(got.error());
  }
}

TEST(TlsRuntime, KeyUpdatesBothWays) {
  const auto& f = TlsFiles::get();
  SServer server({});
  TlsClient client(withCa(f.ca()), "localhost");
  ASSERT_TRUE(client.connect("127.0.0.1", server.port()));
  // "K": the server updates its keys and asks us to update ours.
  // Each command must reach s_server as a line of its own.
  const char* sent_update = ">>> TLS 1.3, Handshake [length 0005], KeyUpdate";
  server.send("K");
  ASSERT_TRUE(server.waitFor(sent_update));
  server.send("after K");
  ASSERT_TRUE(client.readUntil("after K"));
  ASSERT_TRUE(client.write("first after K\n"));
  EXPECT_TRUE(server.waitFor("first after K"));
  // Our KeyUpdate went out before the record that followed it.
  std::string out = server.output();
  size_t ours = out.find("<<< TLS 1.3, Handshake [length 0005], KeyUpdate");
  ASSERT_NE(ours, std::string::npos) << out;
  EXPECT_LT(ours, out.find("first after K"));
  // "k": an update without request; nothing is sent back, data flows on.
  server.send("k");
  ASSERT_TRUE(waitUntil([&] { return server.count(sent_update) == 2; }));
  server.send("after k");
  ASSERT_TRUE(client.readUntil("after k"));
  ASSERT_TRUE(client.write("second after k\n"));
  EXPECT_TRUE(server.waitFor("second after k"));
  EXPECT_EQ(server.count("<<< TLS 1.3, Handshake [length 0005], KeyUpdate"), 1u);
}

TEST(TlsRuntime, CloseNotifyMidStream) {
  const auto& f = TlsFiles::get();
  // -rev answers each line reversed and ends the session with close_notify
  // when it reads "CLOSE".
  SServer server({"-rev"});
  TlsClient client(withCa(f.ca()), "localhost");
  ASSERT_TRUE(client.connect("127.0.0.1", server.port()));
  ASSERT_TRUE(client.write("some data\n"));
  ASSERT_TRUE(client.readUntil("atad emos"));
  ASSERT_TRUE(client.write("CLOSE\n"));
  auto got = client.readUntil("never");
  ASSERT_TRUE(got) << errorName(got.error());
  EXPECT_TRUE(client.closed()) << server.output();
}

TEST(TlsRuntime, ServerClosesDuringHandshake) {
  LogCapture logs;
  FakeServer server([](int fd, FakeServer&) { ::shutdown(fd, SHUT_RDWR); });
  TlsClient client(withCa(TlsFiles::get().ca()), "localhost");
  auto port = std::stoi(server.url().substr(server.url().rfind(':') + 1));
  auto r = client.connect("127.0.0.1", port);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::ConnectionFailed);
  EXPECT_TRUE(logs.contains("Connection closed by server during TLS handshake (EOF)"));
  EXPECT_TRUE(logs.contains("Starting TLS handshake with localhost"));
}

TEST(TlsRuntime, FilesLoadedForTheHandshake) {
  const auto& f = TlsFiles::get();
  qv::testing::TempDir dir("qvtlsbad");
  qv::testing::writeFile(dir.file("garbage.pem"), "-----BEGIN CERTIFICATE-----\nnot base64\n");
  qv::testing::writeFile(dir.file("unreadable.pem"), "x");
  ::chmod(dir.file("unreadable.pem").c_str(), 0);
  bool root = ::geteuid() == 0;  // root reads any file
  struct LoadCase {
    const char* name;
    TlsOptions opts;
    Error expected;
  };
  auto o = [](std::optional<std::string> ca, std::optional<std::string> cert, std::optional<std::string> key) {
    TlsOptions t;
    t.ca_file = std::move(ca);
    t.cert_file = std::move(cert);
    t.key_file = std::move(key);
    return t;
  };
  std::vector<LoadCase> cases = {
      {"missing CA file", o(dir.file("none.pem"), {}, {}), Error::FileNotFound},
      {"malformed CA file", o(dir.file("garbage.pem"), {}, {}), Error::InvalidCaFile},
      {"missing client certificate", o(f.ca(), dir.file("none.pem"), f.clientEcKey()), Error::FileNotFound},
      {"malformed client certificate", o(f.ca(), dir.file("garbage.pem"), f.clientEcKey()), Error::InvalidCertificate},
      {"key of another certificate", o(f.ca(), f.clientEcCert(), f.clientRsaKey()), Error::InvalidPrivateKey},
      {"certificate given as key", o(f.ca(), f.clientEcCert(), f.clientEcCert()), Error::InvalidPrivateKey},
  };
  if (!root) cases.push_back({"unreadable CA file", o(dir.file("unreadable.pem"), {}, {}), Error::AccessDenied});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> block(kTlsBufferBlockSize);
    TlsRuntime rt(c.opts, "localhost", block);
    auto r = rt.beginHandshake();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
}

TEST(TlsRuntime, HostNames) {
  TlsOptions named;
  named.server_name = "[::2]";
  EXPECT_EQ(tlsHostName({}, "[::1]"), "::1");
  EXPECT_EQ(tlsHostName({}, "[fe80::1]"), "fe80::1");
  EXPECT_EQ(tlsHostName({}, "example.com"), "example.com");
  EXPECT_EQ(tlsHostName(named, "example.com"), "::2");
  EXPECT_TRUE(isIpLiteral("127.0.0.1"));
  EXPECT_TRUE(isIpLiteral("::1"));
  EXPECT_FALSE(isIpLiteral("[::1]"));
  EXPECT_FALSE(isIpLiteral("localhost"));
  EXPECT_FALSE(isIpLiteral("1.2.3.4.example"));
}

}  // namespace
}  // namespace qv::nats::testing

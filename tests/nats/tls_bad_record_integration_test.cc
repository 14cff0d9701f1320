// A TLS server that sends a good record and a bad one in the same segment:
// what the good record carried still counts, and the failure comes after it.
// The server is an OpenSSL session driven through memory BIOs, so the test
// decides which bytes leave in which write.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <functional>
#include <string>

#include "connection_fixture.h"
#include "nats/connection.h"
#include "nats/subscription.h"
#include "tls_fixture.h"

namespace qv::nats {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::fastOptions;
using testing::LogCapture;
using testing::TlsFiles;

// A record header of application data and bytes that no key decrypts.
const std::string kBadRecord = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'A');

const char* kTlsInfo =
    "INFO {\"server_id\":\"TLS\",\"version\":\"2.10.0\",\"headers\":true,\"max_payload\":1048576,"
    "\"tls_required\":true}\r\n";

// The server side of one TLS session on an accepted socket.
class TlsPeer {
 public:
  explicit TlsPeer(int fd) : fd_(fd) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, TlsFiles::get().serverCert().c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, TlsFiles::get().serverKey().c_str(), SSL_FILETYPE_PEM);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
  }
  ~TlsPeer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ERR_clear_error();
  }

  bool handshake() {
    while (true) {
      int r = SSL_do_handshake(ssl_);
      FakeServer::send(fd_, takeOutput());
      if (r == 1) return true;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !receive()) return false;
    }
  }
  // Decrypted bytes up to and including `needle`, or what came before the end.
  std::string readUntil(std::string_view needle) {
    char buf[4096];
    while (text_.find(needle) == std::string::npos) {
      size_t got = 0;
      int r = SSL_read_ex(ssl_, buf, sizeof buf, &got);
      if (r == 1) {
        text_.append(buf, got);
        continue;
      }
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !receive()) break;
    }
    return text_;
  }
  // The records carrying `plaintext`, not yet sent.
  std::string seal(std::string_view plaintext) {
    size_t written = 0;
    SSL_write_ex(ssl_, plaintext.data(), plaintext.size(), &written);
    return takeOutput();
  }
  void send(std::string_view bytes) { FakeServer::send(fd_, bytes); }

 private:
  bool receive() {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    BIO_write(in_, buf, static_cast<int>(n));
    return true;
  }
  std::string takeOutput() {
    std::string bytes;
    char buf[16384];
    int n;
    while ((n = BIO_read(out_, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
    return bytes;
  }

  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  std::string text_;
};

// Reads until the client closes.
void drain(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

ConnectionOptions tlsOptions() {
  ConnectionOptions o = fastOptions();
  TlsOptions t;
  t.ca_file = TlsFiles::get().ca();
  o.tls = t;
  return o;
}

// The reader's failure on the bad record (the socket may end first through the
// flusher, which finds the session failed).
bool badRecordReported(LogCapture& logs) {
  for (const auto& line : logs.lines()) {
    if (line.find("TLS read with 127.0.0.1 failed") != std::string::npos &&
        line.find("(error.TlsProtocolError)") != std::string::npos)
      return true;
  }
  return false;
}

// Each socket: the INFO, the TLS handshake and the CONNECT; then the first
// socket plays `first`, later ones just answer the PING.
FakeServer::Script tlsScript(std::function<void(TlsPeer&)> first) {
  return [first](int fd, FakeServer& self) {
    TlsPeer peer(fd);
    peer.send(kTlsInfo);
    if (!peer.handshake()) return;
    peer.readUntil("PING\r\n");
    if (self.accepted == 1) {
      first(peer);
    } else {
      peer.send(peer.seal("PONG\r\n"));
    }
    drain(fd);
  };
}

TEST(TlsBadRecord, PongBeforeABadRecordCompletesTheConnect) {
  LogCapture logs;
  FakeServer server(tlsScript([](TlsPeer& peer) { peer.send(peer.seal("PONG\r\n") + kBadRecord); }));
  Connection c(tlsOptions());
  auto r = c.connect(server.url());
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_TRUE(testing::waitUntil([&] { return badRecordReported(logs); }));
}

TEST(TlsBadRecord, MessageBeforeABadRecordIsDelivered) {
  LogCapture logs;
  FakeServer server(tlsScript([](TlsPeer& peer) {
    peer.send(peer.seal("PONG\r\n"));
    peer.readUntil("SUB tls.bad 1\r\n");
    peer.send(peer.seal("MSG tls.bad 1 5\r\nhello\r\n") + kBadRecord);
  }));
  Connection c(tlsOptions());
  ASSERT_TRUE(c.connect(server.url()));
  auto sub = c.subscribeSync("tls.bad");
  ASSERT_TRUE(sub);
  auto m = (*sub)->nextMsgTimeout(platform::Timeout::after(10s));
  (*sub)->deinit();
  ASSERT_TRUE(m) << errorName(m.error());
  EXPECT_EQ((*m)->data(), "hello");
  EXPECT_TRUE(testing::waitUntil([&] { return badRecordReported(logs); }));
}

}  // namespace
}  // namespace qv::nats

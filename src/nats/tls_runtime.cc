// The TLS session of one socket: handshake steps, decryption on the reader,
// encryption on the flusher, all through memory BIOs under one session lock
// (the reasons are in tls_runtime.h).
#include "nats/tls_runtime.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <utility>

#include "nats/tls_context.h"
#include "platform/log.h"

namespace qv::nats {
namespace {

// Room a record needs beyond its plaintext: header, explicit IV, MAC or tag
// and block padding of the largest suite offered, with margin.
constexpr size_t kMaxRecordOverhead = 341;

// OpenSSL reports an alert received from the peer as a reason code of SSL_AD_REASON_OFFSET (1000)
// plus the alert number. An alert number is one byte, hence the window of 256: handshake_failure,
// alert 40, arrives as 1040.
bool isAlertReason(unsigned long code) {
  return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) >= SSL_AD_REASON_OFFSET &&
         ERR_GET_REASON(code) < SSL_AD_REASON_OFFSET + 256;
}

}  // namespace

// The override replaces the URL's host before the brackets are stripped, so "[::1]" from either
// source becomes "::1". The size test keeps a lone "[" from being cut.
std::string tlsHostName(const TlsOptions& opts, std::string_view url_host) {
  if (opts.server_name) url_host = *opts.server_name;
  if (url_host.size() >= 2 && url_host.front() == '[' && url_host.back() == ']')
    url_host = url_host.substr(1, url_host.size() - 2);
  return std::string(url_host);
}

// inet_pton needs a terminated string, hence the copy. A bracketed IPv6 literal does not parse
// here, so pass names through tlsHostName first.
bool isIpLiteral(std::string_view host) {
  std::string text(host);
  unsigned char addr[16];
  return inet_pton(AF_INET, text.c_str(), addr) == 1 || inet_pton(AF_INET6, text.c_str(), addr) == 1;
}

// The offsets are 0, 65536 and 98304, and the last buffer ends at 115797. A shorter block would
// make subspan undefined, since nothing checks its size here.
TlsRuntime::TlsRuntime(TlsOptions opts, std::string host, std::span<uint8_t> block)
    : opts_(std::move(opts)),
      host_(std::move(host)),
      read_buffer_(block.subspan(0, kTlsReadBufferSize)),
      cleartext_buffer_(block.subspan(kTlsReadBufferSize, kTlsCleartextBufferSize)),
      out_buffer_(block.subspan(kTlsReadBufferSize + kTlsCleartextBufferSize, kTlsOutBufferSize)) {}

// SSL_free also releases both BIOs, which the session has owned since SSL_set_bio; freeing them
// here as well would be a double free.
TlsRuntime::~TlsRuntime() {
  if (ssl_) SSL_free(ssl_);
}

Result<void> TlsRuntime::beginHandshake() {
  // The context is built before the lock is taken, so loading it does not hold up the session
  // mutex. SSL_new takes its own reference, so the session may outlive this local.
  auto ctx = makeClientContext(opts_);
  if (!ctx) return unexpected(ctx.error());
  std::lock_guard<std::mutex> lock(session_mutex_);
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx->get());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // Until SSL_set_bio runs, the three objects are independent, so each one that was made has to be
  // freed by itself.
  if (!ssl || !in || !out) {
    if (ssl) SSL_free(ssl);
    if (in) BIO_free(in);
    if (out) BIO_free(out);
    ERR_clear_error();
    return unexpected(Error::OutOfMemory);
  }
  // An empty input BIO means "wait for more bytes", not end of stream.
  BIO_set_mem_eof_return(in, -1);
  BIO_set_mem_eof_return(out, -1);
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  // Stored before the name is configured, so that the destructor also releases a session whose
  // setup fails below.
  ssl_ = ssl;
  network_in_ = in;
  network_out_ = out;
  // The name is always checked with the chain (an address against the
  // certificate's IP entries); an address literal is not sent as SNI.
  bool ip = isIpLiteral(host_);
  bool configured = true;
  if (!ip && !host_.empty()) configured = SSL_set_tlsext_host_name(ssl, host_.c_str()) == 1;
  if (configured && !opts_.insecure_skip_verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A wildcard must fill its whole label: "*" still matches one, while a pattern such as "w*" is
    // refused.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    configured = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str()) == 1
                    : X509_VERIFY_PARAM_set1_host(param, host_.c_str(), host_.size()) == 1;
  }
  // The half-configured session stays in ssl_ for the destructor, and failed_ makes every later
  // step, decrypt or encrypt refuse it.
  if (!configured) {
    log::error(log::Scope::Nats, "Cannot use {s} as TLS server name: {s}", {host_, takeSslErrorText()});
    failed_ = true;
    return unexpected(Error::InvalidHostName);
  }
  return {};
}

// Names the failure of an SSL call that returned `ret`, logs it once and marks
// the session failed.
Error TlsRuntime::failLocked(int ret, const char* what) {
  failed_ = true;
  int kind = SSL_get_error(ssl_, ret);
  // Peeking leaves the entry in the thread's error queue, so the text call that follows can still
  // find it.
  unsigned long code = ERR_peek_last_error();
  std::string detail = takeSslErrorText();
  Error e = Error::TlsProtocolError;
  // OpenSSL gives one reason for every certificate failure. The verify result tells a wrong name
  // or address from a bad chain and supplies a clearer text than the queue does.
  if (kind == SSL_ERROR_SSL && ERR_GET_LIB(code) == ERR_LIB_SSL &&
      ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    long verify = SSL_get_verify_result(ssl_);
    detail = X509_verify_cert_error_string(verify);
    e = (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
            ? Error::TlsHostNameMismatch
            : Error::TlsCertificateVerificationFailed;
  } else if (kind == SSL_ERROR_SSL && isAlertReason(code)) {
    e = Error::TlsAlertReceived;
  }
  log::error(log::Scope::Nats, "TLS {s} with {s} failed: {s} (error.{s})", {what, host_, detail, errorName(e)});
  return e;
}

// Needs session_mutex_ held. Reading a memory BIO removes the bytes, so what does not fit in `out`
// stays queued, in order, for the next call.
size_t TlsRuntime::drainOutputLocked(std::span<uint8_t> out) {
  size_t produced = 0;
  while (produced < out.size() && BIO_ctrl_pending(network_out_) > 0) {
    int n = BIO_read(network_out_, out.data() + produced, static_cast<int>(out.size() - produced));
    if (n <= 0) break;
    produced += static_cast<size_t>(n);
  }
  return produced;
}

Result<TlsHandshakeStep> TlsRuntime::handshakeStep(std::span<const uint8_t> received, std::span<uint8_t> out) {
  std::lock_guard<std::mutex> lock(session_mutex_);
  if (!ssl_ || failed_) return unexpected(Error::TlsConnectionFailed);
  // SSL_get_error also looks at the thread's error queue, so an entry left by earlier OpenSSL work
  // on this thread could turn a plain WANT_READ into a failure.
  ERR_clear_error();
  TlsHandshakeStep step;
  if (!received.empty()) {
    int n = BIO_write(network_in_, received.data(), static_cast<int>(received.size()));
    if (n <= 0) return unexpected(Error::OutOfMemory);
    step.consumed = static_cast<size_t>(n);
  }
  // Skipped once the handshake is complete, when a further call serves to drain output that did
  // not fit. WANT_READ is the normal result while the server's next bytes are awaited.
  if (!SSL_is_init_finished(ssl_)) {
    int r = SSL_do_handshake(ssl_);
    if (r != 1 && SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return unexpected(failLocked(r, "handshake"));
  }
  step.produced = drainOutputLocked(out);
  // With 40000 bytes queued and a 32768-byte buffer, this step produces 32768 and is not done; the
  // next one produces the remaining 7232 and is.
  step.done = SSL_is_init_finished(ssl_) && BIO_ctrl_pending(network_out_) == 0;
  return step;
}

Result<TlsDecrypted> TlsRuntime::decrypt(std::span<const uint8_t> ciphertext, std::span<uint8_t> cleartext) {
  std::lock_guard<std::mutex> lock(session_mutex_);
  // Tested before failed_, which the same failure has set; otherwise the caller would get the
  // general TlsConnectionFailed. The exchange reports the cause once, and later calls get the
  // general error.
  if (read_error_) return unexpected(*std::exchange(read_error_, std::nullopt));
  if (!ssl_ || failed_) return unexpected(Error::TlsConnectionFailed);
  ERR_clear_error();
  TlsDecrypted d;
  // Empty ciphertext is valid input: it lets the caller fetch cleartext still held in the session
  // after a call that filled the buffer.
  if (!ciphertext.empty()) {
    int n = BIO_write(network_in_, ciphertext.data(), static_cast<int>(ciphertext.size()));
    if (n <= 0) return unexpected(Error::OutOfMemory);
    d.ciphertext_pos = static_cast<size_t>(n);
  }
  // One SSL_read_ex returns data from a single record at most, so the loop continues until the
  // buffer is full or no complete record is left.
  while (d.cleartext < cleartext.size()) {
    size_t got = 0;
    int r = SSL_read_ex(ssl_, cleartext.data() + d.cleartext, cleartext.size() - d.cleartext, &got);
    if (r == 1) {
      d.cleartext += got;
      continue;
    }
    int kind = SSL_get_error(ssl_, r);
    if (kind == SSL_ERROR_WANT_READ) break;
    if (kind == SSL_ERROR_ZERO_RETURN) {
      d.closed = true;
      break;
    }
    Error e = failLocked(r, "read");
    // Records that came before the bad one are the server's words: hand
    // them over and report the failure on the next call.
    if (d.cleartext == 0) return unexpected(e);
    read_error_ = e;
    d.failed = true;
    break;
  }
  return d;
}

Result<TlsEncrypted> TlsRuntime::encrypt(std::span<const uint8_t> plaintext, std::span<uint8_t> out) {
  std::lock_guard<std::mutex> lock(session_mutex_);
  if (!ssl_ || failed_) return unexpected(Error::TlsConnectionFailed);
  ERR_clear_error();
  TlsEncrypted e;
  // What the session queued by itself goes first, in its order.
  e.produced = drainOutputLocked(out);
  // If queued output alone overfills `out`, no plaintext is taken. writeTls sends what was
  // produced and calls again with the same plaintext.
  if (BIO_ctrl_pending(network_out_) > 0 || plaintext.empty()) return e;
  size_t room = out.size() - e.produced;
  // With output already produced, the caller can send it and return with the whole buffer free.
  // With none, the buffer itself is too small and retrying would not help.
  if (room <= kMaxRecordOverhead) {
    if (e.produced == 0) return unexpected(Error::TlsCipherNoSpaceLeft);
    return e;
  }
  // An empty 17493-byte buffer leaves 17152 after the overhead, so a full 16384-byte record fits.
  // If 1000 bytes were drained first, the limit is 16152.
  size_t take = std::min({plaintext.size(), kTlsMaxRecordPlaintext, room - kMaxRecordOverhead});
  size_t written = 0;
  // The memory BIO grows to take the record, so there is no waiting for room and any result but 1
  // counts as a failure.
  int r = SSL_write_ex(ssl_, plaintext.data(), take, &written);
  if (r != 1) return unexpected(failLocked(r, "write"));
  e.consumed = written;
  e.produced += drainOutputLocked(out.subspan(e.produced));
  return e;
}

std::string TlsRuntime::protocolVersionForTest() {
  std::lock_guard<std::mutex> lock(session_mutex_);
  return ssl_ ? SSL_get_version(ssl_) : "";
}

std::string TlsRuntime::cipherForTest() {
  std::lock_guard<std::mutex> lock(session_mutex_);
  return ssl_ ? SSL_get_cipher_name(ssl_) : "";
}

}  // namespace qv::nats

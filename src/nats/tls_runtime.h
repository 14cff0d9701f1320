// TLS for one socket of a NATS connection: an OpenSSL 3 client session driven
// through memory BIOs. The session never touches the socket; the reader task
// hands it received bytes and the flusher task takes encrypted bytes out, each
// through the runtime's buffers cut from the connection's TLS block.
//
// Steps of one socket: TlsRuntime constructed (no OpenSSL yet) -> the reader
// runs performTlsHandshake (trust anchors and client key loaded for this
// handshake, session made, steps until done) -> the reader decrypts, the
// flusher encrypts -> the runtime is dropped with the socket.
//
// Threads: the handshake runs on the reader task alone; the flusher waits for
// transport_ready, which the reader sets only after the handshake succeeded.
// After that the reader decrypts and the flusher encrypts concurrently. One
// OpenSSL session is not safe for two threads at once, and decrypting is not
// read-only: a received KeyUpdate request makes SSL_read queue our KeyUpdate
// and switch the sending keys, and a failure queues an alert. So every call
// into the session and its two memory BIOs happens under session_mutex_, held
// for one bounded step (at most one cleartext buffer decrypted, one record of
// at most 16384 bytes encrypted), never across socket I/O. Bytes the session
// queues for sending leave it only through encrypt(), on the flusher, in the
// order they were queued: the answer to a KeyUpdate precedes the next record,
// and goes out with the flusher's next write. Renegotiation (TLS 1.2) is
// refused, so the session never needs to send on its own while idle.
//
// Ownership: the runtime borrows the connection's TLS block (which must
// outlive it) and owns its OpenSSL session. OpenSSL is never initialised or
// cleaned up globally here; a host may use it too.
// Errors: FileNotFound, AccessDenied, InvalidCaFile, InvalidCertificate,
// InvalidPrivateKey (loading); TlsCertificateVerificationFailed,
// TlsHostNameMismatch, TlsAlertReceived, TlsProtocolError (the session);
// TlsConnectionFailed (a failed session used again), TlsCipherNoSpaceLeft,
// OutOfMemory; and from performTlsHandshake the socket's errors, Canceled and
// ConnectionFailed (end of stream).
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nats/errors.h"
#include "nats/options.h"
#include "nats/socket_io.h"
#include "nats/stream_reader.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace qv::nats {

constexpr size_t kTlsReadBufferSize = 65536;
constexpr size_t kTlsCleartextBufferSize = 32768;
constexpr size_t kTlsOutBufferSize = 17493;
constexpr size_t kTlsBufferBlockSize = kTlsReadBufferSize + kTlsCleartextBufferSize + kTlsOutBufferSize;
constexpr size_t kTlsMaxRecordPlaintext = 16384;

// The name a socket's certificate must carry: `server_name` when set, else
// the host of the URL dialled; an IPv6 literal without its brackets.
std::string tlsHostName(const TlsOptions& opts, std::string_view url_host);
// A literal IPv4 or IPv6 address (checked against the certificate's IP
// entries, and sent without SNI).
bool isIpLiteral(std::string_view host);

struct TlsHandshakeStep {
  size_t consumed = 0;  // received bytes taken
  size_t produced = 0;  // bytes to send, at the front of the output buffer
  bool done = false;    // handshake finished and nothing left to send
};

struct TlsDecrypted {
  size_t ciphertext_pos = 0;  // ciphertext bytes taken
  size_t cleartext = 0;       // bytes written to the cleartext buffer
  bool closed = false;        // the peer's close_notify arrived
  bool failed = false;        // a later record failed: the next call says how
};

struct TlsEncrypted {
  size_t consumed = 0;  // plaintext bytes taken
  size_t produced = 0;  // bytes to send, at the front of the output buffer
};

class TlsRuntime {
 public:
  // `block` holds kTlsBufferBlockSize bytes: read, cleartext and out buffers
  // in that order. `host` is the server name (brackets already removed).
  TlsRuntime(TlsOptions opts, std::string host, std::span<uint8_t> block);
  ~TlsRuntime();
  TlsRuntime(const TlsRuntime&) = delete;
  TlsRuntime& operator=(const TlsRuntime&) = delete;

  const TlsOptions& opts() const { return opts_; }
  const std::string& host() const { return host_; }
  std::span<uint8_t> readBuffer() const { return read_buffer_; }
  std::span<uint8_t> cleartextBuffer() const { return cleartext_buffer_; }
  std::span<uint8_t> outBuffer() const { return out_buffer_; }

  // Reader task, before transport_ready. Loads the trust anchors (CA file or
  // the system's store; none with insecure_skip_verify) and the client
  // certificate and key, and makes the session. Called once per runtime.
  Result<void> beginHandshake();
  // Hands `received` to the session, advances the handshake and puts what it
  // has to send into `out`.
  Result<TlsHandshakeStep> handshakeStep(std::span<const uint8_t> received, std::span<uint8_t> out);

  // Reader task: takes all of `ciphertext` and decrypts as much as fits into
  // `cleartext`. Incomplete records wait inside the session for more bytes.
  // When a record fails after others were decrypted, those are returned and
  // the failure is the next call's answer.
  Result<TlsDecrypted> decrypt(std::span<const uint8_t> ciphertext, std::span<uint8_t> cleartext);
  // Flusher task: first whatever the session queued on its own (a KeyUpdate
  // answer), then one record of a prefix of `plaintext`, into `out`.
  Result<TlsEncrypted> encrypt(std::span<const uint8_t> plaintext, std::span<uint8_t> out);

  // "TLSv1.3", "TLSv1.2" once the handshake is done.
  std::string protocolVersionForTest();
  std::string cipherForTest();

 private:
  Error failLocked(int ret, const char* what);
  size_t drainOutputLocked(std::span<uint8_t> out);

  const TlsOptions opts_;
  const std::string host_;
  const std::span<uint8_t> read_buffer_;
  const std::span<uint8_t> cleartext_buffer_;
  const std::span<uint8_t> out_buffer_;

  // Guards the session, both BIOs, failed_ and read_error_ (see the contract
  // above).
  std::mutex session_mutex_;
  SSL* ssl_ = nullptr;
  BIO* network_in_ = nullptr;   // owned by ssl_: bytes received from the server
  BIO* network_out_ = nullptr;  // owned by ssl_: bytes to send to the server
  bool failed_ = false;
  std::optional<Error> read_error_;  // a decrypt failure not yet reported
};

// The client handshake on a connected socket, on the reader task: `reader`
// (over rt.readBuffer()) may already hold bytes that followed a clear-text
// INFO line; bytes that follow the server's last handshake message stay in
// the session for decrypt(). Writes go straight to the socket.
Result<void> performTlsHandshake(const Socket& socket, IoWaker& waker, StreamReader& reader, TlsRuntime& rt);

// Encrypts all of `plaintext` through rt.outBuffer() and writes every record
// to the socket (flusher task).
Result<void> writeTls(const Socket& socket, IoWaker& waker, TlsRuntime& rt, std::span<const uint8_t> plaintext);

}  // namespace qv::nats

// Building the client context of one handshake. Everything is loaded again
// for every handshake, so a CA file or client key replaced on disk is used
// from the next reconnect on.
#include "nats/tls_context.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <unistd.h>

#include <cerrno>

#include "platform/log.h"

namespace qv::nats {
namespace {

constexpr const char* kTls13Suites = "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
constexpr const char* kSecureTls12Suites =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384";
// The six suites of the shorter list come first, then ECDHE suites in CBC mode, and last two with
// plain RSA key exchange.
constexpr const char* kDefaultTls12Suites =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA:AES128-SHA256:AES128-SHA";
// OpenSSL refuses the whole list when it does not know one of the names, which is what the probe
// in tlsGroupsOffered relies on.
constexpr const char* kGroupsWithPostQuantum = "X25519:P-256:P-384:X25519MLKEM768";
constexpr const char* kClassicGroups = "X25519:P-256:P-384";

// Distinguishes a missing or unreadable file from a malformed one, which
// OpenSSL's loaders report alike.
Result<void> checkReadable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist there
    // either.
    if (errno == ENOENT || errno == ENOTDIR) return unexpected(Error::FileNotFound);
    if (errno == EACCES || errno == EPERM) return unexpected(Error::AccessDenied);
    return unexpected(Error::ReadFailed);
  }
  ::close(fd);
  return {};
}

// Never prompt on a terminal for the pass phrase of an encrypted key: such a
// key fails to load instead.
int noPassphrase(char*, int, int, void*) { return 0; }

Result<void> loadTrustAnchors(SSL_CTX* ctx, const TlsOptions& opts) {
  // Without verification no anchors are loaded, so a wrong CA path goes unreported here.
  if (opts.insecure_skip_verify) return {};
  // A CA file takes the place of the system's certificates: the function returns before those are
  // added.
  if (opts.ca_file) {
    if (auto ok = checkReadable(*opts.ca_file); !ok) return ok;
    if (SSL_CTX_load_verify_file(ctx, opts.ca_file->c_str()) != 1) {
      log::error(log::Scope::Nats, "Cannot load CA file {s}: {s}", {opts.ca_file->c_str(), takeSslErrorText()});
      return unexpected(Error::InvalidCaFile);
    }
    return {};
  }
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    log::error(log::Scope::Nats, "Cannot load the system's trusted certificates: {s}", {takeSslErrorText()});
    return unexpected(Error::InvalidCaFile);
  }
  return {};
}

Result<void> loadClientKeyPair(SSL_CTX* ctx, const TlsOptions& opts) {
  if (!opts.cert_file) return {};
  // A certificate without a key is an error, while a key without a certificate is ignored by the
  // return above.
  if (!opts.key_file) return unexpected(Error::MissingTlsKeyPair);
  if (auto ok = checkReadable(*opts.cert_file); !ok) return ok;
  if (auto ok = checkReadable(*opts.key_file); !ok) return ok;
  if (SSL_CTX_use_certificate_chain_file(ctx, opts.cert_file->c_str()) != 1) {
    log::error(log::Scope::Nats, "Cannot load client certificate {s}: {s}",
               {opts.cert_file->c_str(), takeSslErrorText()});
    return unexpected(Error::InvalidCertificate);
  }
  // The certificate must be loaded first, because the key is checked against it; a well-formed key
  // of another pair therefore also ends as InvalidPrivateKey.
  if (SSL_CTX_use_PrivateKey_file(ctx, opts.key_file->c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    log::error(log::Scope::Nats, "Cannot load client key {s}: {s}", {opts.key_file->c_str(), takeSslErrorText()});
    return unexpected(Error::InvalidPrivateKey);
  }
  return {};
}

}  // namespace

const char* tls13Suites(CipherSuites) { return kTls13Suites; }

const char* tls12Suites(CipherSuites choice) {
  switch (choice) {
    case CipherSuites::Default:
      return kDefaultTls12Suites;
    case CipherSuites::Secure:
      return kSecureTls12Suites;
    case CipherSuites::Tls13:
      return "";
  }
  return "";
}

const char* tlsGroupsOffered() {
  // Asked once: whether this OpenSSL knows the hybrid post-quantum group.
  static const char* const groups = [] {
    // Tried on a throwaway context, so a refused list does not touch a real one. If the probe
    // cannot be created, the classic groups stay in use for the life of the process.
    SSL_CTX* probe = SSL_CTX_new(TLS_client_method());
    if (!probe) return kClassicGroups;
    bool known = SSL_CTX_set1_groups_list(probe, kGroupsWithPostQuantum) == 1;
    SSL_CTX_free(probe);
    // A refused list leaves an entry in this thread's error queue, which could otherwise be logged
    // as the cause of a later failure.
    ERR_clear_error();
    return known ? kGroupsWithPostQuantum : kClassicGroups;
  }();
  return groups;
}

std::string takeSslErrorText() {
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

Result<SslCtxPtr> makeClientContext(const TlsOptions& opts) {
  // Errors left on this thread by earlier OpenSSL calls could otherwise turn up in the log texts
  // below.
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return unexpected(Error::OutOfMemory);
  SSL_CTX* c = ctx.get();
  bool tls13_only = opts.cipher_suites == CipherSuites::Tls13;
  // The chain stops at the first failing step, so the logged error belongs to it. TLS 1.3 suites
  // have a setter of their own; the one for older versions is skipped when TLS 1.3 is also the
  // minimum.
  if (SSL_CTX_set_min_proto_version(c, tls13_only ? TLS1_3_VERSION : TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(c, tls13Suites(opts.cipher_suites)) != 1 ||
      (!tls13_only && SSL_CTX_set_cipher_list(c, tls12Suites(opts.cipher_suites)) != 1) ||
      SSL_CTX_set1_groups_list(c, tlsGroupsOffered()) != 1) {
    log::error(log::Scope::Nats, "Cannot configure TLS: {s}", {takeSslErrorText()});
    return unexpected(Error::TlsProtocolError);
  }
  // A renegotiation would make the session send on its own from the reader
  // task; the servers we talk to never ask for one.
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
  // Must come before loadClientKeyPair, since OpenSSL asks this callback while it reads the key
  // file.
  SSL_CTX_set_default_passwd_cb(c, noPassphrase);
  // With SSL_VERIFY_PEER the handshake fails when the server's certificate chain does not verify
  // against the trust anchors.
  SSL_CTX_set_verify(c, opts.insecure_skip_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  // On failure the early returns free the half-built context through SslCtxPtr.
  if (auto ok = loadTrustAnchors(c, opts); !ok) return unexpected(ok.error());
  if (auto ok = loadClientKeyPair(c, opts); !ok) return unexpected(ok.error());
  return ctx;
}

}  // namespace qv::nats

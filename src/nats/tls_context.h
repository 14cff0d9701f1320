// The OpenSSL client context of one TLS handshake, built from TlsOptions:
// trust anchors, client certificate and key, protocol versions, cipher suites
// and key-exchange groups. Shared by the TLS runtime's files only.
//
// Pure set-up, any thread. Errors: FileNotFound, AccessDenied, InvalidCaFile,
// InvalidCertificate, InvalidPrivateKey, OutOfMemory.
#pragma once
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "nats/errors.h"
#include "nats/options.h"

namespace qv::nats {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// The TLS 1.3 and TLS 1.2 suite lists offered for a choice, best first (the
// 1.2 list is empty for tls13, which offers TLS 1.3 only).
const char* tls13Suites(CipherSuites choice);
const char* tls12Suites(CipherSuites choice);
// The key-exchange groups offered: x25519, secp256r1, secp384r1, and
// X25519MLKEM768 where the installed OpenSSL knows it.
const char* tlsGroupsOffered();

// A fresh context; files are read now, for this handshake only.
Result<SslCtxPtr> makeClientContext(const TlsOptions& opts);

// The OpenSSL error queue's last entry as text (empty when none); clears it.
std::string takeSslErrorText();

}  // namespace qv::nats

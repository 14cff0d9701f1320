// The HTTP/1.1 exchange with the hollet (libcurl), and its TLS trust.
//
// One HttpClient per enrollment or renewal call: it owns one easy handle, is
// used by one thread and leaves no connection behind once destroyed. TLS
// always verifies the chain and the host name, against the CA file given to
// trustFrom as the only trust, else the system bundle. A GET follows at most
// three redirects and never one from https to anything else; the whole
// exchange is bounded by a time-out and the body by a size cap, both failing
// as transport failures with their own names. No proxy is used.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "enroll/failure.h"
#include "platform/result.h"

namespace qv::enroll {

enum class TransportError : uint8_t {
  InvalidUrl,
  UnsupportedScheme,
  NameResolutionFailed,
  ConnectFailed,
  TlsFailed,
  CertificateRejected,
  Timeout,
  BodyTooLarge,
  TooManyRedirects,
  InsecureRedirect,
  SendFailed,
  ReceiveFailed,
  EmptyReply,
  ProtocolError,
  OutOfMemory,
  Unexpected,
};
const char* errorName(TransportError e);

struct HttpLimits {
  int64_t timeout_ms = 30000;  // the whole exchange, redirects included
  size_t body_cap = 1048576;   // a body of exactly this size is accepted
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  // OutOfMemory when libcurl cannot make a handle.
  static Result<std::unique_ptr<HttpClient>, EnrollError> open(const HttpLimits& limits = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // With a CA file, its PEM certificates become the only trust; the file is
  // read now, and a problem fails with "caFile <path> could not be read
  // (<error>)". Without one, nothing changes: the system bundle is trusted.
  Result<void, EnrollError> trustFrom(std::optional<std::string_view> ca_file);

  // GET url with no body; close_connection asks for "Connection: close".
  Result<HttpAnswer, TransportError> get(const std::string& url, bool close_connection);

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::enroll

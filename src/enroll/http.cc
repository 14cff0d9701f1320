/*
 * Runs GET requests on one libcurl easy handle. open() makes the handle with its fixed options,
 * trustFrom() may then replace the trusted certificates, and get() performs the hops of one
 * exchange under one deadline. While curl_easy_perform runs, Impl::onBody gathers the body in
 * Impl; get() then swaps it into the answer or turns the libcurl code into a TransportError. The
 * handle keeps raw pointers to Impl and the header list, so both must stay alive while it is in
 * use.
 */
#include "enroll/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>

#include "enroll/secret.h"

namespace qv::enroll {

namespace {

constexpr int kMaxRedirects = 3;
// 16 MiB: a file of exactly that size passes, and the bound also keeps the size within the int
// that BIO_new_mem_buf takes.
constexpr size_t kCaFileLimit = 16 * 1048576;

// libcurl's global set-up runs once per process. It is never undone: the host
// or another library in the process may be using libcurl too.
bool globalInit() {
  // The result is kept along with the flag, so after a failed set-up later calls fail too instead
  // of trying again.
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc == CURLE_OK;
}

TransportError fromCurl(CURLcode rc) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
      return TransportError::InvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return TransportError::UnsupportedScheme;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportError::NameResolutionFailed;
    case CURLE_COULDNT_CONNECT:
      return TransportError::ConnectFailed;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::Timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
      return TransportError::CertificateRejected;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return TransportError::TlsFailed;
    case CURLE_FILESIZE_EXCEEDED:
      return TransportError::BodyTooLarge;
    case CURLE_TOO_MANY_REDIRECTS:
      return TransportError::TooManyRedirects;
    case CURLE_SEND_ERROR:
      return TransportError::SendFailed;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return TransportError::ReceiveFailed;
    case CURLE_GOT_NOTHING:
      return TransportError::EmptyReply;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return TransportError::ProtocolError;
    case CURLE_OUT_OF_MEMORY:
      return TransportError::OutOfMemory;
    default:
      return TransportError::Unexpected;
  }
}

bool isHttps(std::string_view url) { return url.size() >= 8 && strncasecmp(url.data(), "https://", 8) == 0; }

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Reads a whole file, or answers the name of the failure.
Result<std::string, const char*> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(errnoName(errno));
  std::string bytes;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close(), which may change errno.
      const char* name = errnoName(errno);
      ::close(fd);
      return unexpected(name);
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
    if (bytes.size() > kCaFileLimit) {
      ::close(fd);
      return unexpected("FileTooBig");
    }
  }
  ::close(fd);
  return bytes;
}

// Checks that the PEM text holds at least one certificate and that every
// certificate in it parses; the name of the fault otherwise.
const char* checkCertificates(const std::string& pem) {
  // The BIO reads pem's bytes in place, so pem must stay unchanged until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return "SystemResources";
  int count = 0;
  const char* fault = nullptr;
  // Starts with an empty queue, so that the error read below comes from this parsing alone.
  ERR_clear_error();
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert) {
      X509_free(cert);
      ++count;
      continue;
    }
    unsigned long err = ERR_peek_last_error();
    // Running out of certificates also shows as a failed read, with "no start line" as its reason.
    // After two good certificates that is the normal end; with a count of zero the text held none.
    // Other errors mean a block that does not parse.
    bool at_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
    if (!at_end)
      fault = "BadCertificate";
    else if (count == 0)
      fault = "NoCertificates";
    break;
  }
  ERR_clear_error();
  BIO_free(bio);
  return fault;
}

}  // namespace

const char* errorName(TransportError e) {
  switch (e) {
    case TransportError::InvalidUrl:
      return "InvalidUrl";
    case TransportError::UnsupportedScheme:
      return "UnsupportedScheme";
    case TransportError::NameResolutionFailed:
      return "NameResolutionFailed";
    case TransportError::ConnectFailed:
      return "ConnectFailed";
    case TransportError::TlsFailed:
      return "TlsFailed";
    case TransportError::CertificateRejected:
      return "CertificateRejected";
    case TransportError::Timeout:
      return "Timeout";
    case TransportError::BodyTooLarge:
      return "BodyTooLarge";
    case TransportError::TooManyRedirects:
      return "TooManyRedirects";
    case TransportError::InsecureRedirect:
      return "InsecureRedirect";
    case TransportError::SendFailed:
      return "SendFailed";
    case TransportError::ReceiveFailed:
      return "ReceiveFailed";
    case TransportError::EmptyReply:
      return "EmptyReply";
    case TransportError::ProtocolError:
      return "ProtocolError";
    case TransportError::OutOfMemory:
      return "OutOfMemory";
    case TransportError::Unexpected:
      return "Unexpected";
  }
  return "error";
}

struct HttpClient::Impl {
  CURL* easy = nullptr;
  curl_slist* close_header = nullptr;
  HttpLimits limits;
  std::string body;
  bool overflow = false;

  // The body may hold a JWT, whatever way the call ended.
  ~Impl() {
    wipe(body);
    // The handle goes first, since it may still refer to the header list.
    if (easy) curl_easy_cleanup(easy);
    if (close_header) curl_slist_free_all(close_header);
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::string& body = self->body;
    size_t n = size * count;
    // body.size() never exceeds body_cap, so the subtraction cannot wrap. With a cap of 1048576
    // and 1048000 bytes held, 576 more are accepted and 577 are refused.
    if (n > self->limits.body_cap - body.size()) {
      self->overflow = true;
      return 0;  // makes libcurl end the transfer
    }
    try {
      // Grown by hand: growing in place would free the old block unwiped.
      if (n > body.capacity() - body.size()) {
        std::string grown;
        // At least doubles, so that many small chunks cause few copies: a capacity of 4000 holding
        // 3900 bytes becomes 8000 when 200 more arrive.
        grown.reserve(std::max(2 * body.capacity(), body.size() + n));
        grown.append(body);
        wipe(body);
        body.swap(grown);
      }
      body.append(data, n);
    } catch (const std::bad_alloc&) {
      // No exception may pass through libcurl's C code. With overflow still false, get() reports
      // the resulting write error as OutOfMemory.
      return 0;
    }
    return n;
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>, EnrollError> HttpClient::open(const HttpLimits& limits) {
  try {
    if (!globalInit()) return unexpected(EnrollError::OutOfMemory);
    auto impl = std::make_unique<Impl>();
    impl->limits = limits;
    impl->easy = curl_easy_init();
    impl->close_header = curl_slist_append(nullptr, "Connection: close");
    if (!impl->easy || !impl->close_header) return unexpected(EnrollError::OutOfMemory);
    CURL* e = impl->easy;
    // Keeps libcurl from using signals for time-outs, which would affect the whole host process.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // An empty proxy also overrides proxy environment variables such as https_proxy.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    // Redirects are followed by hand in get(), so each hop's scheme is checked.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Refuses a body early when its announced length is over the cap; onBody covers bodies of
    // unannounced length.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.body_cap));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, impl.get());
    return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
  } catch (const std::bad_alloc&) {
    return unexpected(EnrollError::OutOfMemory);
  }
}

Result<void, EnrollError> HttpClient::trustFrom(std::optional<std::string_view> ca_file) {
  if (!ca_file) return {};
  try {
    std::string path(*ca_file);
    auto pem = readFile(path);
    const char* fault = pem ? checkCertificates(*pem) : pem.error();
    if (fault) {
      fail("caFile %s could not be read (%s)", path.c_str(), fault);
      return unexpected(EnrollError::EnrollFailed);
    }
    // The copy flag is needed because pem is destroyed on return, while the handle uses the
    // certificates in later requests.
    curl_blob blob{pem->data(), pem->size(), CURL_BLOB_COPY};
    // The file's certificates are the only trust: no system bundle or folder.
    curl_easy_setopt(impl_->easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    // A libcurl whose TLS library lacks this option refuses it; going on would leave the CA file
    // unused, so the call fails instead.
    if (curl_easy_setopt(impl_->easy, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK) {
      fail("caFile %s could not be read (%s)", path.c_str(), "Unsupported");
      return unexpected(EnrollError::EnrollFailed);
    }
    return {};
  } catch (const std::bad_alloc&) {
    return unexpected(EnrollError::OutOfMemory);
  }
}

// A completed exchange counts as success whatever its final status, a 404 included; callers judge
// the status.
Result<HttpAnswer, TransportError> HttpClient::get(const std::string& url, bool close_connection) {
  using Clock = std::chrono::steady_clock;
  try {
    CURL* e = impl_->easy;
    // One deadline covers the whole chain: if the first hop takes 12000 of 30000 ms, the next gets
    // at most 18000.
    const auto deadline = Clock::now() + std::chrono::milliseconds(impl_->limits.timeout_ms);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    // Set on each call, because the handle keeps its options and the header of an earlier get()
    // would otherwise persist.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, close_connection ? impl_->close_header : static_cast<curl_slist*>(nullptr));
    // The URL may carry the invite code; each copy is wiped.
    SecretString current_url;
    std::string& current = current_url.text();
    current = url;
    for (int hop = 0;; ++hop) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Must come before the option is set, since libcurl reads a time-out of 0 as no limit.
      if (left <= 0) return unexpected(TransportError::Timeout);
      curl_easy_setopt(e, CURLOPT_URL, current.c_str());
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
      impl_->body.clear();
      impl_->overflow = false;
      CURLcode rc = curl_easy_perform(e);
      // Checked before rc, because onBody's refusal and its failed allocation both end as
      // CURLE_WRITE_ERROR.
      if (impl_->overflow) return unexpected(TransportError::BodyTooLarge);
      if (rc == CURLE_WRITE_ERROR) return unexpected(TransportError::OutOfMemory);
      if (rc != CURLE_OK) return unexpected(fromCurl(rc));
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      char* location = nullptr;
      // libcurl resolves a relative Location to an absolute URL here. The string belongs to the
      // handle and may not survive its next transfer, hence the copy into current below.
      curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
      if (isRedirect(status) && location) {
        // Hops 0, 1 and 2 may redirect onward; a redirect answered at hop 3, the fourth request,
        // fails.
        if (hop == kMaxRedirects) return unexpected(TransportError::TooManyRedirects);
        // Leaving https would send the invite code or the signature in clear.
        if (isHttps(current) && !isHttps(location)) return unexpected(TransportError::InsecureRedirect);
        // Wiped first, because the assignment may reallocate and release the old block.
        wipe(current);
        current = location;
        continue;
      }
      HttpAnswer answer;
      answer.status = status;
      // Moves the body out of ~Impl's reach, so wiping it becomes the caller's task.
      answer.body.swap(impl_->body);
      return answer;
    }
  } catch (const std::bad_alloc&) {
    return unexpected(TransportError::OutOfMemory);
  }
}

}  // namespace qv::enroll

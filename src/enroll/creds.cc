/*
 * Writes a NATS credentials text from a JWT and its seed, and reads facts back out of such a text.
 * Reading starts by cutting the JWT from between its markers, then decodes the payload into JSON
 * claims, from which come the principal's name and the issue and expiry times. Those times in turn
 * decide whether renewal is due and how far the local clock is off. Unreadable input gives no
 * value, no renewal or a zero offset instead of an error.
 */
#include "enroll/creds.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <new>

#include "enroll/secret.h"
#include "platform/base64.h"
#include "platform/json.h"

namespace qv::enroll {

namespace {

// These four texts take 238 of the 369 fixed bytes credsText reserves; 13 newlines and the four
// markers take the rest. Changing any text means recounting that number.
constexpr std::string_view kBanner = "************************* IMPORTANT *************************";
constexpr std::string_view kNotice1 = "NKEY Seed printed below can be used to sign and prove identity.";
constexpr std::string_view kNotice2 = "NKEYs are sensitive and should be treated as secrets.";
constexpr std::string_view kClosing = "*************************************************************";

constexpr size_t kClaimsArea = 4096;
// Bytes past this size are not read, so a JWT whose end marker lies beyond it is not found.
constexpr size_t kCredsFileRead = 16384;

bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Removes the newlines credsText puts around each value, and carriage returns as well.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isTrimmed(s.front())) s.remove_prefix(1);
  while (!s.empty() && isTrimmed(s.back())) s.remove_suffix(1);
  return s;
}

// The JWT claims as a JSON value, or none. The payload is unpadded base64url;
// an "=" anywhere makes it unreadable, as does a decoded size past 4 KiB.
std::optional<json::Value> claimsOf(std::string_view creds) {
  auto jwt = section(creds, kJwtBegin, kJwtEnd);
  if (!jwt) return std::nullopt;
  size_t dot = jwt->find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = jwt->substr(dot + 1);
  size_t dot2 = payload.find('.');
  // The signature is cut off; a JWT without a second dot is read to its end.
  if (dot2 != std::string_view::npos) payload = payload.substr(0, dot2);
  size_t len = payload.size();
  // One leftover character carries 6 bits, too few for a byte, so no valid encoding has this
  // length.
  if (len % 4 == 1) return std::nullopt;
  // The size is worked out before decoding: 10 characters give 6 bytes for two full groups plus 1
  // for the remaining two, 7 in all.
  if ((len / 4) * 3 + ((len % 4) * 3) / 4 > kClaimsArea) return std::nullopt;
  for (char c : payload) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  auto decoded = platform::base64UrlDecode(payload);
  if (!decoded) return std::nullopt;
  auto parsed = json::parse(*decoded);
  if (!parsed || !parsed->isObject()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

Result<std::string, EnrollError> credsText(std::string_view jwt, std::string_view seed) {
  try {
    std::string out;
    // Exact size up front: a reallocation would leave an unwiped copy of the seed.
    out.reserve(369 + jwt.size() + seed.size());
    auto line = [&out](std::string_view s) {
      out.append(s);
      out.push_back('\n');
    };
    line(kJwtBegin);
    line(jwt);
    line(kJwtEnd);
    line("");
    line(kBanner);
    line(kNotice1);
    line(kNotice2);
    line("");
    line(kSeedBegin);
    line(seed);
    line(kSeedEnd);
    line("");
    line(kClosing);
    return out;
  } catch (const std::bad_alloc&) {
    return unexpected(EnrollError::OutOfMemory);
  }
}

std::optional<std::string_view> section(std::string_view text, std::string_view begin_marker,
                                        std::string_view end_marker) {
  size_t begin = text.find(begin_marker);
  if (begin == std::string_view::npos) return std::nullopt;
  size_t from = begin + begin_marker.size();
  // The search starts behind the begin marker, so an end marker standing earlier is ignored. The
  // result is a view into `text`; nothing between the markers gives an empty view, not none.
  size_t end = text.find(end_marker, from);
  if (end == std::string_view::npos) return std::nullopt;
  return trim(text.substr(from, end - from));
}

std::optional<JwtTimes> jwtTimes(std::string_view creds) {
  try {
    auto claims = claimsOf(creds);
    if (!claims) return std::nullopt;
    const json::Value* iat = claims->find("iat");
    const json::Value* exp = claims->find("exp");
    if (!iat || !exp || !iat->isInt() || !exp->isInt()) return std::nullopt;
    return JwtTimes{iat->asInt(), exp->asInt()};
  } catch (const std::bad_alloc&) {
    // Lack of memory looks the same as unreadable claims, so renewDue answers false and offsetFrom
    // 0.
    return std::nullopt;
  }
}

std::optional<std::string> principalFromCreds(std::string_view creds) {
  try {
    auto claims = claimsOf(creds);
    if (!claims) return std::nullopt;
    const json::Value* name = claims->find("name");
    // An empty name counts as none, so callers never receive an empty principal.
    if (!name || !name->isString() || name->asString().empty()) return std::nullopt;
    return name->asString();
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<std::string> principalFromCredsFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, kCredsFileRead> buf;
  size_t got = 0;
  bool read_failed = false;
  // One read may return less than asked, so the loop goes on until end of file, a full buffer or
  // an error; an interrupted call is repeated.
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  std::optional<std::string> name;
  if (!read_failed) name = principalFromCreds(std::string_view(buf.data(), got));
  // The buffer may hold the seed, so it is wiped after a failed read too. The name is a string of
  // its own and outlives this.
  wipe(buf.data(), buf.size());
  return name;
}

bool renewDue(std::string_view creds, int64_t now) {
  auto t = jwtTimes(creds);
  if (!t) return false;
  // Claims are outside input: compute in 128 bits so no value can overflow.
  __extension__ typedef __int128 Wide;
  Wide lifetime = static_cast<Wide>(t->exp) - t->iat;
  if (lifetime <= 0) return false;
  // True once less than a quarter of the lifetime is left. Issued at 1000 and expiring at 5000, it
  // turns true from 4001 on: at 4000 both sides are 4000. Expired credentials are due as well.
  return 4 * (static_cast<Wide>(t->exp) - now) < lifetime;
}

// Takes the issue time as the server's clock: issued at 1050 while the local clock shows 1000
// gives 50, to be added to local time. This holds only if `local_now` was read close to the moment
// of issue.
int64_t offsetFrom(std::string_view creds, int64_t local_now) {
  auto t = jwtTimes(creds);
  if (!t) return 0;
  int64_t offset = 0;
  if (__builtin_sub_overflow(t->iat, local_now, &offset)) {
    // A difference outside 64 bits is held at the nearest limit, keeping its sign.
    return t->iat < local_now ? INT64_MIN : INT64_MAX;
  }
  return offset;
}

}  // namespace qv::enroll

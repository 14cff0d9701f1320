/*
 * Redeems an invite code in a single exchange with the hollet. enroll owns the URL and body
 * buffers and lends them to enrollInner, so that whichever way the work ends, both strings are
 * still in reach to be wiped. enrollInner checks the code, makes the key pair, sends the public
 * key and sorts the answer by status. fromAnswer joins a 200 body with the locally held seed to
 * build the Identity.
 */
#include "enroll/invite.h"

#include <new>
#include <string>

#include "enroll/clock.h"
#include "enroll/creds.h"
#include "enroll/hollet_answer.h"
#include "enroll/secret.h"
#include "enroll/user_keys.h"
#include "platform/json.h"

namespace qv::enroll {

namespace {

constexpr size_t kDetailLimit = 200;

// The unreserved characters of RFC 3986: the code goes into the URL as it is.
bool allowedInCode(char c) {
  // '%', '&' and '#' are all refused, so a code cannot end its query parameter early, and one that
  // is already percent-encoded fails.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

Result<Identity, EnrollError> fromAnswer(std::string_view base, std::string& body, std::string_view seed) {
  auto parsed = json::parse(body);
  if (!parsed) {
    fail("enroll: the hollet's answer is not JSON");
    return unexpected(EnrollError::EnrollFailed);
  }
  auto jwt = str(*parsed, "jwt");
  if (!jwt) {
    fail("enroll: the hollet's answer has no jwt");
    return unexpected(EnrollError::EnrollFailed);
  }
  auto principal = str(*parsed, "principal");
  if (!principal) {
    fail("enroll: the hollet's answer has no principal");
    return unexpected(EnrollError::EnrollFailed);
  }
  auto creds = credsText(*jwt, seed);
  // jwt is a view into this very string, so it must not be read after this line. The wipe comes
  // before the check of creds so that a failed assembly leaves no token in the parsed tree either;
  // principal views another string and stays valid.
  wipe(parsed->asObject().find("jwt")->asString());
  if (!creds) return unexpected(creds.error());
  Identity id;
  id.hollet_url.assign(base);
  id.principal.assign(*principal);
  id.creds = std::move(*creds);
  takeDeploymentFields(*parsed, id);
  // Reads id.creds, so it must follow the move above; creds itself is moved-from by now.
  id.clock_offset = offsetFrom(id.creds, localNow());
  return id;
}

Result<Identity, EnrollError> enrollInner(std::string_view hollet_url, std::string_view code,
                                          std::optional<std::string_view> ca_file, const HttpLimits& limits,
                                          std::string& url, std::string& body) {
  for (char c : code) {
    if (!allowedInCode(c)) {
      fail("enroll: the invite code has a character outside [A-Za-z0-9-_.~]");
      return unexpected(EnrollError::EnrollFailed);
    }
  }
  // The paths appended here and in renew start with a slash, and the stripped form is what the
  // Identity stores: a base ending in "//" loses both.
  std::string_view base = hollet_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string base_text(base);

  UserKeys keys;  // its destructor wipes the seed on every way out
  if (!newUserKeys(keys)) {
    fail("enroll: could not generate the key pair");
    return unexpected(EnrollError::EnrollFailed);
  }
  // The two literals take 13 characters each, 26 of the 32 spare, so no append reallocates and
  // leaves an unwiped copy of the code on the heap.
  url.reserve(base.size() + code.size() + keys.public_key.size() + 32);
  url.append(base).append("/enroll?code=").append(code).append("&user_pubkey=").append(keys.public_key);

  auto client = HttpClient::open(limits);
  if (!client) return unexpected(client.error());
  if (auto trust = (*client)->trustFrom(ca_file); !trust) return unexpected(trust.error());

  auto answer = (*client)->get(url, false);
  if (!answer) {
    if (answer.error() == TransportError::OutOfMemory) return unexpected(EnrollError::OutOfMemory);
    fail("enroll: %s unreachable (%s)", base_text.c_str(), errorName(answer.error()));
    return unexpected(EnrollError::EnrollFailed);
  }
  body.swap(answer->body);
  long status = answer->status;
  if (status == 200) return fromAnswer(base, body, keys.seed);
  if (status == 401 || status == 403) {
    fail("enroll: refused (%ld): the code is invalid, used or expired, or the principal was revoked", status);
  } else if (status == 404) {
    fail("enroll: %s has enrollment off (404) \xE2\x80\x94 the hollet needs QV_SIGNING_SEED and QV_ACCOUNT_PUB",
         base_text.c_str());
  } else {
    std::string_view detail = answerDetail(body, kDetailLimit);
    fail("enroll: %s answered %ld: %.*s", base_text.c_str(), status, static_cast<int>(detail.size()), detail.data());
  }
  return unexpected(EnrollError::EnrollFailed);
}

}  // namespace

Result<Identity, EnrollError> enroll(std::string_view hollet_url, std::string_view code,
                                     std::optional<std::string_view> ca_file, const HttpLimits& limits) {
  // The URL carries the invite code and the body the JWT: both are wiped.
  std::string url;
  std::string body;
  try {
    auto result = enrollInner(hollet_url, code, ca_file, limits, url, body);
    wipe(url);
    wipe(body);
    return result;
  } catch (const std::bad_alloc&) {
    wipe(url);
    wipe(body);
    return unexpected(EnrollError::OutOfMemory);
  }
}

}  // namespace qv::enroll

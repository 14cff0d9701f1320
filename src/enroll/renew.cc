/*
 * Trades a signature made with an identity's seed for a new JWT. renew clears the purge flag and
 * owns the answer body; renewInner rebuilds the key pair from the stored credentials, then signs
 * and sends in a loop that repeats only when a 401 supplies the hollet's time. A 200 goes to
 * fromAnswer, which builds a new Identity around the same seed. Other statuses go to refused,
 * which sets the failure text and, for a purge order, the flag.
 */
#include "enroll/renew.h"

#include <cinttypes>
#include <cstdio>
#include <new>
#include <string>

#include "enroll/clock.h"
#include "enroll/creds.h"
#include "enroll/hollet_answer.h"
#include "enroll/secret.h"
#include "nats/nkeys.h"
#include "platform/base64.h"
#include "platform/json.h"

namespace qv::enroll {

namespace {

namespace nk = nats::nkeys;

constexpr size_t kDetailLimit = 160;
// The hollet checks this tag at the start of the signed message.
constexpr std::string_view kRenewTag = "quorvane-renew:";

Result<Identity, EnrollError> fromAnswer(const Identity& old, std::string& body, std::string_view seed) {
  auto parsed = json::parse(body);
  if (!parsed) {
    fail("renew: the hollet's answer is not JSON");
    return unexpected(EnrollError::EnrollFailed);
  }
  auto jwt = str(*parsed, "jwt");
  if (!jwt) {
    fail("renew: the hollet's answer has no jwt");
    return unexpected(EnrollError::EnrollFailed);
  }
  auto creds = credsText(*jwt, seed);
  // Done before creds is checked, so a failure also leaves no token in the parsed tree. jwt views
  // this string and is unusable from here on.
  wipe(parsed->asObject().find("jwt")->asString());
  if (!creds) return unexpected(creds.error());
  Identity id;
  id.hollet_url = old.hollet_url;
  auto principal = str(*parsed, "principal");
  // The principal is optional here, unlike in enroll: an answer without one, or with an empty
  // string, keeps the old name.
  id.principal = principal ? std::string(*principal) : old.principal;
  id.creds = std::move(*creds);
  takeDeploymentFields(*parsed, id);
  id.clock_offset = offsetFrom(id.creds, localNow());
  return id;
}

Result<Identity, EnrollError> refused(const Identity& id, long status, const std::string& body) {
  std::string_view detail = answerDetail(body, kDetailLimit);
  int detail_len = static_cast<int>(detail.size());
  if (status == 401) {
    fail("renew: refused (%.*s)", detail_len, detail.data());
  } else if (status == 403) {
    auto parsed = json::parse(body);
    const json::Value* purge = parsed ? parsed->find("purge") : nullptr;
    // Only the JSON boolean true counts: "purge": 1, "purge": "true" or a body that does not parse
    // ends in the plain refusal below, with the flag left false.
    if (purge && purge->isBool() && purge->asBool()) {
      setLastPurge(true);
      fail("renew: refused \xE2\x80\x94 the principal was revoked, and its local data must be deleted");
    } else {
      fail("renew: refused \xE2\x80\x94 the key is revoked or no membership is left: a new invite is needed");
    }
  } else {
    fail("renew: %s answered %ld: %.*s", id.hollet_url.c_str(), status, detail_len, detail.data());
  }
  return unexpected(EnrollError::EnrollFailed);
}

Result<Identity, EnrollError> renewInner(const Identity& id, int64_t server_now,
                                         std::optional<std::string_view> ca_file, const HttpLimits& limits,
                                         std::string& body) {
  if (id.hollet_url.empty()) {
    fail("renew: the identity names no hollet");
    return unexpected(EnrollError::EnrollFailed);
  }
  auto seed = section(id.creds, kSeedBegin, kSeedEnd);
  if (!seed) {
    fail("renew: the identity's creds hold no seed");
    return unexpected(EnrollError::EnrollFailed);
  }
  auto keys = nk::SeedKeyPair::fromSeed(*seed);  // wiped by its destructor
  if (!keys) {
    fail("renew: the identity's seed does not decode");
    return unexpected(EnrollError::EnrollFailed);
  }
  char public_key[nk::kPublicKeyTextSize];
  keys->publicKeyText(public_key);
  std::string_view public_text(public_key, sizeof public_key);

  auto client = HttpClient::open(limits);
  if (!client) return unexpected(client.error());
  if (auto trust = (*client)->trustFrom(ca_file); !trust) return unexpected(trust.error());

  int64_t ts = server_now;
  bool retried = false;
  HttpAnswer answer;
  // At most two passes. The timestamp is part of the signed message, so a changed ts needs a new
  // signature and a new URL: with server_now 1000 and a 401 naming 1600, the second request
  // carries ts=1600 and a signature over it. A second 401 leaves the loop and is reported by
  // refused.
  for (;;) {
    // The tag has 15 characters, a NATS public key 56, the colon 1 and an int64_t at most 20, 92
    // in all, so the text is not cut short and n is its true length.
    char message[128];
    int n = std::snprintf(message, sizeof message, "%.*s%.*s:%" PRId64, static_cast<int>(kRenewTag.size()),
                          kRenewTag.data(), static_cast<int>(public_text.size()), public_text.data(), ts);
    auto signature = keys->sign(std::string_view(message, static_cast<size_t>(n)));
    if (!signature) {
      fail("renew: signing failed");
      return unexpected(EnrollError::EnrollFailed);
    }
    std::string url = id.hollet_url;
    url.append("/renew?user_pubkey=").append(public_text);
    url.append("&ts=").append(std::to_string(ts));
    url.append("&sig=").append(platform::base64UrlEncode(
        std::string_view(reinterpret_cast<const char*>(signature->data()), signature->size())));
    auto got = (*client)->get(url, true);
    if (!got) {
      if (got.error() == TransportError::OutOfMemory) return unexpected(EnrollError::OutOfMemory);
      fail("renew: %s unreachable (%s)", id.hollet_url.c_str(), errorName(got.error()));
      return unexpected(EnrollError::EnrollFailed);
    }
    answer = std::move(*got);
    if (answer.status == 401 && !retried) {
      // The hollet's clock disagrees with ours: sign again with its time, once.
      if (auto server_time = serverTimeIn(answer.body)) {
        ts = *server_time;
        retried = true;
        continue;
      }
    }
    break;
  }
  // Hands the body to renew, which wipes it whether this call returns or throws.
  body.swap(answer.body);
  if (answer.status == 200) return fromAnswer(id, body, *seed);
  return refused(id, answer.status, body);
}

}  // namespace

std::optional<int64_t> serverTimeIn(std::string_view body) {
  try {
    auto parsed = json::parse(body);
    if (!parsed || !parsed->isObject()) return std::nullopt;
    const json::Value* t = parsed->find("server_time");
    if (!t || !t->isInt()) return std::nullopt;
    return t->asInt();
  } catch (const std::bad_alloc&) {
    // Running out of memory here reads as "no time given", so renewInner reports the 401 as a
    // refusal instead of retrying.
    return std::nullopt;
  }
}

Result<Identity, EnrollError> renew(const Identity& id, int64_t server_now, std::optional<std::string_view> ca_file,
                                    const HttpLimits& limits) {
  // Cleared before anything can fail, or an early return would still show the purge of an earlier
  // call.
  setLastPurge(false);
  std::string body;  // holds the new JWT: wiped
  try {
    auto result = renewInner(id, server_now, ca_file, limits, body);
    wipe(body);
    return result;
  } catch (const std::bad_alloc&) {
    wipe(body);
    return unexpected(EnrollError::OutOfMemory);
  }
}

}  // namespace qv::enroll

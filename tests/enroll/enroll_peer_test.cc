// Invite redemption and renewal against the fake hollet (tests/peer), over
// HTTPS with a test CA and over plain HTTP.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include "enroll/clock.h"
#include "enroll/creds.h"
#include "enroll/failure.h"
#include "enroll/hollet_fixture.h"
#include "enroll/identity.h"
#include "enroll/invite.h"
#include "enroll/renew.h"
#include "nats/connection.h"
#include "platform/json.h"
#include "qvcore.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace qv::enroll {
namespace {

using testing::FakeHollet;

// Drives enroll and renew against one fake hollet process that the fixture's tests share, and
// checks generated key pairs with a peer script. A scenario named in the base URL makes the hollet
// give a chosen answer; the tests then compare the exact failure text, the purge flag and the
// hollet's request log, which shows whether a call reached it and how often. The log keeps growing
// over the run, so counts are compared with one taken just before the call. Redeeming spends an
// invite code, so most calls take a fresh one from nextCode.
std::string failureText() { return std::string(lastFailure().value_or("<none>")); }

// compare clamps the range to the end of s, so a string shorter than the prefix is simply unequal
// and does not throw.
bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// One hollet for the whole binary: its start (certificates, node) takes a second.
FakeHollet* shared_hollet = nullptr;

// GoogleTest calls SetUp once before the first test and TearDown once after the last. In between,
// the global pointer owns the hollet: release hands it over and TearDown deletes it.
class HolletEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { shared_hollet = FakeHollet::start().release(); }
  void TearDown() override {
    delete shared_hollet;
    shared_hollet = nullptr;
  }
};
// The variable exists for its initializer, which registers the environment before the tests run.
// GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* const hollet_environment = ::testing::AddGlobalTestEnvironment(new HolletEnvironment);

// Base of the three suites named below; they are aliases of this one class and differ only in the
// name the tests are listed under.
class HolletTest : public ::testing::Test {
 protected:
  // The failure text and the purge flag belong to the thread and outlast a test, so without this
  // reset a test could read what an earlier one left.
  void SetUp() override {
    clearLastFailure();
    setLastPurge(false);
  }

  // The counter is static and so runs on across tests: inv-user1, inv-user2 and so on. Starting
  // again for each test would offer the shared hollet codes it has already taken.
  static std::string nextCode() {
    static int codes = 0;
    return "inv-user" + std::to_string(++codes);
  }
  size_t requestCount() const { return hollet_->requests().size(); }
  // A fresh identity redeemed over plain HTTP.
  Identity redeemed() {
    auto id = enroll(hollet_->httpBase(), nextCode(), std::nullopt);
    EXPECT_TRUE(id) << failureText();
    // EXPECT_TRUE records a failure but does not return, so the failed case still needs a value:
    // an empty identity.
    return id ? std::move(*id) : Identity();
  }

  // Copied when the fixture object is made, which happens for each test and after the
  // environment's SetUp has filled the global.
  FakeHollet* hollet_ = shared_hollet;
};

using Enroll = HolletTest;
using Renew = HolletTest;
using Transport = HolletTest;

TEST_F(Enroll, RedeemsOverHttpsAndTheCredentialsOpenTheServer) {
  // Two trailing "/" are dropped from the stored URL and from the request path.
  auto id = enroll(hollet_->httpsBase() + "//", "inv-ann", hollet_->caFile());
  ASSERT_TRUE(id) << failureText();
  EXPECT_EQ(id->hollet_url, hollet_->httpsBase());
  EXPECT_EQ(id->principal, "ann");
  EXPECT_EQ(id->nats_url, "nats://127.0.0.1:4222");
  EXPECT_EQ(id->grammar_hash, "848d9fc8");
  EXPECT_EQ(id->js_domain, "hub");
  // Hollet and client run on the same machine, so the offset is near 0; 2 s leaves room for
  // whole-second rounding and the time the request takes.
  EXPECT_LE(std::abs(id->clock_offset), 2);
  EXPECT_EQ(principalFromCreds(id->creds), "ann");
  auto seed = section(id->creds, kSeedBegin, kSeedEnd);
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->size(), 58u);
  EXPECT_TRUE(startsWith(std::string(*seed), "SU"));
  auto last = hollet_->requests().back();
  EXPECT_EQ(last.scheme, "https");
  EXPECT_TRUE(startsWith(last.url, "/enroll?code=inv-ann&user_pubkey=U")) << last.url;

  // Saved, the identity file is private and reads back the same.
  testing::TempDir dir;
  std::string path = dir.file("client.identity");
  ASSERT_TRUE(save(path, *id)) << failureText();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = load(path);
  // load answers on two levels, and both must hold a value before the double dereference below.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->creds, id->creds);
  EXPECT_EQ((*back)->principal, "ann");

  // The minted JWT chain lets these credentials into a server in operator mode.
  testing::NatsServerOptions options;
  options.jetstream = false;
  // The server is given the operator as its root of trust and the account JWT from memory. It can
  // then check the chain from operator to account to user by itself, without asking the hollet.
  options.config = "operator: \"" + hollet_->operatorJwt() + "\"\nresolver: MEMORY\nresolver_preload: {\n  " +
                   hollet_->accountPub() + ": \"" + hollet_->accountJwt() + "\"\n}\n";
  auto server = testing::NatsServer::start(options);
  testing::writeFile(dir.file("user.creds"), id->creds);
  std::string output;
  // The script's exit code is the verdict: 0 for the matching credentials, anything else for the
  // mixed ones below.
  EXPECT_EQ(testing::runPeerScript("creds_connect.mjs", {server->url(), dir.file("user.creds")}, &output), 0) << output;
  // The same JWT with a seed that is not its key is turned away.
  auto other = enroll(hollet_->httpBase(), nextCode(), std::nullopt);
  ASSERT_TRUE(other);
  testing::writeFile(dir.file("mixed.creds"),
                     *credsText(*section(id->creds, kJwtBegin, kJwtEnd), *section(other->creds, kSeedBegin, kSeedEnd)));
  EXPECT_NE(testing::runPeerScript("creds_connect.mjs", {server->url(), dir.file("mixed.creds")}, &output), 0);
  // Our own connection gets in with the redeemed credentials text, and not with the mixed one.
  auto connectWith = [&](std::string creds) {
    nats::ConnectionOptions o;
    o.user_creds_content = std::move(creds);
    // With reconnecting off, a refused login ends the connection attempt, so connect reports the
    // refusal and does not go on trying.
    o.reconnect.allow_reconnect = false;
    nats::Connection c(o);
    return c.connect(server->url()).has_value();
  };
  EXPECT_TRUE(connectWith(id->creds));
  EXPECT_FALSE(connectWith(testing::readFile(dir.file("mixed.creds"))));

  // The code was used once.
  auto again = enroll(hollet_->httpsBase(), "inv-ann", hollet_->caFile());
  ASSERT_FALSE(again);
  EXPECT_EQ(failureText(), "enroll: refused (401): the code is invalid, used or expired, or the principal was revoked");
}

TEST_F(Enroll, AnswerFailures) {
  // Refusals with 401 and 403 get a fixed text with the status in it, while the 500 case quotes
  // 200 characters of the answer. An answer that is valid JSON but not an object counts as one
  // without a jwt.
  const struct {
    const char* scenario;
    std::string failure;  // "<url>" stands for the base URL
  } cases[] = {
      {"status500", "enroll: <url> answered 500: " + std::string(200, 'E')},
      {"status401long", "enroll: refused (401): the code is invalid, used or expired, or the principal was revoked"},
      {"status403", "enroll: refused (403): the code is invalid, used or expired, or the principal was revoked"},
      {"status404",
       "enroll: <url> has enrollment off (404) \xE2\x80\x94 the hollet needs QV_SIGNING_SEED and QV_ACCOUNT_PUB"},
      {"notjson", "enroll: the hollet's answer is not JSON"},
      {"array", "enroll: the hollet's answer has no jwt"},
      {"nojwt", "enroll: the hollet's answer has no jwt"},
      {"noprincipal", "enroll: the hollet's answer has no principal"},
  };
  for (const auto& c : cases) {
    std::string base = hollet_->httpBase(c.scenario);
    std::string want = c.failure;
    // The base URL is known only at run time, so it is put in here; 5 is the length of the
    // placeholder. Texts without the placeholder stay as they are.
    if (auto at = want.find("<url>"); at != std::string::npos) want.replace(at, 5, base);
    auto id = enroll(base, nextCode(), std::nullopt);
    ASSERT_FALSE(id) << c.scenario;
    EXPECT_EQ(id.error(), EnrollError::EnrollFailed);
    EXPECT_EQ(failureText(), want) << c.scenario;
  }
}

TEST_F(Enroll, CodeCharactersAreCheckedBeforeAnyRequest) {
  size_t before = requestCount();
  // The percent sign is refused too, so a code cannot arrive already escaped. The last entry is
  // one letter outside ASCII, written as its two UTF-8 bytes.
  for (const char* code : {"a b", "a+b", "a%41", "a/b", "\xC3\xA9"}) {
    auto id = enroll(hollet_->httpBase(), code, std::nullopt);
    ASSERT_FALSE(id) << code;
    EXPECT_EQ(failureText(), "enroll: the invite code has a character outside [A-Za-z0-9-_.~]") << code;
  }
  EXPECT_EQ(requestCount(), before);
  // This code uses each of the four allowed punctuation marks, next to capitals, small letters and
  // digits.
  auto ok = enroll(hollet_->httpBase(), "inv-Az09-._~", std::nullopt);
  EXPECT_TRUE(ok) << failureText();
}

TEST_F(Enroll, ClockOffsetComesFromTheJwtIssueTime) {
  auto ahead = enroll(hollet_->httpBase("clockahead"), nextCode(), std::nullopt);
  ASSERT_TRUE(ahead) << failureText();
  // The JWT is issued about 100 s ahead of the local clock. Both times are whole seconds, so a
  // tick between the two readings moves the difference by one.
  EXPECT_GE(ahead->clock_offset, 99);
  EXPECT_LE(ahead->clock_offset, 101);
  // serverNow applies the stored offset to the local time. The values compared are whole seconds,
  // so a tolerance of 1.5 admits a difference of 1 but not of 2.
  EXPECT_NEAR(static_cast<double>(ahead->serverNow()), static_cast<double>(localNow() + 100), 1.5);
  auto no_iat = enroll(hollet_->httpBase("noiat"), nextCode(), std::nullopt);
  ASSERT_TRUE(no_iat) << failureText();
  EXPECT_EQ(no_iat->clock_offset, 0);
}

TEST_F(Renew, RenewsWithASignedRequest) {
  Identity id = redeemed();
  // The identity was redeemed over plain HTTP. renew goes to the address in this field, so
  // changing it is enough to send the renewal over HTTPS, or to a scenario in the tests below.
  id.hollet_url = hollet_->httpsBase();
  auto fresh = renew(id, localNow(), hollet_->caFile());
  ASSERT_TRUE(fresh) << failureText();
  EXPECT_FALSE(lastPurge());
  EXPECT_EQ(fresh->hollet_url, id.hollet_url);
  EXPECT_EQ(fresh->principal, id.principal);
  // A renewal brings a new JWT for the same key pair: the JWT section must differ while the seed
  // section stays the same.
  EXPECT_NE(*section(fresh->creds, kJwtBegin, kJwtEnd), *section(id.creds, kJwtBegin, kJwtEnd));
  EXPECT_EQ(*section(fresh->creds, kSeedBegin, kSeedEnd), *section(id.creds, kSeedBegin, kSeedEnd));
  EXPECT_EQ(fresh->nats_url, "nats://127.0.0.1:4222");
  auto last = hollet_->requests().back();
  // The hollet answers 200 only to a signature that verifies for the key sent.
  EXPECT_TRUE(startsWith(last.url, "/renew?user_pubkey=U")) << last.url;
}

TEST_F(Renew, TimestampAndDeterministicSignature) {
  Identity id = redeemed();
  id.hollet_url = hollet_->httpBase("status502");
  // The first two calls share a timestamp so that their URLs can be compared; the third shows that
  // a negative one is sent as it stands. A 502 is not retried, so the three calls are the last
  // three entries of the log.
  for (int64_t ts : {int64_t{1700000000}, int64_t{1700000000}, int64_t{-5}}) {
    auto r = renew(id, ts, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(failureText(), "renew: " + id.hollet_url + " answered 502: " + std::string(160, 'B'));
  }
  auto log = hollet_->requests();
  ASSERT_GE(log.size(), 3u);
  const std::string& first = log[log.size() - 3].url;
  // Whole URLs are compared, so key, timestamp and signature must all repeat.
  EXPECT_EQ(first, log[log.size() - 2].url);  // deterministic signatures
  EXPECT_NE(first.find("&ts=1700000000&sig="), std::string::npos) << first;
  EXPECT_NE(log.back().url.find("&ts=-5&sig="), std::string::npos) << log.back().url;
  size_t sig = first.find("&sig=");
  // The 5 is the length of "&sig=", and the signature runs to the end of the URL. Of its 64 bytes,
  // 63 give 84 characters and the last one gives 2, which makes 86.
  EXPECT_EQ(first.size() - sig - 5, 86u);  // 64 bytes, unpadded base64url
}

TEST_F(Renew, RetriesOnceWithTheServerTime) {
  Identity id = redeemed();
  size_t before = requestCount();
  auto fresh = renew(id, 1000, std::nullopt);  // far off the hollet's clock
  ASSERT_TRUE(fresh) << failureText();
  auto log = hollet_->requests();
  // Two entries for one call: the first is refused with 401 and the hollet's time, and the second
  // is signed again with a new timestamp and accepted.
  ASSERT_EQ(log.size(), before + 2);
  EXPECT_NE(log[before].url.find("&ts=1000&"), std::string::npos);
  EXPECT_EQ(log[before + 1].url.find("&ts=1000&"), std::string::npos);

  // A second 401 ends the call; a 401 without an integer server_time is not retried.
  id.hollet_url = hollet_->httpBase("always401");
  before = requestCount();
  ASSERT_FALSE(renew(id, localNow(), std::nullopt));
  // The retry is refused as well, and its server_time does not start a third request.
  EXPECT_EQ(requestCount(), before + 2);
  EXPECT_TRUE(startsWith(failureText(), "renew: refused ({\"error\":\"stale\",\"server_time\":")) << failureText();

  id.hollet_url = hollet_->httpBase("401nots");
  before = requestCount();
  ASSERT_FALSE(renew(id, localNow(), std::nullopt));
  EXPECT_EQ(requestCount(), before + 1);
  // Here server_time is a string, so there is no time to sign with and the first refusal is final.
  // The text quotes the answer's body.
  EXPECT_EQ(failureText(), "renew: refused ({\"error\":\"stale\",\"server_time\":\"soon\"})");
}

TEST_F(Renew, RefusalsAndThePurgeOrder) {
  Identity id = redeemed();
  const std::string revoked_key =
      "renew: refused \xE2\x80\x94 the key is revoked or no membership is left: a new invite is needed";
  // The purge case comes first, so the false expected after the next one also shows that a refusal
  // without a purge order clears the flag set before it.
  const struct {
    const char* scenario;
    std::string failure;
    bool purge;
  } cases[] = {
      {"purge", "renew: refused \xE2\x80\x94 the principal was revoked, and its local data must be deleted", true},
      {"nopurge", revoked_key, false},
      {"403text", revoked_key, false},
      {"status401long", "renew: refused (" + std::string(160, 'R') + ")", false},
      {"notjson", "renew: the hollet's answer is not JSON", false},
      {"array", "renew: the hollet's answer has no jwt", false},
      {"nojwt", "renew: the hollet's answer has no jwt", false},
  };
  for (const auto& c : cases) {
    id.hollet_url = hollet_->httpBase(c.scenario);
    ASSERT_FALSE(renew(id, localNow(), std::nullopt)) << c.scenario;
    EXPECT_EQ(failureText(), c.failure) << c.scenario;
    EXPECT_EQ(lastPurge(), c.purge) << c.scenario;
  }

  // A call that fails before the hollet answers clears an earlier purge order.
  id.hollet_url = hollet_->httpBase("purge");
  ASSERT_FALSE(renew(id, localNow(), std::nullopt));
  ASSERT_TRUE(lastPurge());
  Identity no_seed = id;
  no_seed.creds = *credsText("a.b.c", "S");
  // Damaging the begin marker makes the seed section impossible to find. That is a different
  // failure from a section whose seed does not decode, which IdentityProblems covers.
  no_seed.creds.replace(no_seed.creds.find(kSeedBegin), kSeedBegin.size(), "no begin marker");
  ASSERT_FALSE(renew(no_seed, localNow(), std::nullopt));
  EXPECT_EQ(failureText(), "renew: the identity's creds hold no seed");
  EXPECT_FALSE(lastPurge());
}

TEST_F(Renew, IdentityProblems) {
  Identity id = redeemed();
  Identity no_hollet = id;
  no_hollet.hollet_url.clear();
  ASSERT_FALSE(renew(no_hollet, localNow(), std::nullopt));
  EXPECT_EQ(failureText(), "renew: the identity names no hollet");

  // The empty seed still stands between its two markers, so the section is found and the failure
  // comes from decoding, as it does for the other two.
  for (const char* seed : {"", "SUNOTASEED",
                           "SU"
                           "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    Identity bad = id;
    bad.creds = *credsText("a.b.c", seed);
    ASSERT_FALSE(renew(bad, localNow(), std::nullopt)) << seed;
    EXPECT_EQ(failureText(), "renew: the identity's seed does not decode") << seed;
  }
}

TEST_F(Renew, AnswerFieldsReplaceTheOldOnes) {
  Identity id = redeemed();
  ASSERT_TRUE(id.nats_url);
  id.hollet_url = hollet_->httpBase("minimal");
  auto fresh = renew(id, localNow(), std::nullopt);
  ASSERT_TRUE(fresh) << failureText();
  // The principal falls back to the old value, while the server URL, grammar hash and domain
  // describe the latest answer alone: if it leaves them out, they become empty.
  EXPECT_EQ(fresh->principal, id.principal);  // kept when the answer has none
  EXPECT_FALSE(fresh->nats_url);              // never carried over
  EXPECT_FALSE(fresh->grammar_hash);
  EXPECT_FALSE(fresh->js_domain);
  EXPECT_EQ(fresh->hollet_url, id.hollet_url);

  // A trailing "/" is kept: the path gets a double "/" before "renew".
  id.hollet_url = hollet_->httpBase() + "/";
  ASSERT_TRUE(renew(id, localNow(), std::nullopt)) << failureText();
  // Unlike enroll, which drops trailing slashes, renew appends its path to the stored URL as it
  // is. The hollet still serves the doubled slash.
  EXPECT_TRUE(startsWith(hollet_->requests().back().url, "//renew?user_pubkey=U"));
}

TEST_F(Transport, TrustIsTheCaFileOnlyAndTheHostNameIsChecked) {
  size_t before = requestCount();
  auto missing = enroll(hollet_->httpsBase(), nextCode(), std::string("/nonexistent/ca.pem"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(failureText(), "caFile /nonexistent/ca.pem could not be read (FileNotFound)");
  testing::TempDir dir;
  testing::writeFile(dir.file("junk.pem"), "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(enroll(hollet_->httpsBase(), nextCode(), dir.file("junk.pem")));
  EXPECT_EQ(failureText(), "caFile " + dir.file("junk.pem") + " could not be read (BadCertificate)");
  testing::writeFile(dir.file("empty.pem"), "");
  ASSERT_FALSE(enroll(hollet_->httpsBase(), nextCode(), dir.file("empty.pem")));
  EXPECT_EQ(failureText(), "caFile " + dir.file("empty.pem") + " could not be read (NoCertificates)");
  // The three unusable CA files are reported before a connection carries a request, so the
  // hollet's count has not moved.
  EXPECT_EQ(requestCount(), before);

  // This CA file is readable but did not sign the hollet's certificate, so the call gets as far as
  // the handshake and ends there. The hollet logs no request, as the count further down confirms.
  auto wrong_ca = enroll(hollet_->httpsBase(), nextCode(), hollet_->otherCaFile());
  ASSERT_FALSE(wrong_ca);
  EXPECT_EQ(failureText(), "enroll: " + hollet_->httpsBase() + " unreachable (CertificateRejected)");
  // Without a CA file only the system bundle is trusted, which lacks the test CA.
  ASSERT_FALSE(enroll(hollet_->httpsBase(), nextCode(), std::nullopt));
  EXPECT_EQ(failureText(), "enroll: " + hollet_->httpsBase() + " unreachable (CertificateRejected)");
  // The certificate names 127.0.0.1 only.
  std::string by_name = "https://localhost:" + std::to_string(hollet_->httpsPort());
  ASSERT_FALSE(enroll(by_name, nextCode(), hollet_->caFile()));
  EXPECT_EQ(failureText(), "enroll: " + by_name + " unreachable (CertificateRejected)");
  EXPECT_EQ(requestCount(), before);

  Identity id = redeemed();
  id.hollet_url = hollet_->httpsBase();
  ASSERT_FALSE(renew(id, localNow(), hollet_->otherCaFile()));
  EXPECT_EQ(failureText(), "renew: " + id.hollet_url + " unreachable (CertificateRejected)");
  // redeemed has added to the log since the last count, so it is taken again before the call that
  // must send nothing.
  before = requestCount();
  ASSERT_FALSE(renew(id, localNow(), std::string("/nonexistent/ca.pem")));
  EXPECT_EQ(failureText(), "caFile /nonexistent/ca.pem could not be read (FileNotFound)");
  EXPECT_EQ(requestCount(), before);
}

TEST_F(Transport, TimeOutAndBodyCap) {
  HttpLimits quick;
  quick.timeout_ms = 300;
  auto started = std::chrono::steady_clock::now();
  auto stalled = enroll(hollet_->httpsBase("stall"), nextCode(), hollet_->caFile(), quick);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(stalled);
  EXPECT_EQ(failureText(), "enroll: " + hollet_->httpsBase("stall") + " unreachable (Timeout)");
  // The bound is far above the limit of 300 ms, which leaves a busy machine room without letting a
  // long stall pass.
  EXPECT_LT(took, std::chrono::seconds(5));

  Identity id = redeemed();
  id.hollet_url = hollet_->httpBase("stall");
  ASSERT_FALSE(renew(id, localNow(), std::nullopt, quick));
  EXPECT_EQ(failureText(), "renew: " + id.hollet_url + " unreachable (Timeout)");

  for (const char* scenario : {"big", "bigcl"}) {
    ASSERT_FALSE(enroll(hollet_->httpBase(scenario), nextCode(), std::nullopt)) << scenario;
    // An oversized body is reported as unreachable with its own reason; the part already received
    // is not parsed.
    EXPECT_EQ(failureText(), "enroll: " + hollet_->httpBase(scenario) + " unreachable (BodyTooLarge)");
  }
  // A body of exactly 1 MiB is accepted.
  auto exact = enroll(hollet_->httpBase("exactcap"), nextCode(), std::nullopt);
  ASSERT_TRUE(exact) << failureText();
  // The name comes out of the answer's JSON, so a body right at the cap was read to its end and
  // not cut.
  EXPECT_EQ(exact->principal, "exact");
}

TEST_F(Transport, Redirects) {
  // https to http is refused, and the http side never sees the request.
  size_t before = requestCount();
  auto down = enroll(hollet_->httpsBase("tohttp"), nextCode(), hollet_->caFile());
  ASSERT_FALSE(down);
  EXPECT_EQ(failureText(), "enroll: " + hollet_->httpsBase("tohttp") + " unreachable (InsecureRedirect)");
  // The one new entry is the HTTPS request that was answered with the redirect; following it would
  // have added a second.
  EXPECT_EQ(requestCount(), before + 1);

  Identity id = redeemed();
  id.hollet_url = hollet_->httpsBase("tohttp");
  ASSERT_FALSE(renew(id, localNow(), hollet_->caFile()));
  EXPECT_EQ(failureText(), "renew: " + id.hollet_url + " unreachable (InsecureRedirect)");

  // http to https, and a relative redirect, are followed.
  auto up = enroll(hollet_->httpBase("tohttps"), nextCode(), hollet_->caFile());
  ASSERT_TRUE(up) << failureText();
  EXPECT_EQ(hollet_->requests().back().scheme, "https");
  EXPECT_TRUE(enroll(hollet_->httpsBase("relative"), nextCode(), hollet_->caFile())) << failureText();

  // At most three redirects are followed.
  before = requestCount();
  ASSERT_FALSE(enroll(hollet_->httpBase("loop"), nextCode(), std::nullopt));
  EXPECT_EQ(failureText(), "enroll: " + hollet_->httpBase("loop") + " unreachable (TooManyRedirects)");
  // One original request and three followed redirects make four entries; the fourth redirect ends
  // the call.
  EXPECT_EQ(requestCount(), before + 4);
}

// Needs no fixture, as the keys are made locally. The key pairs go through the C interface and
// then to a script, one "seed key" line per pair.
TEST(UserKeys, TheOfficialNkeysAcceptTheKeyPairs) {
  testing::TempDir dir;
  std::string lines;
  std::string previous;
  for (int i = 0; i < 4; ++i) {
    char* text = qv_create_user();
    ASSERT_NE(text, nullptr);
    auto doc = json::parse(text);
    // Freed before the first check on the document, because a failing ASSERT returns from the test
    // and would leak the text.
    qv_free(text);
    ASSERT_TRUE(doc && doc->isObject());
    ASSERT_EQ(doc->asObject().size(), 2u);
    EXPECT_EQ(doc->asObject()[0].key, "publicKey");
    const std::string& pub = doc->find("publicKey")->asString();
    const std::string& seed = doc->find("seed")->asString();
    EXPECT_EQ(pub.size(), 56u);
    EXPECT_EQ(seed.size(), 58u);
    // Compares with the pair made just before; for the first pair that is the empty string.
    EXPECT_NE(pub, previous);
    previous = pub;
    // Through a credentials text and back, the seed is the same.
    char* creds = qv_creds_file_text("any.jwt.text", seed.c_str());
    ASSERT_NE(creds, nullptr);
    EXPECT_EQ(section(creds, kSeedBegin, kSeedEnd), seed);
    qv_free(creds);
    lines += seed + " " + pub + "\n";
  }
  testing::writeFile(dir.file("keys.txt"), lines);
  std::string output;
  EXPECT_EQ(testing::runPeerScript("user_keys_check.mjs", {dir.file("keys.txt")}, &output), 0) << output;
  // The check can fail: a public key of another pair is caught.
  testing::writeFile(dir.file("bad.txt"), lines.substr(0, 59) + previous + "\n");
  // 59 characters are the first pair's seed, 58 long, and the space after it. previous now holds
  // the fourth pair's public key, so the line joins halves of two pairs.
  EXPECT_NE(testing::runPeerScript("user_keys_check.mjs", {dir.file("bad.txt")}, &output), 0);
}

TEST_F(Transport, UnreachableHollet) {
  // The port was free a moment ago and nothing is started on it, so the connection is refused.
  int port = testing::freeLoopbackPort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_FALSE(enroll(base, nextCode(), std::nullopt));
  EXPECT_EQ(failureText(), "enroll: " + base + " unreachable (ConnectFailed)");
  // A URL of only "/" leaves an empty base.
  ASSERT_FALSE(enroll("/", nextCode(), std::nullopt));
  // Dropping the trailing slash leaves nothing to print, hence the two spaces in a row in the
  // expected text.
  EXPECT_EQ(failureText(), "enroll:  unreachable (InvalidUrl)");
}

}  // namespace
}  // namespace qv::enroll

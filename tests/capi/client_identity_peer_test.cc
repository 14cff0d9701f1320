// The identity paths of qv_client_connect against the fake hollet
// (tests/peer/fake_hollet.mjs) and a nats-server in operator mode that trusts
// the users it mints: enrolment, reuse, the file and invite options, renewal
// when due or when the clock is off by more than a minute, the forced renewal
// after the server refused the JWT, and the purge a refused renewal orders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "capi/client_fixture.h"
#include "capi/handle_table.h"
#include "capi/hollet_environment.h"
#include "capi/sync_box.h"
#include "core/grammar.h"
#include "enroll/clock.h"
#include "enroll/hollet_fixture.h"
#include "enroll/identity.h"
#include "enroll/invite.h"
#include "qvcore.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace qv::capi {
namespace {

using testing::exists;
using testing::lastError;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new testing::HolletEnvironment);

qv::testing::FakeHollet* hollet() { return testing::HolletEnvironment::hollet(); }
qv::testing::NatsServer* server() { return testing::HolletEnvironment::server(); }

size_t countRequests(const char* endpoint) {
  size_t n = 0;
  for (const auto& r : hollet()->requests()) n += r.url.find(endpoint) != std::string::npos ? 1 : 0;
  return n;
}

std::string nextCode() {
  static int n = 0;
  return "inv-user" + std::to_string(++n);
}

class Identity : public ::testing::Test {
 protected:
  // Options on the operator-mode server; the fake hollet reports a grammar
  // hash of its own, so the options give this library's.
  std::string options(json::Object extra = {}) {
    char own[64];
    json::Object o;
    o.append("natsUrl", json::Value(server()->url()));
    o.append("dbPath", json::Value(db_));
    o.append("grammarHash", json::Value(std::string(core::grammarHashHex(own))));
    for (auto& m : extra) o.put(m.key, std::move(m.value));
    return json::toString(json::Value(std::move(o)));
  }
  // Stores an identity for the hollet (at `scenario`) whose JWT the server
  // trusts (`real`) or that merely carries times (signed by nobody).
  enroll::Identity store(bool real, int64_t offset, int64_t iat_ago, int64_t exp_in, const std::string& scenario = "") {
    enroll::Identity id;
    if (real) {
      auto made = enroll::enroll(hollet()->httpBase(), nextCode(), std::nullopt);
      EXPECT_TRUE(made);
      if (made) id = std::move(*made);
    } else {
      const int64_t now = enroll::localNow();
      id.principal = "dan";
      id.creds = testing::credsWithClaims("\"name\":\"dan\",\"iat\":" + std::to_string(now - iat_ago) +
                                          ",\"exp\":" + std::to_string(now + exp_in));
    }
    id.hollet_url = hollet()->httpBase(scenario);
    id.clock_offset = offset;
    EXPECT_TRUE(enroll::save(db_ + ".identity", id));
    return id;
  }
  std::string storedCreds() { return enroll::load(db_ + ".identity").value()->creds; }

  qv::testing::TempDir dir_{"qvidentity"};
  std::string db_ = dir_.file("replica.db");
};

TEST_F(Identity, EnrollsOnTheFirstConnectAndReusesTheIdentityAfter) {
  const size_t enrolls = countRequests("/enroll");
  json::Object invite;
  invite.append("holletUrl", json::Value(hollet()->httpBase()));
  invite.append("invite", json::Value(nextCode()));
  uint64_t h = qv_client_connect(options(invite).c_str());
  ASSERT_NE(h, 0u) << lastError();
  EXPECT_EQ(countRequests("/enroll"), enrolls + 1);
  auto& box = dynamic_cast<SyncBox&>(*clients().get(h));
  EXPECT_EQ(box.id_path, db_ + ".identity");
  EXPECT_EQ(box.c->opts.principal.rfind("user", 0), 0u);  // the code's name
  const std::string creds = storedCreds();
  ASSERT_EQ(qv_client_close(h), 0);

  // The stored identity is used as it is: no enrolment (the code is spent), no renewal.
  uint64_t again = qv_client_connect(options(invite).c_str());
  ASSERT_NE(again, 0u) << lastError();
  EXPECT_EQ(countRequests("/enroll"), enrolls + 1);
  EXPECT_EQ(storedCreds(), creds);
  EXPECT_EQ(qv_client_close(again), 0);
}

TEST_F(Identity, AnUnreadableIdentityGivesWayToTheInvite) {
  qv::testing::writeFile(db_ + ".identity", "not json");
  json::Object invite;
  invite.append("holletUrl", json::Value(hollet()->httpBase()));
  invite.append("invite", json::Value(nextCode()));
  uint64_t h = qv_client_connect(options(invite).c_str());
  ASSERT_NE(h, 0u) << lastError();
  EXPECT_TRUE(enroll::load(db_ + ".identity").has_value());  // rewritten whole
  EXPECT_EQ(qv_client_close(h), 0);
  // Without the invite the same file fails the connect with the load's text.
  qv::testing::writeFile(db_ + ".identity", "not json");
  EXPECT_EQ(qv_client_connect(options().c_str()), 0u);
  EXPECT_EQ(lastError().rfind("qv_client_connect failed: identity: ", 0), 0u) << lastError();
}

// Which file is read or written, and what the hollet and invite options do
// with it: `identityPath` names the file; a hollet without an invite cannot
// enrol, but a stored identity makes both options idle; an identity file
// without credentials is no identity when an invite can replace it.
TEST_F(Identity, TheIdentityFileAndTheInviteOptions) {
  enum class Stored { none, real, no_creds };
  struct Case {
    const char* name;
    Stored stored;
    bool own_path;  // identityPath names a file of its own
    bool hollet, invite;
    const char* error;  // the last-error text after the prefix, or null: connected
    bool enrolled;
  };
  const Case cases[] = {
      {"identityPath, invite", Stored::none, true, true, true, nullptr, true},
      {"identityPath, stored there", Stored::real, true, false, false, nullptr, false},
      {"holletUrl, nothing stored", Stored::none, false, true, false,
       "not enrolled: no identity is stored here, and no invite was given \xe2\x80\x94 pass `invite` (the code from the "
       "invite link)",
       false},
      {"holletUrl, stored", Stored::real, false, true, false, nullptr, false},
      {"stored without creds, invite", Stored::no_creds, false, true, true, nullptr, true},
      {"stored without creds, no invite", Stored::no_creds, false, false, false, "identity: ", false},
  };
  const std::string own = dir_.file("own.identity");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.own_path ? own : db_ + ".identity";
    for (const std::string& p : {own, db_ + ".identity"}) ::unlink(p.c_str());
    std::string stored_creds;
    if (c.stored == Stored::real) {
      stored_creds = store(true, 0, 0, 3600).creds;
      if (c.own_path) {
        ASSERT_EQ(::rename((db_ + ".identity").c_str(), path.c_str()), 0);
      }
    } else if (c.stored == Stored::no_creds) {
      qv::testing::writeFile(path, R"({"version":1,"hollet_url":"x","principal":"dan","creds":""})");
    }
    json::Object extra;
    if (c.own_path) extra.append("identityPath", json::Value(path));
    if (c.hollet) extra.append("holletUrl", json::Value(hollet()->httpBase()));
    if (c.invite) extra.append("invite", json::Value(nextCode()));
    const size_t enrolls = countRequests("/enroll");
    const uint64_t h = qv_client_connect(options(std::move(extra)).c_str());
    EXPECT_EQ(countRequests("/enroll"), enrolls + (c.enrolled ? 1 : 0));
    if (c.error != nullptr) {
      EXPECT_EQ(h, 0u);
      EXPECT_EQ(lastError().rfind(std::string("qv_client_connect failed: ") + c.error, 0), 0u) << lastError();
      continue;
    }
    ASSERT_NE(h, 0u) << lastError();
    EXPECT_EQ(dynamic_cast<SyncBox&>(*clients().get(h)).id_path, path);
    auto now = enroll::load(path);
    ASSERT_TRUE(now && *now);
    EXPECT_EQ((*now)->creds != stored_creds, c.enrolled);
    EXPECT_FALSE(exists(own) && exists(db_ + ".identity"));  // one file only
    EXPECT_EQ(qv_client_close(h), 0);
  }
}

TEST_F(Identity, RenewsWhenDueOrOffByMoreThanAMinute) {
  struct Case {
    const char* name;
    bool real;
    int64_t offset, iat_ago, exp_in;
    bool renewed;
  };
  const Case cases[] = {
      {"fresh, offset 60", true, 60, 0, 3600, false},
      {"fresh, offset -60", true, -60, 0, 3600, false},
      {"fresh, offset 61", true, 61, 0, 3600, true},
      {"fresh, offset -61", true, -61, 0, 3600, true},
      {"due", false, 0, 3500, 100, true},
      // Not due, but no server trusts it: refused, renewed, connected.
      {"refused by the server", false, 0, 0, 3600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    enroll::Identity stored = store(c.real, c.offset, c.iat_ago, c.exp_in);
    const size_t renewals = countRequests("/renew");
    uint64_t h = qv_client_connect(options().c_str());
    ASSERT_NE(h, 0u) << lastError();
    EXPECT_EQ(countRequests("/renew") > renewals, c.renewed);
    EXPECT_EQ(storedCreds() != stored.creds, c.renewed);
    if (c.renewed) {
      EXPECT_LE(std::abs(enroll::load(db_ + ".identity").value()->clock_offset), 2);
    }
    EXPECT_EQ(qv_client_close(h), 0);
  }
}

TEST_F(Identity, AFailedRenewalCarriesOnUnlessTheJwtHasRunOut) {
  // The hollet answers 500: a JWT still valid is used as it is.
  store(true, 61, 0, 3600, "status500");
  uint64_t h = qv_client_connect(options().c_str());
  ASSERT_NE(h, 0u) << lastError();
  EXPECT_EQ(qv_client_close(h), 0);
  // One that has run out fails the connect with renew's text.
  store(false, 0, 7200, -10, "status500");
  EXPECT_EQ(qv_client_connect(options().c_str()), 0u);
  EXPECT_EQ(lastError().rfind("qv_client_connect failed: renew: ", 0), 0u) << lastError();
}

TEST_F(Identity, APurgeRefusalDeletesTheReplicaAndTheIdentity) {
  store(false, 0, 3500, 100, "purge");
  for (const char* suffix : {"", "-wal", "-shm"}) qv::testing::writeFile(db_ + suffix, "x");
  EXPECT_EQ(qv_client_connect(options().c_str()), 0u);
  EXPECT_EQ(lastError().rfind("qv_client_connect failed: renew: ", 0), 0u) << lastError();
  for (const char* suffix : {"", "-wal", "-shm", ".identity"}) EXPECT_FALSE(exists(db_ + suffix)) << suffix;
  EXPECT_EQ(qv_client_live(), 0);
}

TEST_F(Identity, APurgeRefusalLeavesAReplicaAnotherClientHoldsUntilItCloses) {
  store(true, 0, 0, 3600);
  const uint64_t holder = qv_client_connect(options().c_str());
  ASSERT_NE(holder, 0u) << lastError();
  store(false, 0, 3500, 100, "purge");
  EXPECT_EQ(qv_client_connect(options().c_str()), 0u);
  EXPECT_NE(lastError().find("ReplicaInUse"), std::string::npos) << lastError();
  for (const char* suffix : {"", ".identity"}) EXPECT_TRUE(exists(db_ + suffix)) << suffix;
  EXPECT_EQ(qv_client_close(holder), 0);
  // Once the holder is gone the purge goes ahead.
  EXPECT_EQ(qv_client_connect(options().c_str()), 0u);
  for (const char* suffix : {"", "-wal", "-shm", ".identity"}) EXPECT_FALSE(exists(db_ + suffix)) << suffix;
  EXPECT_EQ(qv_client_live(), 0);
}

}  // namespace
}  // namespace qv::capi

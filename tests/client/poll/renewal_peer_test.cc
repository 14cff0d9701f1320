// Renewal while polling against the fake hollet (tests/peer/fake_hollet.mjs)
// and a nats-server in operator mode that trusts the users it mints. The
// handle's boot clock is moved by the test, so JWTs of minutes run out in no
// time: the check step, the last-quarter renewal, a fresher identity adopted
// from the file, the purge a refusal orders, and inline credentials. Then a
// server that refuses the client's credentials outright: the poll renews at
// once and names the refusal, while one the connection got over is forgotten.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "capi/client_clock.h"
#include "capi/client_fixture.h"
#include "capi/handle_table.h"
#include "capi/hollet_environment.h"
#include "capi/sync_box.h"
#include "client/poll/deployment_fixture.h"
#include "core/grammar.h"
#include "enroll/clock.h"
#include "enroll/creds.h"
#include "enroll/hollet_fixture.h"
#include "enroll/identity.h"
#include "enroll/invite.h"
#include "enroll/renew.h"
#include "jetstream/stderr_capture.h"
#include "nats/connection.h"
#include "qvcore.h"
#include "storage/storage.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace qv::capi {
namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new testing::HolletEnvironment);

qv::testing::FakeHollet* hollet() { return testing::HolletEnvironment::hollet(); }
qv::testing::NatsServer* server() { return testing::HolletEnvironment::server(); }

size_t renewals() {
  size_t n = 0;
  for (const auto& r : hollet()->requests()) n += r.url.find("/renew") != std::string::npos ? 1 : 0;
  return n;
}

std::string nextCode() {
  static int n = 0;
  return "inv-renewer" + std::to_string(++n);
}

class Renewal : public ::testing::Test {
 protected:
  void TearDown() override {
    if (h_ != 0) qv_client_close(h_);
  }

  std::string options(const std::string& extra = "") {
    char own[64];
    return R"({"natsUrl":")" + server()->url() + R"(","dbPath":")" + db_ + R"(","grammarHash":")" +
           std::string(core::grammarHashHex(own)) + "\"" + extra + "}";
  }
  // Enrols at the hollet with JWTs living `ttl` seconds and stores the identity.
  enroll::Identity enrol(int ttl, const std::string& renew_scenario = "") {
    auto made = enroll::enroll(hollet()->httpBase("ttl" + std::to_string(ttl)), nextCode(), std::nullopt);
    EXPECT_TRUE(made);
    enroll::Identity id = made ? std::move(*made) : enroll::Identity();
    id.hollet_url = hollet()->httpBase(renew_scenario.empty() ? "ttl" + std::to_string(ttl) : renew_scenario);
    id.clock_offset = 0;
    EXPECT_TRUE(enroll::save(idPath(), id));
    return id;
  }
  std::string idPath() const { return db_ + ".identity"; }
  std::string fileCreds() { return enroll::load(idPath()).value()->creds; }

  // Connects and puts the box on a boot clock the test moves.
  SyncBox& open(const std::string& opts) {
    h_ = qv_client_connect(opts.c_str());
    EXPECT_NE(h_, 0u) << testing::lastError();
    auto& box = dynamic_cast<SyncBox&>(*clients().get(h_));
    boot_ = box.anchor_steady_ms;
    box.boot_ms = [this] { return boot_; };
    return box;
  }
  void advance(int64_t seconds) { boot_ += seconds * 1000; }
  std::string poll() {
    char* r = qv_client_poll(h_, 0);
    std::string out = r != nullptr ? r : "<null>";
    qv_free(r);
    return out;
  }

  qv::testing::TempDir dir_{"qvrenew"};
  std::string db_ = dir_.file("replica.db");
  uint64_t h_ = 0;
  int64_t boot_ = 0;
};

TEST_F(Renewal, TheCheckStepIsAnEighthOfTheLifetimeWithinOneToSixtySeconds) {
  enrol(3600);
  SyncBox& box = open(options());
  const std::string real = box.c->opts.creds;
  struct Case {
    const char* name;
    std::string claims;
    int64_t step;
  };
  const int64_t now = enroll::localNow();
  const std::vector<Case> cases = {
      {"an hour", "\"iat\":" + std::to_string(now) + ",\"exp\":" + std::to_string(now + 3600), 60},
      {"240 s", "\"iat\":" + std::to_string(now) + ",\"exp\":" + std::to_string(now + 240), 30},
      {"4 s", "\"iat\":" + std::to_string(now) + ",\"exp\":" + std::to_string(now + 4), 1},
      {"no times", "\"name\":\"x\"", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Never due here: the test's clock stands at the JWT's start.
    box.c->opts.creds = testing::credsWithClaims(c.claims);
    box.next_renew_check = 0;
    poll();
    const int64_t next = box.next_renew_check;
    EXPECT_EQ(next, boot_ / 1000 + c.step);
    // Within the step nothing is checked again.
    advance(c.step - 1);
    poll();
    EXPECT_EQ(box.next_renew_check, next);
  }
  box.c->opts.creds = real;
}

TEST_F(Renewal, RenewsInTheLastQuarterAndReanchorsTheServerClock) {
  const enroll::Identity stored = enrol(240);
  SyncBox& box = open(options());
  const size_t before = renewals();
  advance(150);  // 90 s left of 240: not yet a quarter
  EXPECT_EQ(poll().find("error"), std::string::npos);
  EXPECT_EQ(renewals(), before);
  advance(40);  // 50 s left
  EXPECT_EQ(poll().find("error"), std::string::npos);
  // The hollet's clock is 190 s behind the test's: a stale answer and one
  // retry at its time.
  EXPECT_GT(renewals(), before);
  const std::string renewed = fileCreds();
  EXPECT_NE(renewed, stored.creds);
  EXPECT_EQ(box.c->opts.creds, renewed);
  auto times = enroll::jwtTimes(renewed);
  ASSERT_TRUE(times);
  EXPECT_EQ(box.anchor_server_ms, times->iat * 1000);
  EXPECT_EQ(serverNowMs(box), times->iat * 1000);
  advance(2);
  EXPECT_EQ(serverNowMs(box), times->iat * 1000 + 2000);
}

TEST_F(Renewal, AFailedRenewalKeepsTheCredentialsAndIsTriedAgainAMinuteLater) {
  const enroll::Identity stored = enrol(3600, "status500");
  SyncBox& box = open(options());
  jetstream::testing::StderrCapture err;
  const size_t before = renewals();
  advance(2701);  // 899 s left of the hour: due
  EXPECT_EQ(poll().find("error"), std::string::npos);
  EXPECT_EQ(renewals(), before + 1);
  EXPECT_TRUE(err.contains("warning(libqv): quorvane: renew: " + hollet()->httpBase("status500") + " answered 500"))
      << err.text();
  EXPECT_TRUE(err.contains("\xe2\x80\x94 retried in a minute\n")) << err.text();
  EXPECT_EQ(box.c->opts.creds, stored.creds);
  EXPECT_EQ(fileCreds(), stored.creds);
  advance(59);
  poll();
  EXPECT_EQ(renewals(), before + 1);
  advance(1);
  poll();
  EXPECT_EQ(renewals(), before + 2);

  // The hollet renews now, but the new identity cannot be saved: the
  // credentials in use stay the old ones, in the file and in the client.
  enroll::Identity answering = enroll::load(idPath()).value().value();
  answering.hollet_url = hollet()->httpBase();
  ASSERT_TRUE(enroll::save(idPath(), answering));
  const std::string blocked = idPath() + ".tmp";
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
  advance(60);
  poll();
  EXPECT_GT(renewals(), before + 2);
  EXPECT_EQ(box.c->opts.creds, stored.creds);
  EXPECT_EQ(fileCreds(), stored.creds);
  EXPECT_FALSE(err.contains("quorvane: renewed"));
  // Once the file can be written the next check saves and hands over.
  ASSERT_EQ(::rmdir(blocked.c_str()), 0);
  advance(60);
  poll();
  EXPECT_NE(fileCreds(), stored.creds);
  EXPECT_EQ(box.c->opts.creds, fileCreds());
}

TEST_F(Renewal, AFresherIdentityInTheFileIsAdoptedWithoutAskingTheHollet) {
  enrol(240);
  SyncBox& box = open(options());
  // Another holder of the file renewed it: a JWT good for an hour.
  enroll::Identity other = enroll::load(idPath()).value().value();
  other.hollet_url = hollet()->httpBase();
  auto fresh = enroll::renew(other, enroll::localNow(), std::nullopt);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(enroll::save(idPath(), *fresh));
  const int64_t anchor = box.anchor_server_ms;
  const size_t before = renewals();
  advance(200);
  EXPECT_EQ(poll().find("error"), std::string::npos);
  EXPECT_EQ(renewals(), before);
  EXPECT_EQ(box.c->opts.creds, fresh->creds);
  EXPECT_EQ(box.anchor_server_ms, anchor);
}

TEST_F(Renewal, ARefusalWithAPurgeDeletesTheClientInTheSamePoll) {
  enrol(240, "purge");
  for (const char* suffix : {"-wal", "-shm"}) qv::testing::writeFile(db_ + suffix, "x");
  open(options());
  const uint64_t h = h_;
  advance(200);
  EXPECT_EQ(poll(), R"({"error":"Revoked"})");
  h_ = 0;
  EXPECT_EQ(qv_client_live(), 0);
  for (const char* suffix : {"", "-wal", "-shm", ".identity"}) EXPECT_FALSE(testing::exists(db_ + suffix)) << suffix;
  char* again = qv_client_poll(h, 0);
  EXPECT_STREQ(again, R"({"error":"Revoked"})");
  qv_free(again);
}

TEST_F(Renewal, InlineCredentialsNeverRenew) {
  const enroll::Identity id = enrol(240);
  ASSERT_EQ(::unlink(idPath().c_str()), 0);
  SyncBox& box =
      open(options(",\"creds\":" + json::toString(json::Value(id.creds)) + ",\"principal\":\"" + id.principal + "\""));
  EXPECT_FALSE(box.id_path);
  const size_t before = renewals();
  advance(230);
  EXPECT_EQ(poll().find("error"), std::string::npos);
  EXPECT_EQ(renewals(), before);
  EXPECT_EQ(box.c->opts.creds, id.creds);
  EXPECT_FALSE(testing::exists(idPath()));
}

}  // namespace
}  // namespace qv::capi

namespace qv::capi {
namespace {

// A deployment on a server of its own in operator mode, the peer on
// credentials of its own, the client on a stored identity: the server then
// comes back refusing every credentials text.
class Refusal : public client::testing::Deployment {
 protected:
  bool linked() const override { return true; }
  // The JetStream domain the hollet hands out with every identity.
  static std::string trusting() { return testing::HolletEnvironment::trustConfig() + "jetstream { domain: hub }\n"; }
  qv::testing::NatsServerOptions serverOptions() const override {
    qv::testing::NatsServerOptions o;
    o.config = trusting();
    return o;
  }
  std::string peerUrl() const override { return server_->url() + ",domain=hub,creds=" + peer_creds_; }

  // Enrols for `file` with a JWT of an hour; the identity renews at the hollet.
  enroll::Identity enrolInto(const std::string& file) {
    auto made = enroll::enroll(hollet()->httpBase(), nextCode(), std::nullopt);
    EXPECT_TRUE(made);
    enroll::Identity id = made ? std::move(*made) : enroll::Identity();
    id.hollet_url = hollet()->httpBase();
    id.clock_offset = 0;
    EXPECT_TRUE(enroll::save(file, id));
    return id;
  }
  std::string clientOptions() {
    char own[64];
    return options("p", R"(["todos"])",
                   R"("identityPath":")" + id_path_ + R"(","grammarHash":")" + std::string(core::grammarHashHex(own)) + "\"");
  }

  std::string peer_creds_ = dir_.file("peer.creds");
  std::string id_path_ = dir_.file("client.identity");
};

// While the server refuses the credentials for good, a failed poll renews at
// once and names the refusal; a refusal the connection got over names
// nothing later.
TEST_F(Refusal, APollNamesTheServersRefusalAndRenewsOnlyWhileItLasts) {
  qv::testing::writeFile(peer_creds_, enrolInto(dir_.file("peer.identity")).creds);
  enrolInto(id_path_);
  deployment(R"({"todos":)" + client::testing::descriptor(false) + "}", "{}");
  const std::string opts = clientOptions();
  uint64_t h = connect(opts);
  sync(h);
  rows("cdc.todos.row", "todos", 1, 3);
  ASSERT_TRUE(caughtUp(h, "todos"));
  auto& box = dynamic_cast<SyncBox&>(*clients().get(h));
  auto status = [&] { return box.c->t->conn().getStatus(); };
  const std::string refusing = "authorization { user: someone\n password: \"not-a-jwt\" }\n";
  const size_t before = renewals();

  // Refused once, then trusted again before the next attempt: the poll that
  // then fails on the replica (locked by another connection) names that.
  {
    jetstream::testing::StderrCapture err;
    server_->stop();
    server_->setConfig(refusing);
    server_->restart();
    ASSERT_TRUE(client::testing::waitUntil(
        [&] { return err.contains("Server protocol error: error.AuthorizationViolation"); }));
    server_->kill();  // at once: the next attempt comes 2 s after the refusal
    server_->setConfig(trusting());
    server_->restart();
  }
  ASSERT_TRUE(client::testing::waitUntil([&] { return status() == nats::ConnectionStatus::connected; }));
  auto other = storage::Storage::open(box.c->opts.db_path.c_str());
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->execSimple("BEGIN EXCLUSIVE"));
  rows("cdc.todos.row", "todos", 4, 4);
  std::string reply;
  ASSERT_TRUE(client::testing::waitUntil([&] {
    reply = host().take(host().poll(h, 200));
    return reply.find("error") != std::string::npos;
  }));
  ASSERT_TRUE((*other)->execSimple("ROLLBACK"));
  EXPECT_EQ(reply, R"({"error":"StepFailed","detail":"database is locked"})");
  EXPECT_EQ(renewals(), before);

  // Refused twice, the connection gives up for good.
  const std::string old = box.c->opts.creds;
  server_->stop();
  server_->setConfig(refusing);
  server_->restart();
  ASSERT_TRUE(client::testing::waitUntil([&] { return status() == nats::ConnectionStatus::connection_failed; }));
  EXPECT_EQ(host().take(host().poll(h, 0)), R"({"error":"AuthorizationViolation"})");
  // Renewed at once, though not due: the file and the client hold the new JWT.
  EXPECT_EQ(renewals(), before + 1);
  const std::string renewed = enroll::load(id_path_).value().value().creds;
  EXPECT_NE(renewed, old);
  EXPECT_EQ(box.c->opts.creds, renewed);

  // The host starts over on the server that trusts it again: the identity
  // file's JWT is presented as it is.
  close(h);
  server_->stop();
  server_->setConfig(trusting());
  server_->restart();
  uint64_t again = connect(opts);
  sync(again);
  EXPECT_TRUE(caughtUp(again, "todos"));
  EXPECT_EQ(renewals(), before + 1);
}

}  // namespace
}  // namespace qv::capi

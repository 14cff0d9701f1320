// Authentication against real servers: user and password (options and URL),
// token, nkey, operator mode with a credentials file, an expired user JWT, a
// wrong password with the give-up rule, no secret in any log line and none
// left in freed memory.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "nats/connect_json.h"
#include "nats/connection.h"
#include "nats/connection_fixture.h"
#include "nats/connection_internal.h"
#include "nats/nkeys.h"
#include "nats/subscription.h"
#include "support/freed_memory.h"

namespace qv::nats {
namespace {

using namespace std::chrono_literals;
using qv::testing::NatsServer;
using qv::testing::NatsServerOptions;
using testing::fastOptions;
using testing::LogCapture;
using testing::waitUntil;

NatsServerOptions withConfig(std::string config) {
  NatsServerOptions o;
  o.jetstream = false;
  o.config = std::move(config);
  return o;
}

std::string urlWithUserInfo(const NatsServer& s, const std::string& info) {
  return "nats://" + info + "@127.0.0.1:" + std::to_string(s.port());
}

// Publishes to itself and reads it back.
void expectRoundTrip(Connection& c) {
  auto sub = c.subscribeSync("auth.echo");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(c.publish("auth.echo", "hello"));
  auto m = (*sub)->nextMsgTimeout(platform::Timeout::after(5s));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->data(), "hello");
  (*sub)->deinit();
}

TEST(Auth, UserPasswordAndToken) {
  LogCapture logs;
  auto server = NatsServer::start(withConfig("authorization { user: alice-user\n password: \"s3cret-pw\" }\n"));
  {
    ConnectionOptions o = fastOptions();
    o.user = "alice-user";
    o.password = "s3cret-pw";
    Connection c(o);
    ASSERT_TRUE(c.connect(server->url()));
    expectRoundTrip(c);
  }
  {
    Connection c(fastOptions());
    ASSERT_TRUE(c.connect(urlWithUserInfo(*server, "alice-user:s3cret-pw")));
  }
  {
    ConnectionOptions o = fastOptions();
    std::atomic<int> callbacks{0};
    o.callbacks.closed_cb = [&](Connection&) { ++callbacks; };
    o.callbacks.disconnected_cb = [&](Connection&) { ++callbacks; };
    o.user = "alice-user";
    o.password = "wrong-pw-1";
    Connection c(o);
    EXPECT_EQ(c.connect(server->url()).error(), Error::AuthorizationViolation);
    EXPECT_EQ(c.getStatus(), ConnectionStatus::closed);
    EXPECT_EQ(callbacks.load(), 0);
  }
  auto tokens = NatsServer::start(withConfig("authorization { token: \"t0ken-abc\" }\n"));
  {
    ConnectionOptions o = fastOptions();
    o.token = "t0ken-abc";
    Connection c(o);
    ASSERT_TRUE(c.connect(tokens->url()));
    expectRoundTrip(c);
  }
  {
    // A URL user without password is the token.
    Connection c(fastOptions());
    ASSERT_TRUE(c.connect(urlWithUserInfo(*tokens, "t0ken-abc")));
  }
  logs.expectNoSecrets({"s3cret-pw", "wrong-pw-1", "t0ken-abc", "alice-user"});
}

TEST(Auth, NkeySignsTheNonce) {
  auto pair = nkeys::SeedKeyPair::generate(nkeys::KeyType::User);
  ASSERT_TRUE(pair);
  char seed[nkeys::kSeedTextSize];
  pair->seedText(seed);
  std::string seed_text(seed, sizeof seed);
  LogCapture logs;
  auto server = NatsServer::start(withConfig("authorization { users: [ { nkey: " + pair->publicKeyText() + " } ] }\n"));
  ConnectionOptions o = fastOptions();
  o.nkey_seed = seed_text;
  Connection c(o);
  ASSERT_TRUE(c.connect(server->url()));
  EXPECT_TRUE(c.serverInfoForTest().nonce.has_value());
  expectRoundTrip(c);
  logs.expectNoSecrets({seed_text});

  // A different key is refused.
  auto other = nkeys::SeedKeyPair::generate(nkeys::KeyType::User);
  other->seedText(seed);
  ConnectionOptions wrong = fastOptions();
  wrong.nkey_seed = std::string(seed, sizeof seed);
  Connection refused(wrong);
  EXPECT_EQ(refused.connect(server->url()).error(), Error::AuthorizationViolation);
}

TEST(Auth, OperatorModeWithCredentialsFile) {
  qv::testing::TempDir dir("qvcreds");
  {
    testing::PeerProcess mint({"mint", dir.path()});
    ASSERT_TRUE(mint.finished()) << mint.errors();
  }
  std::string creds = qv::testing::readFile(dir.file("user.creds"));
  std::string expired = qv::testing::readFile(dir.file("expired.creds"));
  ASSERT_FALSE(creds.empty());
  LogCapture logs;
  auto server = NatsServer::start(withConfig(qv::testing::readFile(dir.file("operator.conf"))));
  {
    ConnectionOptions o = fastOptions();
    o.user_creds = dir.file("user.creds");
    Connection c(o);
    auto r = c.connect(server->url());
    ASSERT_TRUE(r) << errorName(r.error()) << "\n" << logs.dump();
    expectRoundTrip(c);
  }
  {
    // The same credentials given as text.
    ConnectionOptions o = fastOptions();
    o.user_creds_content = creds;
    Connection c(o);
    ASSERT_TRUE(c.connect(server->url()));
  }
  {
    ConnectionOptions o = fastOptions();
    o.user_creds = dir.file("expired.creds");
    Connection c(o);
    auto r = c.connect(server->url());
    ASSERT_FALSE(r);
    EXPECT_TRUE(isAuthError(r.error())) << errorName(r.error());
  }
  {
    // Renewed credentials take effect at the next CONNECT: here the new text
    // has expired, so the reconnection is refused twice and given up.
    ConnectionOptions o = fastOptions();
    o.user_creds_content = creds;
    Connection c(o);
    ASSERT_TRUE(c.connect(server->url()));
    ASSERT_TRUE(c.setCredsContent(expired));
    server->kill();
    server->restart();
    ASSERT_TRUE(waitUntil([&] { return c.getStatus() == ConnectionStatus::connection_failed; }, 20s));
    ASSERT_TRUE(c.finalAuthError());
    EXPECT_TRUE(isAuthError(*c.finalAuthError()));
    EXPECT_TRUE(logs.contains("Same authentication error twice from nats://127.0.0.1:"));
  }
  {
    ConnectionOptions o = fastOptions();
    o.user_creds = dir.file("missing.creds");
    Connection c(o);
    EXPECT_EQ(c.connect(server->url()).error(), Error::FileNotFound);
  }
  // Neither the JWTs nor the seeds show up in any line, at any level.
  auto secretLines = [](const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl - start);
      if (line.size() > 40 && line.find("---") == std::string::npos && line.find("*") == std::string::npos)
        out.push_back(line.substr(0, 40));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  };
  auto secrets = secretLines(creds);
  auto more = secretLines(expired);
  secrets.insert(secrets.end(), more.begin(), more.end());
  ASSERT_GE(secrets.size(), 4u);
  logs.expectNoSecrets(secrets);
}

// After a live connection, the server refuses the password twice in a row:
// the connection gives up for good with a log line free of credentials.
TEST(Auth, WrongPasswordTwiceGivesUp) {
  LogCapture logs;
  auto first = NatsServer::start(withConfig("authorization { user: bob-user\n password: \"old-pass-1\" }\n"));
  int port = first->port();
  ConnectionOptions o = fastOptions();
  std::atomic<int> closed{0};
  o.callbacks.closed_cb = [&](Connection&) { ++closed; };
  Connection c(o);
  ASSERT_TRUE(c.connect(urlWithUserInfo(*first, "bob-user:old-pass-1")));
  first->stop();
  NatsServerOptions second_options = withConfig("authorization { user: bob-user\n password: \"new-pass-2\" }\n");
  second_options.port = port;
  auto second = NatsServer::start(second_options);
  ASSERT_TRUE(waitUntil([&] { return c.getStatus() == ConnectionStatus::connection_failed; }, 20s));
  EXPECT_EQ(c.finalAuthError(), Error::AuthorizationViolation);
  // The closed callback runs on the manager task just after the status changes.
  EXPECT_TRUE(waitUntil([&] { return closed.load() == 1; }, 5s));
  std::string url = "nats://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(
      logs.count("error: Same authentication error twice from " + url + ", giving up: error.AuthorizationViolation"),
      1u);
  // Exactly two refused handshakes: no further attempt after giving up.
  EXPECT_EQ(logs.count("Server protocol error: error.AuthorizationViolation"), 2u);
  logs.expectNoSecrets({"old-pass-1", "new-pass-2", "bob-user"});
}

// Every copy of a password, token, seed or JWT is wiped before it is freed:
// the connection's options, the CONNECT line while it is built, and the write
// buffer that carried it.
TEST(Auth, NoSecretLeftInFreedMemory) {
  qv::testing::TempDir dir("qvcreds");
  {
    testing::PeerProcess mint({"mint", dir.path()});
    ASSERT_TRUE(mint.finished()) << mint.errors();
  }
  const std::string creds = qv::testing::readFile(dir.file("user.creds"));
  const std::string jwt(findBlockValue(creds, kUserJwtMarker).value_or(""));
  const std::string seed(findBlockValue(creds, kUserSeedMarker).value_or(""));
  ASSERT_GT(jwt.size(), 100u);
  ASSERT_EQ(seed.size(), 58u);
  const std::string password = "pw-0123456789-abcdefghij";
  const std::string token = "tok-0123456789-abcdefghij";
  struct Case {
    const char* name;
    std::string server_config;
    std::function<void(ConnectionOptions&)> credentials;
    std::vector<std::string_view> secrets;
  };
  std::vector<Case> cases = {
      {"user and password",
       "authorization { user: carol\n password: \"" + password + "\" }\n",
       [&](ConnectionOptions& o) {
         o.user = "carol";
         o.password = password;
       },
       {password}},
      {"token",
       "authorization { token: \"" + token + "\" }\n",
       [&](ConnectionOptions& o) { o.token = token; },
       {token}},
      {"credentials text",
       qv::testing::readFile(dir.file("operator.conf")),
       [&](ConnectionOptions& o) { o.user_creds_content = creds; },
       {jwt, seed}},
  };
  LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = NatsServer::start(withConfig(c.server_config));
    ConnectionOptions o = fastOptions();
    c.credentials(o);
    {
      qv::testing::FreedMemoryWatch watch(c.secrets);
      {
        Connection connection(std::move(o));
        ASSERT_TRUE(connection.connect(server->url()));
        expectRoundTrip(connection);
      }
      for (size_t i = 0; i < c.secrets.size(); ++i) EXPECT_EQ(watch.hits(i), 0u) << "secret " << i;
    }
  }
}

}  // namespace
}  // namespace qv::nats

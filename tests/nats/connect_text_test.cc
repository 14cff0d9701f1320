// URLs, the server pool, INFO parsing, credentials text and the exact CONNECT
// bytes for each form of authentication.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "nats/connect_json.h"
#include "nats/nkeys.h"
#include "nats/server_pool.h"
#include "nats/url.h"
#include "platform/base64.h"

namespace qv::nats {
namespace {

TEST(Url, ComponentsAndCanonicalText) {
  struct Case {
    const char* text;
    const char* full;
    const char* key;
  } cases[] = {
      {"  demo:4222 ", "nats://demo:4222", "demo:4222"},
      {"nats://demo", "nats://demo:4222", "demo:4222"},
      {"localhost:5222", "nats://localhost:5222", "localhost:5222"},
      {"tls://10.0.0.1", "tls://10.0.0.1:4222", "10.0.0.1:4222"},
      {"nats://h:abc", "nats://h:4222", "h:4222"},
      {"nats://h:", "nats://h:4222", "h:4222"},
      {"nats://h:70000", "nats://h:4222", "h:4222"},
      {"nats://u:p@h:1/x/y", "nats://u:p@h:1/x/y", "h:1"},
      {"nats://a@b:c@d@h:2", "nats://a@b:c@d@h:2", "h:2"},
      {"nats://:secret@h", "nats://:secret@h:4222", "h:4222"},
      {"nats://[::1]:4333", "nats://[::1]:4333", "[::1]:4333"},
      {"nats://[::1]", "nats://[::1]:4222", "[::1]:4222"},
      {"nats://h/", "nats://h:4222/", "h:4222"},
      {"nats://", "nats://localhost:4222", "localhost:4222"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->fullUrl(), c.full) << c.text;
    EXPECT_EQ(url->key(), c.key) << c.text;
  }
  // The last @ ends the credentials, so both halves may hold one themselves: a@b:c@d@h:2 splits
  // into user a@b, password c@d, host h and port 2.
  auto u = Url::parse("nats://a@b:c@d@h:2");
  EXPECT_EQ(*u->username(), "a@b");
  EXPECT_EQ(*u->password(), "c@d");
  // Nothing before the colon means an absent user, not an empty one, while the password is still
  // kept.
  auto p = Url::parse("nats://:secret@h");
  EXPECT_FALSE(p->username());
  EXPECT_EQ(*p->password(), "secret");
  EXPECT_EQ(p->host(), "h");
  EXPECT_EQ(Url::parse("nats://u:p@h:1/x")->redacted(), "nats://h:1/x");
  for (const char* bad : {"", "NATS://h", "http://h", "ws://h:1"}) {
    EXPECT_EQ(Url::parse(bad).error(), Error::InvalidUrl) << bad;
  }
  // This one works on plain text and adds nothing: "h:1" comes back without a scheme, where a
  // parsed URL would have gained one.
  EXPECT_EQ(redactUrlText("nats://u:p@h:1"), "nats://h:1");
  EXPECT_EQ(redactUrlText("h:1"), "h:1");
}

TEST(ServerPool, KeysDefaultsAndRotation) {
  ServerPool pool;
  // The result holds a bool: true for a server that was added, false for a key already in the
  // pool. Only text that does not parse is an error.
  EXPECT_TRUE(*pool.addServer("nats://alice:pw@a:1", false));
  EXPECT_FALSE(*pool.addServer("tls://a:1", false));  // same key: first one stays
  EXPECT_TRUE(*pool.addServer("nats://bob:x@b:2", false));
  EXPECT_TRUE(*pool.addServer("nats://carol:y@c:3", true));
  EXPECT_EQ(pool.addServer("http://d", false).error(), Error::InvalidUrl);
  EXPECT_EQ(pool.getSize(), 3u);
  EXPECT_EQ(pool.servers()[0]->parsed_url.scheme(), "nats");
  EXPECT_FALSE(pool.anyExplicitTls());
  // All three servers carry credentials; the defaults are those of the first one added.
  EXPECT_EQ(*pool.defaultUser(), "alice");
  EXPECT_EQ(*pool.defaultPassword(), "pw");

  Server* current = nullptr;
  std::string order;
  for (int i = 0; i < 6; ++i) {
    auto s = pool.getNextServer(100, current);
    ASSERT_TRUE(s);
    order += (*s)->parsed_url.host();
  }
  EXPECT_EQ(order, "abcabc");
  // Each server handed out counts as an attempt, so six calls over three servers make two apiece.
  EXPECT_EQ(pool.servers()[0]->reconnects, 2u);
  // A server whose attempts reached the limit is dropped when passed over.
  ServerPool small;
  ASSERT_TRUE(small.addServer("x:1", false));
  Server* cur = nullptr;
  ASSERT_TRUE(small.getNextServer(1, cur));
  // With a limit of 1, the first call hands out x and raises its count to 1. The second call finds
  // the count at the limit, removes x and has nothing left to return.
  EXPECT_EQ(small.getNextServer(1, cur).error(), Error::NoServerAvailable);
  EXPECT_EQ(small.getSize(), 0u);
}

TEST(ServerInfo, ParseDefaultsVersionsAndRepeatedKeys) {
  auto empty = parseServerInfo("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->max_payload, 1048576);
  EXPECT_EQ(empty->port, 4222);
  EXPECT_EQ(empty->proto, 1);
  EXPECT_FALSE(empty->headers);
  // The nested cluster value has to be skipped as a whole to reach the keys after it. The version
  // numbers come from the "version" text, so the parsed_version object in the JSON, with its major
  // of 9, has no effect.
  auto full = parseServerInfo(
      R"({"server_id":"S","version":"2.11.0-RC.1","go":"go1","jetstream":true,"cluster":{"a":[1,{"b":2}]},)"
      R"("max_payload":64,"headers":true,"nonce":"abc","connect_urls":["1.2.3.4:1","1.2.3.4:1"],"parsed_version":{"major":9}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->parsed_version.major, 2u);
  EXPECT_EQ(full->parsed_version.minor, 11u);
  EXPECT_EQ(full->parsed_version.update, 0u);
  // A repeated address is kept in the list.
  EXPECT_EQ(full->connect_urls->size(), 2u);
  // A repeated key fails the parse only for the fields of INFO itself: the same "port" twice
  // inside the unknown object x is accepted below, as is null for connect_urls.
  EXPECT_FALSE(parseServerInfo(R"({"port":1,"port":2})"));
  EXPECT_FALSE(parseServerInfo(R"({"port":"x"})"));
  EXPECT_FALSE(parseServerInfo("{"));
  EXPECT_TRUE(parseServerInfo(R"({"connect_urls":null,"x":{"port":1,"port":1}})"));
  // A third part with a suffix is not a plain number and reads as 0, not 7. The "2.11.0-RC.1"
  // above could not show this, as its update is 0 either way.
  EXPECT_EQ(ServerVersion::parse(std::string("2.10.7-beta")).update, 0u);
  EXPECT_EQ(ServerVersion::parse(std::string("2")).major, 2u);
}

TEST(Creds, BlocksAndMissingValues) {
  // Blank lines, indentation, trailing spaces and CRLF around a value must not end up in it.
  std::string text = std::string(kUserJwtMarker) + "\n\n   eyJJWT  \n------END NATS USER JWT------\n\n" +
                     std::string(kUserSeedMarker) + "\r\n  SUSEED \r\n------END USER NKEY SEED------\n";
  auto creds = parseCreds(text);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->jwt, "eyJJWT");
  EXPECT_EQ(creds->seed, "SUSEED");
  // The END line must not be taken for the value when only blank lines come before it.
  std::string no_jwt = std::string(kUserJwtMarker) + "\n \n------END NATS USER JWT------\n";
  EXPECT_EQ(parseCreds(no_jwt).error(), Error::MissingUserJwt);
  // The JWT is found even with no END line after it, so the error names the seed.
  std::string no_seed = std::string(kUserJwtMarker) + "\nJ\n";
  EXPECT_EQ(parseCreds(no_seed).error(), Error::MissingNKeySeed);
  // The texts above are built from these same constants and would not notice a changed marker; the
  // lengths are a separate check.
  EXPECT_EQ(kUserJwtMarker.size(), 29u);
  EXPECT_EQ(kUserSeedMarker.size(), 30u);
}

// The CONNECT bytes for a table of option sets.
TEST(Connect, ExactBytes) {
  // The key pair is new on each run, so the expected public key and signature are computed here
  // and not written as literals.
  auto user_pair = nkeys::SeedKeyPair::generate(nkeys::KeyType::User);
  ASSERT_TRUE(user_pair);
  char seed_text[nkeys::kSeedTextSize];
  user_pair->seedText(seed_text);
  // The string takes the size of the buffer, so no terminating zero is needed.
  std::string seed(seed_text, sizeof seed_text);
  std::string pub = user_pair->publicKeyText();
  auto sig = user_pair->sign("NONCE");
  std::string sig_text =
      platform::base64UrlEncode(std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()));
  // A signature of 64 bytes is 512 bits, which takes 86 characters at 6 bits each; padding would
  // make it 88.
  ASSERT_EQ(sig_text.size(), 86u);

  // The expected line is head, then no_responders, then the fixed part, then the authentication
  // fields. The comparison is byte for byte, so the order of fields counts too.
  const std::string head = R"(CONNECT {"verbose":false,"pedantic":false,"headers":true,)";
  const std::string fixed = R"("name":"nats.tarn","lang":"tarn","version":"0.0.0","protocol":1)";
  ServerInfo plain;
  ServerInfo with_headers;
  with_headers.headers = true;
  ServerInfo with_nonce = with_headers;
  with_nonce.nonce = "NONCE";

  // The server info is held by pointer and the credentials as views, so what they refer to must
  // outlive the loop that runs the cases.
  struct Case {
    const char* what = "";
    ConnectionOptions options;
    const ServerInfo* info = nullptr;
    std::optional<std::string_view> url_user, url_pass, def_user, def_pass;
    std::string expected;
  };
  std::deque<Case> cases;
  // The four optional arguments are URL user, URL password, pool default user and pool default
  // password. A case that needs only the defaults passes {} for the first two.
  auto add = [&](const char* what, auto setup, const ServerInfo& info, std::string tail,
                 std::optional<std::string_view> uu = {}, std::optional<std::string_view> up = {},
                 std::optional<std::string_view> du = {}, std::optional<std::string_view> dp = {}) {
    Case& c = cases.emplace_back();
    c.what = what;
    c.info = &info;
    c.url_user = uu;
    c.url_pass = up;
    c.def_user = du;
    c.def_pass = dp;
    setup(c.options);
    c.expected = tail;
  };
  auto none = [](ConnectionOptions&) {};
  const std::string nr_false = R"("no_responders":false,)";
  const std::string nr_true = R"("no_responders":true,)";
  // no_responders follows the server's headers flag, while the client's own "headers" stays true
  // in both cases.
  add("no auth, server without headers", none, plain, head + nr_false + fixed + "}\r\nPING\r\n");
  add("no auth", none, with_headers, head + nr_true + fixed + "}\r\nPING\r\n");
  add(
      "name and verbose",
      [](ConnectionOptions& o) {
        o.name = "a\"b";
        o.verbose = true;
      },
      with_headers,
      R"(CONNECT {"verbose":true,"pedantic":false,"headers":true,"no_responders":true,"name":"a\"b","lang":"tarn","version":"0.0.0","protocol":1})"
      "\r\nPING\r\n");
  add(
      "user and password",
      [](ConnectionOptions& o) {
        o.user = "u";
        o.password = "p";
      },
      with_headers, head + nr_true + fixed + R"(,"user":"u","pass":"p"})" + "\r\nPING\r\n");
  add(
      "token", [](ConnectionOptions& o) { o.token = "t0k"; }, with_headers,
      head + nr_true + fixed + R"(,"auth_token":"t0k"})" + "\r\nPING\r\n");
  add(
      "token handler wins over token",
      [](ConnectionOptions& o) {
        o.token = "t0k";
        o.token_handler = [] { return std::string("dyn"); };
      },
      with_headers, head + nr_true + fixed + R"(,"auth_token":"dyn"})" + "\r\nPING\r\n");
  add(
      "url user and password beat options", [](ConnectionOptions& o) { o.token = "t0k"; }, with_headers,
      head + nr_true + fixed + R"(,"user":"uu","pass":"pp"})" + "\r\nPING\r\n", "uu", "pp");
  add("url user alone is a token", none, with_headers,
      head + nr_true + fixed + R"(,"auth_token":"uu"})" + "\r\nPING\r\n", "uu");
  add("pool default user and password", none, with_headers,
      head + nr_true + fixed + R"(,"user":"du","pass":"dp"})" + "\r\nPING\r\n", {}, {}, "du", "dp");
  add("pool default user alone is a token", none, with_headers,
      head + nr_true + fixed + R"(,"auth_token":"du"})" + "\r\nPING\r\n", {}, {}, "du");
  add(
      "nkey seed signs the nonce", [&](ConnectionOptions& o) { o.nkey_seed = seed; }, with_nonce,
      head + nr_true + fixed + R"(,"nkey":")" + pub + R"(","sig":")" + sig_text + "\"}\r\nPING\r\n");
  // With no nonce there is nothing to sign, and the key is left out as well, without an error.
  add(
      "nkey seed without nonce sends nothing", [&](ConnectionOptions& o) { o.nkey_seed = seed; }, with_headers,
      head + nr_true + fixed + "}\r\nPING\r\n");
  add(
      "jwt with seed: sig and jwt, no nkey",
      [&](ConnectionOptions& o) {
        o.user_jwt = "JWT";
        o.nkey_seed = seed;
      },
      with_nonce, head + nr_true + fixed + R"(,"sig":")" + sig_text + R"(","jwt":"JWT"})" + "\r\nPING\r\n");
  add(
      "credentials text",
      [&](ConnectionOptions& o) {
        o.user_creds_content = std::string(kUserJwtMarker) + "\nCJWT\n------END------\n" +
                               std::string(kUserSeedMarker) + "\n" + seed + "\n";
      },
      with_nonce, head + nr_true + fixed + R"(,"sig":")" + sig_text + R"(","jwt":"CJWT"})" + "\r\nPING\r\n");
  // The seed is the last text here, with neither a newline nor an END line after it, and the parse
  // must still succeed.
  add(
      "credentials text without nonce: jwt only",
      [&](ConnectionOptions& o) {
        o.user_creds_content = std::string(kUserJwtMarker) + "\nCJWT\n" + std::string(kUserSeedMarker) + "\n" + seed;
      },
      with_headers, head + nr_true + fixed + R"(,"jwt":"CJWT"})" + "\r\nPING\r\n");
  add(
      "signing callback with nkey",
      [&](ConnectionOptions& o) {
        o.nkey = "UPUB";
        // The callback runs inside buildConnect, in the loop below, and reads sig by reference.
        o.nkey_sign_cb = [&](std::string_view) -> Result<NkeySignature> { return *sig; };
      },
      with_nonce, head + nr_true + fixed + R"(,"nkey":"UPUB","sig":")" + sig_text + "\"}\r\nPING\r\n");

  for (auto& c : cases) {
    ConnectContext ctx{c.options, *c.info, c.url_user, c.url_pass, c.def_user, c.def_pass};
    auto line = buildConnect(ctx);
    ASSERT_TRUE(line) << c.what << ": " << errorName(line.error());
    EXPECT_EQ(*line, c.expected) << c.what;
  }

  // Failures.
  ConnectionOptions jwt_only;
  jwt_only.user_jwt = "JWT";
  // A nonce asks for a signature, and a JWT alone brings nothing to sign with.
  EXPECT_EQ(buildConnect({jwt_only, with_nonce, {}, {}, {}, {}}).error(), Error::MissingNKeySeed);
  ConnectionOptions cb_only;
  cb_only.nkey_sign_cb = [&](std::string_view) -> Result<NkeySignature> { return *sig; };
  // The callback could sign, but without a public key there is no nkey to send beside the
  // signature.
  EXPECT_EQ(buildConnect({cb_only, with_nonce, {}, {}, {}, {}}).error(), Error::MissingNKey);
  ConnectionOptions bad_seed;
  bad_seed.nkey_seed = "SUXX";
  EXPECT_FALSE(buildConnect({bad_seed, with_nonce, {}, {}, {}, {}}));
  ConnectionOptions missing_file;
  // user_creds is a path to read, unlike user_creds_content, which holds the text itself.
  missing_file.user_creds = "/nonexistent/creds";
  EXPECT_EQ(buildConnect({missing_file, with_nonce, {}, {}, {}, {}}).error(), Error::FileNotFound);
}

}  // namespace
}  // namespace qv::nats

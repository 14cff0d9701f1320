// The transport's TLS choice, its connection settings and the chunk
// consumer names.
#include "jetstream/transport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "jetstream/chunk_pull.h"
#include "nats/connection_internal.h"

namespace qv::jetstream {
namespace {

TEST(TransportTls, DecisionTable) {
  const std::optional<std::string> ca = std::string("/etc/ca.pem");
  struct Case {
    const char* url;
    bool with_ca;
    bool tls;
  } cases[] = {
      {"TLS://host:4222", true, true},
      {"tls://host:4222", true, true},
      {"tls://host:4222", false, false},
      {"nats://host:4222", true, false},
      {"tls:/", true, false},
      {"", true, false},
      {"tls://a:4222,nats://b:4222", true, true},
      // Any listed URL counts, not only the first.
      {"nats://a:4222,tls://b:4222", true, true},
      {"nats://a:4222, TLS://b:4222", true, true},
      {"nats://a:4222,nats://b:4222", true, false},
  };
  for (const Case& c : cases) {
    auto tls = decideTls(c.url, c.with_ca ? ca : std::nullopt);
    // Must stop the test on a mismatch.
    ASSERT_EQ(tls.has_value(), c.tls) << c.url;
    if (tls) {
      EXPECT_EQ(tls->ca_file, ca);
      // The CA file is the only thing carried over: no client certificate or server name is set,
      // and certificate verification stays on.
      EXPECT_FALSE(tls->cert_file);
      EXPECT_FALSE(tls->key_file);
      EXPECT_FALSE(tls->server_name);
      EXPECT_FALSE(tls->insecure_skip_verify);
      EXPECT_FALSE(tls->handshake_first);
      EXPECT_EQ(tls->cipher_suites, nats::CipherSuites::Default);
    }
  }
}

TEST(TransportSettings, FixedConnectionOptions) {
  ConnectOptions in;
  in.url = "nats://h:1";
  in.creds_path = "/c.creds";
  // Set together with the path, so the checks below can tell that each one reaches its own option.
  in.creds = "text";
  in.inbox_prefix = "_INBOX_me";
  nats::ConnectionOptions o = transportConnectionOptions(in);
  EXPECT_EQ(o.reconnect.reconnect_wait, std::chrono::seconds(2));
  EXPECT_EQ(o.reconnect.reconnect_jitter, std::chrono::milliseconds(100));
  EXPECT_EQ(o.reconnect.reconnect_jitter_tls, std::chrono::seconds(1));
  EXPECT_FALSE(o.send_asap);
  // The TLS jitter applies to a connection over TLS: waits spread over a second.
  std::chrono::nanoseconds widest{0};
  for (int i = 0; i < 200; ++i) {
    auto plain = nats::computeReconnectDelay(o.reconnect, 1, false);
    auto tls = nats::computeReconnectDelay(o.reconnect, 1, true);
    EXPECT_TRUE(plain >= std::chrono::seconds(2) && plain < std::chrono::milliseconds(2100));
    EXPECT_TRUE(tls >= std::chrono::seconds(2) && tls < std::chrono::seconds(3));
    // Keeps the longest TLS wait of 200 draws. Plain waits stay under 2.1 s, so one above that
    // shows that the TLS jitter of a second is in use and not the plain 100 ms.
    widest = std::max(widest, tls);
  }
  EXPECT_GT(widest, std::chrono::milliseconds(2100));
  EXPECT_EQ(o.reconnect.reconnect_buf_size, 8388608u);
  // The largest 32-bit unsigned value, in practice no limit on the attempts.
  EXPECT_EQ(o.reconnect.max_reconnect, 4294967295u);
  EXPECT_TRUE(o.reconnect.allow_reconnect);
  EXPECT_FALSE(o.reconnect.custom_reconnect_delay_cb);
  EXPECT_EQ(o.ping_interval, std::chrono::seconds(120));
  EXPECT_EQ(o.max_pings_out, 2u);
  EXPECT_EQ(o.max_scratch_size, 10485760u);
  EXPECT_EQ(o.write_buffer_limit, 8388608u);
  EXPECT_FALSE(o.name);
  EXPECT_EQ(o.user_creds, in.creds_path);
  EXPECT_EQ(o.user_creds_content, in.creds);
  EXPECT_EQ(o.inbox_prefix, "_INBOX_me");
  EXPECT_FALSE(o.tls);
  EXPECT_FALSE(o.user_jwt);
  EXPECT_FALSE(o.nkey_seed);
  EXPECT_FALSE(o.token);
  // Lets the server answer at once when nobody listens on a subject; otherwise such a request
  // would wait for its whole timeout.
  EXPECT_TRUE(o.no_responders);
  EXPECT_FALSE(o.verbose);
  EXPECT_FALSE(o.trace);
}

TEST(ChunkConsumerNames, PrefixCounterAndRandomPart) {
  // The "x" keeps the process id and the counter apart: without it, process 12 with counter 3 and
  // process 1 with counter 23 would both read 123.
  std::string prefix = "qvh" + std::to_string(getpid()) + "x";
  std::set<std::string> names;
  std::optional<uint64_t> last;
  for (int i = 0; i < 50; ++i) {
    std::string name = chunkConsumerName();
    ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
    size_t dash = name.find('-');
    ASSERT_NE(dash, std::string::npos);
    EXPECT_EQ(name.size() - dash - 1, 16u);
    uint64_t n = std::stoull(name.substr(prefix.size(), dash - prefix.size()));
    // The first number isn't fixed, since names may already have been drawn in this process; only
    // the step of one is checked. It holds as long as nothing else draws a name during the loop.
    if (last) {
      EXPECT_EQ(n, *last + 1);
    }
    last = n;
    // Stores only the part from the dash on. Whole names already differ by their counter and would
    // say nothing about the random part.
    names.insert(name.substr(dash));
  }
  // The random parts differ, so two processes with one process id do too.
  EXPECT_EQ(names.size(), 50u);
}

}  // namespace
}  // namespace qv::jetstream

// Volume over TLS: many threads publish through one TLS connection and a
// subscriber of the official JavaScript client, also over TLS, checks every
// byte and the order of each thread's messages.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "connection_fixture.h"
#include "nats/connection.h"
#include "tls_fixture.h"

namespace qv::nats {
namespace {

using namespace std::chrono_literals;
using qv::testing::NatsServer;
using testing::fastOptions;
using testing::LogCapture;
using testing::TlsFiles;
using testing::waitUntil;

// 64 MiB in total: enough to cross many records, chunks and buffer refills
// while it runs in a few seconds.
constexpr uint32_t kThreads = 8;
constexpr uint32_t kPerThread = 1024;
constexpr size_t kSize = 8192;

std::string payload(uint32_t thread, uint32_t seq) {
  std::string p(kSize, '\0');
  std::memcpy(p.data(), &thread, 4);  // little-endian hosts only, as the peer reads it
  std::memcpy(p.data() + 4, &seq, 4);
  uint32_t base = (thread * 31 + seq * 7) & 0xff;
  for (size_t k = 8; k < kSize; ++k) p[k] = static_cast<char>((base + k) & 0xff);
  return p;
}

TEST(TlsPeer, ManyThreadsReachTheJavaScriptSubscriberInOrder) {
  LogCapture quiet_logs;
  auto server = NatsServer::start(testing::tlsServerOptions());
  const auto& f = TlsFiles::get();
  qv::testing::TempDir dir("qvtlspeer");
  std::string peer_dir =
      std::filesystem::absolute(std::getenv("QV_PEER_DIR") ? std::getenv("QV_PEER_DIR") : "tests/peer");
  qv::testing::SpawnOptions spawn;
  spawn.stdout_path = dir.file("out");
  spawn.stderr_path = dir.file("err");
  spawn.cwd = peer_dir;
  auto peer = qv::testing::ChildProcess::spawn(
      {"node", peer_dir + "/tls_peer.mjs", "count", "tls://localhost:" + std::to_string(server->port()), f.ca(),
       "tls.volume", std::to_string(kThreads), std::to_string(kPerThread), std::to_string(kSize)},
      spawn);
  auto output = [&] { return qv::testing::readFile(dir.file("out")); };
  ASSERT_TRUE(waitUntil([&] { return output().find("READY\n") != std::string::npos; }, 20s))
      << qv::testing::readFile(dir.file("err"));

  ConnectionOptions o = fastOptions();
  o.tls = TlsOptions{};
  o.tls->ca_file = f.ca();
  Connection conn(o);
  ASSERT_TRUE(conn.connect(server->url()));
  std::vector<std::thread> publishers;
  std::atomic<int> failures{0};
  for (uint32_t t = 0; t < kThreads; ++t) {
    publishers.emplace_back([&, t] {
      for (uint32_t s = 0; s < kPerThread; ++s)
        if (!conn.publish("tls.volume", payload(t, s))) ++failures;
    });
  }
  for (auto& p : publishers) p.join();
  EXPECT_EQ(failures.load(), 0);
  auto status = peer.wait(60s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << qv::testing::readFile(dir.file("err"));
  EXPECT_NE(output().find("OK " + std::to_string(kThreads * kPerThread) + " " +
                          std::to_string(kThreads * kPerThread * kSize)),
            std::string::npos)
      << output();
}

}  // namespace
}  // namespace qv::nats

// The server fixtures that later suites rely on: each starts, answers and stops.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/nats_server.h"
#include "support/postgres.h"

namespace qv::testing {
namespace {

// Reads one byte at a time up to the first newline, so a server that keeps the connection open
// does not make it wait once the line is in. A refused connection gives an empty string, which the
// test below takes as the sign of a stopped server.
std::string firstLineFrom(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  std::string line;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  }
  close(fd);
  return line;
}

TEST(NatsServerFixture, StartsWithJetStreamAndRestartsOnSamePort) {
  auto server = NatsServer::start();
  int port = server->port();
  ASSERT_GT(port, 0);
  std::string info = firstLineFrom(port);
  // rfind with position 0 can match only at the very start, so a result of 0 means the line begins
  // with INFO.
  EXPECT_EQ(info.rfind("INFO ", 0), 0u) << info;
  EXPECT_NE(info.find("\"jetstream\":true"), std::string::npos) << info;
  server->kill();
  EXPECT_EQ(firstLineFrom(port), "");
  server->restart();
  EXPECT_EQ(server->port(), port);
  EXPECT_EQ(firstLineFrom(port).rfind("INFO ", 0), 0u);
}

TEST(PostgresFixture, StartsAndRunsSql) {
  auto pg = PostgresCluster::start();
  std::string out;
  ASSERT_EQ(pg->psql("SELECT 40 + 2", &out), 0) << out;
  EXPECT_EQ(out, "42\n");
}

}  // namespace
}  // namespace qv::testing

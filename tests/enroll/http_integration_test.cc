// The HTTP exchange leaves no copy of the invite code or of the answer's JWT
// in freed memory: a scripted HTTP server on loopback redirects once (the
// code stays in the URL) and answers with a body that arrives in many pieces.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "enroll/http.h"
#include "enroll/secret.h"
#include "nats/connection_fixture.h"
#include "support/freed_memory.h"

namespace qv::enroll {
namespace {

constexpr const char* kCode = "inv-SECRET-CODE-0123456789";
constexpr const char* kJwt = "eyJ-SECRET-JWT-0123456789abcdefghij";

// Answers each request on its own connection: the first with a redirect that
// keeps the query, the rest with `body`. Nothing it frees holds a secret:
// requests and headers live in stack buffers.
nats::testing::FakeServer::Script httpScript(const std::string& body) {
  return [&body](int fd, nats::testing::FakeServer& self) {
    char request[8192];
    size_t got = 0;
    while (got < sizeof request - 1 && !memmem(request, got, "\r\n\r\n", 4)) {
      ssize_t n = ::recv(fd, request + got, sizeof request - 1 - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    request[got] = '\0';
    char head[8192];
    if (self.accepted == 1) {
      // "GET /enroll?code=... HTTP/1.1": the query moves to /final.
      const char* query = std::strchr(request, '?');
      const char* end = query ? std::strchr(query, ' ') : nullptr;
      int n = end ? static_cast<int>(end - query) : 0;
      std::snprintf(head, sizeof head,
                    "HTTP/1.1 307 Temporary Redirect\r\nLocation: /final%.*s\r\nContent-Length: 0\r\n"
                    "Connection: close\r\n\r\n",
                    n, query ? query : "");
      nats::testing::FakeServer::send(fd, head);
    } else {
      std::snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
                    body.size());
      nats::testing::FakeServer::send(fd, head);
      for (size_t at = 0; at < body.size(); at += 50000) {
        nats::testing::FakeServer::send(fd, std::string_view(body).substr(at, 50000));
      }
    }
    explicit_bzero(request, sizeof request);
    explicit_bzero(head, sizeof head);
  };
}

TEST(Http, NoCodeOrJwtLeftInFreedMemory) {
  const std::string body = std::string(kJwt) + std::string(300000, 'j');
  struct Case {
    const char* name;
    size_t body_cap;
    bool answered;
  };
  const Case cases[] = {{"redirected, whole body", 1048576, true}, {"body over the cap", 100000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nats::testing::FakeServer server(httpScript(body));
    const std::string url = "http" + server.url().substr(4) + "/enroll?code=" + kCode;  // nats:// -> http://
    HttpLimits limits;
    limits.body_cap = c.body_cap;
    testing::FreedMemoryWatch watch({kCode, kJwt});
    {
      auto client = HttpClient::open(limits);
      ASSERT_TRUE(client);
      auto answer = (*client)->get(url, false);
      ASSERT_EQ(answer.has_value(), c.answered) << (answer ? "" : errorName(answer.error()));
      if (answer) {
        EXPECT_EQ(answer->status, 200);
        EXPECT_TRUE(answer->body == body);
        wipe(answer->body);
      } else {
        EXPECT_EQ(answer.error(), TransportError::BodyTooLarge);
      }
    }
    EXPECT_EQ(watch.hits(0), 0u) << "invite code";
    EXPECT_EQ(watch.hits(1), 0u) << "JWT";
  }
}

}  // namespace
}  // namespace qv::enroll

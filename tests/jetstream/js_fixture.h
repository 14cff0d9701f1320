// Shared helpers of the JetStream integration tests: one real nats-server per
// test binary, a connected client per test, and stream set-up.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>

#include "jetstream/jetstream.h"
#include "jetstream/stderr_capture.h"
#include "nats/connection.h"
#include "nats/connection_fixture.h"
#include "support/nats_server.h"

namespace qv::jetstream {
// Error names in gtest messages.
inline void PrintTo(Error e, std::ostream* os) { *os << errorName(e); }
}  // namespace qv::jetstream

namespace qv::jetstream::testing {

using namespace std::chrono_literals;
using qv::nats::testing::waitUntil;

constexpr int64_t kMs = 1'000'000;

// Log lines are compared as text: no colour codes, whatever the terminal.
inline const bool kNoColour = (::setenv("NO_COLOR", "1", 1), true);

class JetStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = qv::testing::NatsServer::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    nc_ = std::make_unique<nats::Connection>(nats::testing::fastOptions());
    ASSERT_TRUE(nc_->connect(server_->url()));
    js_ = std::make_unique<JetStream>(*nc_);
  }
  void TearDown() override {
    js_.reset();
    nc_.reset();
  }

  // A fresh stream name for each call.
  static std::string uniqueName(const std::string& base) {
    static std::atomic<int> counter{0};
    return base + std::to_string(++counter);
  }

  // Creates a stream capturing `subjects`.
  StreamInfo makeStream(const std::string& name, std::vector<std::string> subjects, bool allow_direct = false) {
    StreamConfig c;
    c.name = name;
    c.subjects = std::move(subjects);
    if (allow_direct) c.allow_direct = true;
    auto info = js_->addStream(c);
    EXPECT_TRUE(info) << (info ? "" : errorName(info.error()));
    return info ? *info : StreamInfo{};
  }

  static qv::testing::NatsServer* server_;
  std::unique_ptr<nats::Connection> nc_;
  std::unique_ptr<JetStream> js_;
};
inline qv::testing::NatsServer* JetStreamTest::server_ = nullptr;

}  // namespace qv::jetstream::testing

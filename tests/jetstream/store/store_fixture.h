// Shared set-up of the store tests: one real nats-server per test binary and
// a connected transport per test, with helpers that write raw object runs.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "jetstream/object_info.h"
#include "jetstream/store_test_util.h"
#include "jetstream/transport.h"
#include "nats/connection.h"
#include "support/nats_server.h"

namespace qv::jetstream::testing {

// Bytes of a 32-bit linear congruential sequence: the same generator as the
// JavaScript peer's, so both sides can make and check large objects.
inline std::string patternBytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t state = seed;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1664525u + 1013904223u;
    out[i] = static_cast<char>(state >> 24);
  }
  return out;
}

inline std::string uniqueName(const std::string& base) {
  static std::atomic<int> counter{0};
  return base + std::to_string(++counter);
}

class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = qv::testing::NatsServer::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    auto t = Transport::connect(options());
    ASSERT_TRUE(t) << errorName(t.error());
    t_ = std::move(*t);
  }
  void TearDown() override { t_.reset(); }

  static ConnectOptions options() {
    ConnectOptions o;
    o.url = server_->url();
    o.inbox_prefix = "_INBOX";
    return o;
  }

  // Writes chunks and a metadata record by hand, as another (or a faulty)
  // writer would; `info` names the run and carries size, chunks and digest.
  void writeRawObject(const std::string& bucket, const ObjectInfo& info, const std::vector<std::string>& chunks) {
    ObjectStoreConfig config;
    config.store_name = bucket;
    (void)createStore(t_->js(), config);
    for (const std::string& c : chunks) {
      auto ack = t_->js().publish(chunkSubjectPrefix(bucket) + info.nuid, c);
      ASSERT_TRUE(ack) << errorName(ack.error());
    }
    auto os = ObjectStore::init(t_->js(), bucket, 0);
    ASSERT_TRUE(os);
    auto r = os->publishMetaJson(os->getMetaSubject(info.name), serializeObjectInfo(info));
    ASSERT_TRUE(r) << errorName(r.error());
  }

  static qv::testing::NatsServer* server_;
  std::unique_ptr<Transport> t_;
};
inline qv::testing::NatsServer* StoreTest::server_ = nullptr;

}  // namespace qv::jetstream::testing

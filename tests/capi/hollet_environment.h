// One fake hollet (tests/peer/fake_hollet.mjs) and one nats-server in
// operator mode that trusts the users it mints, for a whole test binary:
// register with AddGlobalTestEnvironment(new HolletEnvironment).
#pragma once
#include <gtest/gtest.h>

#include "enroll/hollet_fixture.h"
#include "support/nats_server.h"

namespace qv::capi::testing {

class HolletEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    hollet_ = qv::testing::FakeHollet::start().release();
    qv::testing::NatsServerOptions options;
    options.jetstream = false;
    options.config = trustConfig();
    server_ = qv::testing::NatsServer::start(options).release();
  }
  void TearDown() override {
    delete server_;
    delete hollet_;
  }
  // Server configuration that trusts the users the hollet mints (with the
  // system account that JetStream needs in operator mode).
  static std::string trustConfig() {
    return "operator: \"" + hollet_->operatorJwt() + "\"\nsystem_account: " + hollet_->systemPub() +
           "\nresolver: MEMORY\nresolver_preload: {\n  " + hollet_->accountPub() + ": \"" + hollet_->accountJwt() +
           "\"\n  " + hollet_->systemPub() + ": \"" + hollet_->systemJwt() + "\"\n}\n";
  }
  static qv::testing::FakeHollet* hollet() { return hollet_; }
  static qv::testing::NatsServer* server() { return server_; }

 private:
  static inline qv::testing::FakeHollet* hollet_ = nullptr;
  static inline qv::testing::NatsServer* server_ = nullptr;
};

}  // namespace qv::capi::testing

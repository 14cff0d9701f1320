// Shared by the request, answer and serving tests: a NATS server per binary,
// clients opened through qv_client_connect, and answer texts of known shape.
#pragma once
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "capi/handle_table.h"
#include "capi/sync_box.h"
#include "client/requests/answer_texts.h"
#include "client/sync_client.h"
#include "qvcore.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace qv::client::testing {

inline qv::testing::NatsServer* server = nullptr;

class ServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { server = qv::testing::NatsServer::start().release(); }
  void TearDown() override { delete server; }
};
inline const auto* const kServerEnvironment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// The reply text of a qv_ call, freed; "<null>" for NULL.
inline std::string take(char* reply) {
  if (reply == nullptr) return "<null>";
  std::string out(reply);
  qv_free(reply);
  return out;
}

// A handle naming the same slot in another generation: never a live one.
inline uint64_t staleHandle(uint64_t h) { return h + (uint64_t{1} << 32); }

// A connected client handle on a SQLite replica in `dir`.
class Handle {
 public:
  Handle(const qv::testing::TempDir& dir, const std::string& name) {
    const std::string options = R"({"natsUrl":")" + server->url() + R"(","dbPath":")" + dir.file(name + ".db") +
                                R"(","principal":")" + name + R"(","clientId":")" + name + R"(","tables":[]})";
    handle_ = qv_client_connect(options.c_str());
    EXPECT_NE(handle_, 0u) << qv_last_error();
    if (handle_ != 0) c_ = static_cast<capi::SyncBox*>(capi::clients().get(handle_))->c.get();
  }
  ~Handle() {
    if (handle_ != 0) qv_client_close(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  uint64_t id() const { return handle_; }
  SyncClient& operator*() const { return *c_; }
  SyncClient* operator->() const { return c_; }

 private:
  uint64_t handle_ = 0;
  SyncClient* c_ = nullptr;
};

// The timings of a transfer statistics object as W and F, so texts compare.
inline std::string steadyTimes(const std::string& text) {
  static const std::regex wire(R"("wire_ms":-?\d+)");
  static const std::regex fetch(R"("fetch_ms":-?\d+)");
  return std::regex_replace(std::regex_replace(text, wire, R"("wire_ms":W)"), fetch, R"("fetch_ms":F)");
}

}  // namespace qv::client::testing

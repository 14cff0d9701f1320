// Shared by the chain and seeding-pass tests: one real nats-server per
// binary, a connected sync client per test on a fresh replica following
// "items" (id, name, v, gone: version column v, tombstone gone), a tenant of
// its own per test (so manifests, step buckets and CDC streams never meet),
// manifests and step objects put by the official JavaScript client
// (tests/peer/seed_peer.mjs) and CDC streams shaped with our JetStream calls.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/seeding/seed_fixture.h"
#include "client/sync_client.h"
#include "jetstream/jetstream.h"
#include "jetstream/stderr_capture.h"
#include "jetstream/store/store_peer.h"
#include "storage/engines_fixture.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace qv::client::testing {

using jetstream::testing::StderrCapture;
using storage::Engine;

// Log lines are compared as text: no colour codes.
inline const bool kChainNoColour = (::setenv("NO_COLOR", "1", 1), true);

inline const char* kDash = "\xe2\x80\x94";

// A step object as the peer's JSON: {"columns": [...], "rows": [...]}.
inline std::string stepJson(const std::string& columns, const std::string& rows) {
  return R"({"columns": )" + columns + R"(, "rows": )" + rows + "}";
}

class ChainFixture : public ::testing::Test {
 protected:
  virtual Engine engine() const { return Engine::sqlite; }

  static void SetUpTestSuite() { server_ = qv::testing::NatsServer::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    static std::atomic<int> next{0};
    tenant_ = "t" + std::to_string(++next) + "p" + std::to_string(::getpid());
    Options o;
    o.url = server_->url();
    o.principal = "ann";
    o.client_id = "c1";
    o.tables = {"items"};
    o.engine = engine();
    o.seed_chunk_rows = 2;
    switch (engine()) {
      case Engine::sqlite:
        o.db_path = dir_.file("replica.db");
        break;
      case Engine::duckdb:
        o.db_path = dir_.file("replica.duckdb");
        break;
      case Engine::postgres:
        o.db_url = storage::testing::freshPostgresUrl();
        break;
    }
    auto c = SyncClient::init(std::move(o));
    ASSERT_TRUE(c) << c.error().name();
    c_ = std::move(*c);
    ASSERT_TRUE(c_->ensureBookkeeping());
    c_->tenants = {tenant_};
    const char* i = engine() == Engine::sqlite ? "INTEGER" : "BIGINT";
    exec(std::string("CREATE TABLE items (id ") + i + " PRIMARY KEY, name TEXT, v TEXT, gone " + i + ")");
    TableState items;
    items.pk = {"id"};
    items.cols = {"id", "name", "v", "gone"};
    items.version_col = "v";
    items.tombstone_col = "gone";
    c_->states.put("items", items);
    c_->followed = {"items"};
  }

  void TearDown() override { c_.reset(); }

  void exec(const std::string& sql) {
    auto r = c_->st->execSimple(sql);
    ASSERT_TRUE(r) << sql << ": " << c_->st->errMsg();
  }
  std::vector<std::string> rows(const std::string& sql) { return seeding::testing::dump(*c_->st, sql); }
  std::vector<std::string> items() { return rows("SELECT id, name FROM items ORDER BY id"); }
  // watermark|cutoff_lsn|seed_epoch|anchor_stream|anchor_seq|shared_seq
  std::vector<std::string> generations(const std::string& tenant = "") {
    return rows(
        "SELECT watermark, cutoff_lsn, seed_epoch, anchor_stream, anchor_seq, shared_seq FROM _qvx_generations WHERE "
        "tbl = 'items' AND tenant = '" +
        (tenant.empty() ? tenant_ : tenant) + "'");
  }

  std::string stream() const { return "CDC_" + tenant_; }

  // Puts `manifest` (JSON text; empty: deletes the key, "raw:" + text: puts
  // the text as it is) under "<tenant>.<table>" and the named step objects
  // (JSON docs) into "gen-<tenant>".
  void putChain(const std::string& manifest, const std::vector<std::pair<std::string, std::string>>& objects = {},
                const std::string& tenant = "", const std::string& table = "items") {
    const std::string t = tenant.empty() ? tenant_ : tenant;
    std::string layout = R"({"max_chunk": 64)";
    if (!objects.empty()) {
      layout += R"(, "bucket": "gen-)" + t + R"(", "objects": [)";
      for (size_t k = 0; k < objects.size(); ++k) {
        layout += (k ? "," : "") + std::string(R"({"name": ")") + objects[k].first + R"(", "doc": )" +
                  objects[k].second + "}";
      }
      layout += "]";
    }
    std::string entry = R"({"key": ")" + t + "." + table + "\"";
    if (manifest.rfind("raw:", 0) == 0) {
      entry += R"(, "raw": )" + json::toString(json::Value(manifest.substr(4)));
    } else if (!manifest.empty()) {
      entry += R"(, "value": )" + manifest;
    }
    entry += "}";
    layout += R"(, "kv": {"bucket": "generations", "entries": [)" + entry + "]}}";
    const std::string path = dir_.file("layout" + std::to_string(++layouts_) + ".json");
    qv::testing::writeFile(path, layout);
    std::string output;
    ASSERT_TRUE(jetstream::testing::runPeer("seed_peer.mjs", {"put", server_->url(), path}, &output)) << output;
  }

  // A CDC stream of `published` messages whose first `purged` are purged:
  // first_seq purged + 1, last_seq published.
  void makeStream(const std::string& name, uint64_t published, uint64_t purged = 0) {
    jetstream::StreamConfig config;
    config.name = name;
    config.subjects = {"cdc." + name + ".>"};
    auto added = c_->t->js().addStream(config);
    ASSERT_TRUE(added) << jetstream::errorName(added.error());
    for (uint64_t k = 0; k < published; ++k) {
      auto ack = c_->t->js().publish("cdc." + name + ".items", "x");
      ASSERT_TRUE(ack) << jetstream::errorName(ack.error());
    }
    if (purged == 0) return;
    jetstream::StreamPurgeRequest purge;
    purge.seq = purged + 1;
    auto done = c_->t->js().purgeStream(name, purge);
    ASSERT_TRUE(done) << jetstream::errorName(done.error());
  }

  jetstream::StreamInfo info(const std::string& name) {
    auto i = c_->t->js().getStreamInfo(name);
    EXPECT_TRUE(i) << name;
    return i ? *i : jetstream::StreamInfo();
  }

  static inline qv::testing::NatsServer* server_ = nullptr;
  qv::testing::TempDir dir_{"qvchain"};
  std::unique_ptr<SyncClient> c_;
  std::string tenant_;
  int layouts_ = 0;
};

class ChainTest : public ChainFixture, public ::testing::WithParamInterface<Engine> {
 protected:
  Engine engine() const override { return GetParam(); }
};

inline std::string engineParamName(const ::testing::TestParamInfo<Engine>& info) {
  return storage::testing::engineName(info.param);
}

}  // namespace qv::client::testing

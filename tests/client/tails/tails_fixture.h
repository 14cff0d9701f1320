// Shared by the tail and schema-pass tests: a real nats-server per test (the
// CDC stream names are fixed by the grammar), the server side played by the
// official JavaScript client (tests/peer/tails_peer.mjs: buckets,
// descriptors, streams, events, consumer look-ups and faults), and connected
// sync clients on fresh SQLite replicas.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/schema/schema_fixture.h"
#include "client/seeding/seed_fixture.h"
#include "client/sync_client.h"
#include "client/tails/health.h"
#include "jetstream/stderr_capture.h"
#include "jetstream/store/store_peer.h"
#include "platform/json.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qv::client::testing {

using jetstream::testing::StderrCapture;

// Log lines are compared as text: no colour codes.
inline const bool kTailsNoColour = (::setenv("NO_COLOR", "1", 1), true);

inline std::string quoted(const std::string& text) { return json::toString(json::Value(text)); }

using qv::testing::waitUntil;

// Descriptors of the tables the tests use: id plus the named text columns.
inline std::string tableDesc(const std::vector<std::string>& text_cols, const std::string& extra = "") {
  std::vector<Col> cols = {{"id", "INTEGER", "bigint"}};
  for (const std::string& c : text_cols) cols.push_back({c, "TEXT", "text"});
  return desc(cols, std::string(R"("pk_columns":["id"])") + (extra.empty() ? "" : "," + extra));
}

// One CDC event body as JSON text.
inline std::string upsert(const std::string& table, int id, const std::string& name) {
  return R"({"table":")" + table + R"(","operation":"INSERT","data":{"id":)" + std::to_string(id) + R"(,"name":")" +
         name + R"("}})";
}

class TailsTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = qv::testing::NatsServer::start(); }
  void TearDown() override {
    clients_.clear();
    server_.reset();
  }

  // Runs the operations (a JSON array text) in one peer process; answers
  // the results array.
  json::Value peer(const std::string& ops) {
    const std::string path = dir_.file("ops" + std::to_string(++ops_) + ".json");
    qv::testing::writeFile(path, ops);
    std::string output;
    auto answer = jetstream::testing::runPeer("tails_peer.mjs", {server_->url(), path}, &output);
    EXPECT_TRUE(answer) << ops << "\n" << output;
    if (!answer || answer->find("results") == nullptr) return json::Value(json::Array{});
    return *answer->find("results");
  }
  static std::string bucketOp(const std::string& name) { return R"({"op":"bucket","name":")" + name + R"("})"; }
  static std::string putOp(const std::string& key, const std::string& value, const std::string& bucket = "schemas") {
    return R"({"op":"put","bucket":")" + bucket + R"(","key":")" + key + R"(","value":)" + quoted(value) + "}";
  }
  static std::string deleteOp(const std::string& key, const std::string& bucket = "schemas") {
    return R"({"op":"delete","bucket":")" + bucket + R"(","key":")" + key + R"("})";
  }
  static std::string streamOp(const std::string& name, const std::string& subjects) {
    return R"({"op":"stream","name":")" + name + R"(","subjects":[)" + subjects + "]}";
  }
  static std::string publishOp(const std::string& subject, const std::vector<std::string>& bodies) {
    std::string list;
    for (const std::string& b : bodies) list += (list.empty() ? "" : ",") + b;
    return R"({"op":"publish","subject":")" + subject + R"(","bodies":[)" + list + "]}";
  }
  // Publishes the bodies; answers their stream sequences.
  std::vector<uint64_t> publish(const std::string& subject, const std::vector<std::string>& bodies) {
    json::Value r = peer("[" + publishOp(subject, bodies) + "]");
    std::vector<uint64_t> seqs;
    if (r.asArray().empty()) return seqs;
    for (const json::Value& s : r.asArray()[0].asArray()) seqs.push_back(static_cast<uint64_t>(s.asInt()));
    return seqs;
  }
  // The consumer's info as the server reports it to the JavaScript client.
  json::Value consumerInfo(const std::string& stream, const std::string& name) {
    json::Value r = peer(R"([{"op":"consumer","stream":")" + stream + R"(","name":")" + name + R"("}])");
    return r.asArray().empty() ? json::Value() : r.asArray()[0];
  }
  std::vector<std::string> consumerNames(const std::string& stream) {
    json::Value r = peer(R"([{"op":"consumers","stream":")" + stream + R"("}])");
    std::vector<std::string> out;
    if (r.asArray().empty()) return out;
    for (const json::Value& n : r.asArray()[0].asArray()) out.push_back(n.asString());
    return out;
  }

  // A connected client on a fresh SQLite replica following `tables`.
  SyncClient& client(std::vector<std::string> tables, const std::function<void(Options&)>& adjust = {}) {
    Options o;
    o.url = server_->url();
    o.principal = "ann";
    o.client_id = "c" + std::to_string(clients_.size() + 1);
    o.tables = std::move(tables);
    o.db_path = dir_.file("replica" + std::to_string(clients_.size() + 1) + ".db");
    if (adjust) adjust(o);
    auto made = SyncClient::init(o);
    if (!made) {
      ADD_FAILURE() << made.error().name();
      throw std::runtime_error("no client");
    }
    clients_.push_back(std::move(*made));
    return *clients_.back();
  }

  // Rows of a query on the client's replica as "a|b" lines (null "-").
  static std::vector<std::string> rows(SyncClient& c, const std::string& sql) {
    return seeding::testing::dump(*c.st, sql);
  }
  static bool hasTable(SyncClient& c, const std::string& table) {
    auto cols = c.st->tableColumns(table);
    return cols && !cols->empty();
  }

  // One round of the tail cycle, as the poll step drives these operations:
  // open the tails of the streams not set aside, one pull across them, then
  // per stream the idle check (on the client's clock) or admission, apply
  // and the reopen after a lost delivery. Answers the events applied.
  static uint64_t pullAndApply(SyncClient& c, uint64_t wait_ms = 300, std::vector<std::string>* changed = nullptr) {
    auto streams = c.cdcStreams();
    EXPECT_TRUE(streams);
    std::vector<std::string> live;
    std::vector<jetstream::PullSubscription*> subs;
    for (const std::string& stream : *streams) {
      if (c.isDark(stream)) continue;
      auto tail = c.tailFor(stream);
      if (!tail) {
        c.markDark(stream, tail.error());
        continue;
      }
      c.clearDark(stream);
      live.push_back(stream);
      subs.push_back((*tail)->sub.get());
    }
    if (live.empty()) return 0;
    auto inbox = c.tailInbox();
    EXPECT_TRUE(inbox);
    auto pulled = (*inbox)->fetch(subs, 100, jetstream::TimeoutValue::duration(wait_ms * 1'000'000));
    if (!pulled) {
      EXPECT_TRUE(pulled.error() == jetstream::Error::NoResponders) << jetstream::errorName(pulled.error());
      for (const std::string& stream : live) {
        auto tail = c.tailFor(stream);
        if (auto r = tail ? c.reopenTail(**tail) : Res<void>(unexpected(tail.error())); !r) {
          c.markDark(stream, r.error());
        }
      }
      return 0;
    }
    uint64_t applied = 0;
    for (size_t i = 0; i < live.size(); ++i) {
      const std::string& stream = live[i];
      std::vector<jetstream::JetStreamMessage> mine;
      for (jetstream::JetStreamMessage& m : pulled->messages) {
        if (m.msg && m.metadata.stream == stream) mine.push_back(std::move(m));
      }
      auto tail = c.tailFor(stream);
      if (!tail) continue;
      if (pulled->gone[i] && mine.empty()) {
        if (auto r = c.reopenTail(**tail); !r) c.markDark(stream, r.error());
        continue;
      }
      const int64_t now = c.wall_ms();
      if (mine.empty()) {
        if (now - (*tail)->watch_ms < kDeafAfterMs) continue;
        (*tail)->watch_ms = now;
        const uint64_t pos = c.storedSeq(stream).value();
        TailHealth h = c.tailHealth(stream, (*tail)->sub->consumer_info.name, pos, now - (*tail)->delivered_ms);
        if (h.kind == TailHealth::Kind::fine && h.value > pos) {
          EXPECT_TRUE(c.persistSeq(stream, h.value));
        }
        if (h.kind == TailHealth::Kind::deaf || h.kind == TailHealth::Kind::gone) {
          if (auto r = c.reopenTail(**tail); !r) c.markDark(stream, r.error());
        }
        continue;
      }
      (*tail)->delivered_ms = now;
      const std::string consumer = (*tail)->sub->consumer_info.name;
      auto kept = c.admit(stream, consumer, mine);
      EXPECT_TRUE(kept);
      if (kept && !kept->empty()) {
        uint64_t last = c.storedSeq(stream).value();
        uint64_t max_seq = last;
        auto offered = c.applyBatch(changed, stream, *kept, last, max_seq);
        EXPECT_TRUE(offered) << (offered ? "" : offered.error().name());
        if (offered) applied += *offered;
      }
      if (c.flowFor(stream).value()->gap) {
        c.dropTail(stream);
        c.resetFlow(stream);
      }
    }
    return applied;
  }

  std::unique_ptr<qv::testing::NatsServer> server_;
  qv::testing::TempDir dir_{"qvtails"};
  std::vector<std::unique_ptr<SyncClient>> clients_;
  int ops_ = 0;
};

}  // namespace qv::client::testing

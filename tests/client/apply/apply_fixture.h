// Shared by the apply tests: one real nats-server per binary, CDC bodies
// published by the official JavaScript client (@msgpack/msgpack) into a fresh
// stream and fetched back through our pull consumer, and a sync client on a
// real SQLite file or PostgreSQL schema whose tables are made with plain SQL
// and followed by a hand-filled TableState.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "client/apply/envelope.h"
#include "client/offline_client.h"
#include "client/seeding/seed_fixture.h"
#include "client/sync_client.h"
#include "jetstream/jetstream.h"
#include "jetstream/pull.h"
#include "jetstream/stderr_capture.h"
#include "jetstream/store/store_peer.h"
#include "nats/connection.h"
#include "storage/engines_fixture.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qv::client::testing {

using jetstream::JetStreamMessage;
using jetstream::testing::StderrCapture;
using storage::Engine;

// Log lines are compared as text: no colour codes.
inline const bool kNoColour = (::setenv("NO_COLOR", "1", 1), true);

using qv::testing::waitUntil;

// The lines of `text` that mention `what`.
inline size_t linesWith(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

inline std::string engineParamName(const ::testing::TestParamInfo<Engine>& info) {
  return storage::testing::engineName(info.param);
}

// One CDC stream of a test with the pull consumer that reads it.
struct CdcStream {
  std::string name;
  std::string subject;
  std::unique_ptr<jetstream::PullSubscription> sub;
};

class ApplyTest : public ::testing::TestWithParam<Engine> {
 protected:
  static void SetUpTestSuite() { server_ = qv::testing::NatsServer::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    nats::ConnectionOptions options;
    options.reconnect.reconnect_wait = std::chrono::milliseconds(50);
    nc_ = std::make_unique<nats::Connection>(options);
    ASSERT_TRUE(nc_->connect(server_->url()));
    js_ = std::make_unique<jetstream::JetStream>(*nc_);
    c_ = offlineClient(GetParam(), dir_);
    ASSERT_TRUE(c_);
    ASSERT_TRUE(c_->ensureBookkeeping());
  }

  void TearDown() override {
    streams_.clear();
    c_.reset();
    js_.reset();
    nc_.reset();
  }

  bool pg() const { return GetParam() == Engine::postgres; }

  // Runs `sql` on the replica.
  void exec(const std::string& sql) {
    auto r = c_->st->execSimple(sql);
    ASSERT_TRUE(r) << sql << ": " << c_->st->errMsg();
  }

  // Makes the table with `ddl` and follows it with key `pk`; the columns are
  // read back from the engine.
  TableState& follow(const std::string& table, const std::string& ddl, std::vector<std::string> pk) {
    exec(ddl);
    TableState state;
    state.pk = std::move(pk);
    // Foreign keys are declared from the descriptor: one that makes them
    // names them there too, which the batch apply looks for.
    if (ddl.find("REFERENCES") != std::string::npos) {
      state.descriptor = json::parse(R"({"foreign_keys":[{"columns":["?"],"references":"?"}]})").value();
    }
    auto cols = c_->st->tableColumns(table);
    EXPECT_TRUE(cols);
    if (cols) state.cols = std::move(*cols);
    return c_->states.put(table, std::move(state));
  }

  // A parent table and a child table whose "parent" column refers to it.
  void familyTables() {
    follow("parent", "CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT)", {"id"});
    follow("child",
           "CREATE TABLE child (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES parent (id), v TEXT, n INTEGER "
           "CHECK (n IS NULL OR n >= 0))",
           {"id"});
  }

  // A fresh stream and a pull consumer with explicit acknowledgements.
  CdcStream& stream() {
    static int next = 0;
    auto s = std::make_unique<CdcStream>();
    const std::string token = std::to_string(++next) + "_" + std::to_string(::getpid());
    s->name = "CDC_T" + token;
    s->subject = "cdc.t" + token + ".rows";
    jetstream::StreamConfig config;
    config.name = s->name;
    config.subjects = {s->subject};
    EXPECT_TRUE(js_->addStream(config));
    jetstream::PullSubscribeOptions o;
    o.stream = s->name;
    auto sub = js_->pullSubscribe(std::nullopt, std::string("apply"), o);
    EXPECT_TRUE(sub) << (sub ? "" : jetstream::errorName(sub.error()));
    if (sub) s->sub = std::move(*sub);
    streams_.push_back(std::move(s));
    return *streams_.back();
  }

  // Publishes the JSON array of bodies with the JavaScript client (see
  // tests/peer/cdc_peer.mjs for the markers) and fetches every message.
  std::vector<JetStreamMessage> publish(CdcStream& s, const std::string& bodies) {
    std::vector<JetStreamMessage> out;
    const std::string path = dir_.file("bodies" + std::to_string(++published_) + ".json");
    qv::testing::writeFile(path, bodies);
    std::string output;
    auto answer = jetstream::testing::runPeer("cdc_peer.mjs", {"publish", server_->url(), s.subject, path}, &output);
    EXPECT_TRUE(answer) << output;
    if (!answer || s.sub == nullptr) return out;
    const size_t want = answer->find("seqs")->asArray().size();
    while (out.size() < want) {
      auto batch = s.sub->fetch(want - out.size(), jetstream::TimeoutValue::duration(5'000'000'000));
      if (!batch) {
        ADD_FAILURE() << "fetch: " << jetstream::errorName(batch.error());
        break;
      }
      for (JetStreamMessage& m : batch->messages) out.push_back(std::move(m));
    }
    return out;
  }

  // The one event of each body, published and fetched as above.
  std::vector<json::Value> events(const std::string& bodies) {
    std::vector<json::Value> out;
    for (JetStreamMessage& m : publish(stream(), bodies)) {
      auto v = decodeMsgpack(m.msg->data());
      EXPECT_TRUE(v);
      out.push_back(v ? std::move(*v) : json::Value());
    }
    return out;
  }

  // applyBatch from the stored position, as the poll step calls it.
  Res<uint64_t> apply(CdcStream& s, std::vector<JetStreamMessage>& messages,
                      std::vector<std::string>* changed = nullptr) {
    auto last = c_->storedSeq(s.name);
    EXPECT_TRUE(last);
    max_seq_ = last ? *last : 0;
    return c_->applyBatch(changed, s.name, messages, max_seq_, max_seq_);
  }

  uint64_t stored(const CdcStream& s) { return c_->storedSeq(s.name).value(); }

  // The consumer's delivered but unacknowledged count once the server has
  // taken every acknowledgement sent so far (it settles within the wait).
  uint64_t ackPending(const CdcStream& s, uint64_t expect = 0) {
    uint64_t pending = UINT64_MAX;
    waitUntil([&] {
      auto info = js_->getConsumerInfo(s.name, "apply");
      pending = info ? info->num_ack_pending : UINT64_MAX;
      return pending == expect;
    });
    return pending;
  }

  // Rows of a query as "a|b|c" lines (null as "-").
  std::vector<std::string> rows(const std::string& sql) { return seeding::testing::dump(*c_->st, sql); }
  // Counts the writes of stream positions in pos_writes.n (SQLite and
  // PostgreSQL triggers).
  void countPositionWrites() {
    exec("CREATE TABLE pos_writes (n INTEGER)");
    exec("INSERT INTO pos_writes VALUES (0)");
    if (pg()) {
      exec(
          "CREATE FUNCTION count_pos() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN UPDATE pos_writes SET n = n + 1; "
          "RETURN NEW; END $$");
      exec(
          "CREATE TRIGGER pos_count AFTER INSERT OR UPDATE ON _qvx_stream_seq FOR EACH ROW EXECUTE FUNCTION "
          "count_pos()");
      return;
    }
    exec("CREATE TRIGGER pos_ins AFTER INSERT ON _qvx_stream_seq BEGIN UPDATE pos_writes SET n = n + 1; END");
    exec("CREATE TRIGGER pos_upd AFTER UPDATE ON _qvx_stream_seq BEGIN UPDATE pos_writes SET n = n + 1; END");
  }

  // Makes every INSERT into `table` whose `when` holds fail with "refused
  // here" (a trigger on SQLite and PostgreSQL).
  void refuseInserts(const std::string& table, const std::string& when) {
    if (pg()) {
      exec("CREATE FUNCTION refuse_" + table + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF " + when +
           " THEN RAISE EXCEPTION 'refused here'; END IF; RETURN NEW; END $$");
      exec("CREATE TRIGGER refuse_" + table + " BEFORE INSERT ON " + table + " FOR EACH ROW EXECUTE FUNCTION refuse_" +
           table + "()");
      return;
    }
    exec("CREATE TRIGGER refuse_" + table + " BEFORE INSERT ON " + table + " WHEN " + when +
         " BEGIN SELECT RAISE(ABORT, 'refused here'); END");
  }

  // Held rows as "tbl|reason|attempts|ev" in id order.
  std::vector<std::string> inbox() { return rows("SELECT tbl, reason, attempts, ev FROM _qvx_inbox ORDER BY id"); }

  static inline qv::testing::NatsServer* server_ = nullptr;
  qv::testing::TempDir dir_{"qvapply"};
  std::unique_ptr<nats::Connection> nc_;
  std::unique_ptr<jetstream::JetStream> js_;
  std::unique_ptr<SyncClient> c_;
  std::vector<std::unique_ptr<CdcStream>> streams_;
  uint64_t max_seq_ = 0;
  int published_ = 0;
};

}  // namespace qv::client::testing

// Writes while the server is frozen or gone, while no stream takes them,
// after a service left a request unanswered, and writes too large for the
// server, through the exported functions against a real nats-server and the
// JavaScript mutation processor: a write answers at once and stays queued,
// the queue goes out once the server is back, oldest first and once each,
// and every write's outcome is reported exactly once.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "capi/handle_table.h"
#include "capi/sync_box.h"
#include "client/writes/writes_deployment.h"
#include "nats/connection.h"

namespace qv::client::testing {
namespace {

class OfflineWrites : public WritesDeployment {
 protected:
  void SetUp() override {
    Deployment::SetUp();
    deployment(R"({"todos":)" + descriptor(false) + R"(,"notes":)" + descriptor(true) + "}", R"({"p":"acme"})",
               R"(,{"name":"CDC_acme","subjects":["cdc.acme.>"]})");
  }

  std::string mutate(uint64_t h, int id, const std::string& title, const char* op = "insert") {
    const std::string key = "{\"id\":" + std::to_string(id) + "}";
    const std::string values = "{\"title\":\"" + title + "\"}";
    return host().take(host().mutate(h, "todos", op, key.c_str(), values.c_str()));
  }
  std::string write(uint64_t h, int id, const std::string& title) {
    return WritesDeployment::write(h, "todos", "insert", "{\"id\":" + std::to_string(id) + "}",
                                   "{\"title\":\"" + title + "\"}");
  }
  std::string flush(uint64_t h) { return host().take(host().flush(h, 0)); }

  // Flushes until the server takes the queue, then polls until nothing is
  // queued: the processor took each write once, in order, and each is
  // reported applied once.
  void expectSentOnce(uint64_t h, Processor& processor, const std::vector<std::string>& ids) {
    ASSERT_TRUE(waitUntil([&] { return parsed(flush(h)).find("error") == nullptr; }, std::chrono::seconds(30)));
    auto outcomes = settle(h);
    EXPECT_EQ(processor.taken(), ids);
    for (const std::string& id : ids) {
      ASSERT_EQ(outcomes[id].size(), 1u) << id;
      EXPECT_EQ(outcomes[id][0].find("outcome")->asString(), "applied") << id;
    }
    EXPECT_EQ(outcomes.size(), ids.size());
  }
};

TEST_F(OfflineWrites, QueuedWhileTheServerIsFrozenThenGoneAndSentOnceWhenItReturns) {
  uint64_t h = connect(options("p", R"(["todos","notes"])"));
  sync(h);
  std::vector<std::string> ids;

  server_->pause();
  // The first write's publish waits for its time-out; after that the client
  // knows the server is silent and neither a write nor a flush waits again.
  for (int id = 1; id <= 3; ++id) ids.push_back(write(h, id, "frozen" + std::to_string(id)));
  EXPECT_EQ(flush(h), R"({"error":"NotConnected"})");
  // The poll says the server is silent; it opens no tail then, so no stream
  // is set aside.
  json::Value r = poll(h, 100);
  EXPECT_EQ(jsonText(r), R"({"error":"NotConnected"})");

  server_->kill();
  for (int id = 4; id <= 6; ++id) ids.push_back(write(h, id, "gone" + std::to_string(id)));
  EXPECT_EQ(flush(h), R"({"error":"NotConnected"})");
  for (int i = 0; i < 3; ++i) {
    r = poll(h, 100);
    EXPECT_TRUE(r.find("error") != nullptr || jsonText(*r.find("unreadable")) == "[]") << jsonText(r);
  }
  EXPECT_EQ(replica(h, "todos").size(), 6u);

  server_->restart();
  Processor processor(server_->url());
  ASSERT_NO_FATAL_FAILURE(expectSentOnce(h, processor, ids));
  EXPECT_EQ(replica(h, "todos").size(), 6u);
  // Once settled, nothing goes out again.
  EXPECT_EQ(flush(h), R"({"sent":0,"settled":0,"verdicts":{"accepted":6,"stale":0,"rejected":0,"row_deleted":0,)"
                      R"("failed":0,"rate_limited":0,"other":0}})");
}

// A frozen server is given up within seconds of a request it leaves
// unanswered, not after the keep-alive's minutes; until a server answers
// again the polls say that none can be reached, and the write of that time
// goes out once it is back.
TEST_F(OfflineWrites, AFrozenServerIsGivenUpWithinSecondsAndPollsSaySo) {
  Processor processor(server_->url());
  uint64_t h = connect(options("p", R"(["todos"])"));
  sync(h);
  server_->pause();
  const std::string id = write(h, 1, "frozen");
  json::Value r;
  ASSERT_TRUE(waitUntil(
      [&] {
        r = poll(h, 100);
        return r.find("error") != nullptr;
      },
      std::chrono::seconds(30)))
      << "the polls went on answering success";
  EXPECT_EQ(jsonText(r), R"({"error":"NotConnected"})");
  server_->resume();
  expectSentOnce(h, processor, {id});
}

// Reaches inside the client: its connection.
class LinkedWrites : public OfflineWrites {
 protected:
  bool linked() const override { return true; }
  nats::Connection& connection(uint64_t h) {
    return dynamic_cast<capi::SyncBox&>(*capi::clients().get(h)).c->t->conn();
  }
};

// A service that never answers the host's request says nothing about the
// server: the write after it goes out at once, the flush does not answer
// NotConnected, and no PING asks the server whether it is still there.
TEST_F(LinkedWrites, AServiceThatNeverAnswersSaysNothingAboutTheServer) {
  Processor processor(server_->url());
  SilentService silent(server_->url(), "svc.silent");
  uint64_t h = connect(options("p", R"(["todos"])"));
  sync(h);

  EXPECT_EQ(host().take(host().request(h, "svc.silent", "{}", 300)), R"({"error":"Timeout"})");
  const std::string id = write(h, 1, "after the silence");
  EXPECT_EQ(parsed(flush(h)).find("error"), nullptr);
  // A PING sent then has its PONG back before the answer to a later request.
  ASSERT_TRUE(connection(h).request("$JS.API.INFO", "", platform::Timeout::after(std::chrono::seconds(5))));
  EXPECT_EQ(connection(h).incomingPongsForTest(), 0u);
  expectSentOnce(h, processor, {id});
}

// No stream takes the mutations yet: each write answers at once and stays
// queued instead of waiting out the resends meant for a stream being made;
// once the stream is there, a flush sends the queue, each write once.
class NoMutationsStream : public OfflineWrites {
 protected:
  void SetUp() override {
    Deployment::SetUp();
    setup(R"({"streams":[{"name":"CDC_PUBLIC","subjects":["cdc._default.>","cdc.todos.>"]},)"
          R"({"name":"VERDICTS","subjects":["mutation_ack.>"],"allow_direct":true}],)"
          R"("kv":{"schemas":{"todos":)" +
          descriptor(false) + R"(},"tenants":{},"live":{},"generations":{}}})");
  }
};

TEST_F(NoMutationsStream, WritesAnswerAtOnceAndGoOutOnceTheStreamIsMade) {
  uint64_t h = connect(options("p", R"(["todos"])"));
  sync(h);
  constexpr int kWrites = 30;
  std::vector<std::string> ids;
  const auto start = std::chrono::steady_clock::now();
  for (int id = 1; id <= kWrites; ++id) ids.push_back(write(h, id, "early" + std::to_string(id)));
  // Two resends of 250 ms for each would take 15 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  EXPECT_EQ(poll(h).find("pending")->asInt(), kWrites);

  setup(R"({"streams":[{"name":"MUTATIONS","subjects":["mutation.>"]}]})");
  Processor processor(server_->url());
  expectSentOnce(h, processor, ids);
}

// A server that takes at most 8 KiB, then restarted with 2 KiB.
class OversizedWrites : public OfflineWrites {
 protected:
  qv::testing::NatsServerOptions serverOptions() const override {
    qv::testing::NatsServerOptions o;
    o.config = "max_payload: 8192\n";
    return o;
  }
};

TEST_F(OversizedWrites, RefusedBeforeAnyLocalChangeOrLostWhenTheLimitFalls) {
  auto processor = std::make_unique<Processor>(server_->url());
  uint64_t h = connect(options("p", R"(["todos"])"));
  sync(h);
  ASSERT_NE(write(h, 1, "kept"), "");
  ASSERT_EQ(settle(h).size(), 1u);

  // Too large for the server: refused, nothing changed or queued.
  EXPECT_EQ(mutate(h, 2, std::string(9000, 'x')), R"({"error":"MaxPayload"})");
  EXPECT_EQ(mutate(h, 1, std::string(9000, 'x'), "update"), R"({"error":"MaxPayload"})");
  EXPECT_EQ(replica(h, "todos"), (std::map<int64_t, std::string>{{1, "kept"}}));
  EXPECT_EQ(poll(h, 0).find("pending")->asInt(), 0);

  // Queued under the old limit while the server is away; it comes back
  // taking less: each such write is lost and its local change undone. The
  // processor of the restarted server reads the mutation stream from its start.
  processor.reset();
  server_->kill();
  const std::string inserted = write(h, 3, std::string(4000, 'y'));
  const std::string updated = parsed(mutate(h, 1, std::string(4000, 'z'), "update")).find("msgId")->asString();
  const std::string small = write(h, 4, "small");
  EXPECT_EQ(replica(h, "todos").size(), 3u);
  server_->setConfig("max_payload: 2048\n");
  server_->restart();
  processor = std::make_unique<Processor>(server_->url());
  ASSERT_TRUE(waitUntil([&] { return parsed(flush(h)).find("error") == nullptr; }, std::chrono::seconds(30)));
  auto outcomes = settle(h);

  for (const std::string& id : {inserted, updated}) {
    ASSERT_EQ(outcomes[id].size(), 1u) << id;
    EXPECT_EQ(outcomes[id][0].find("outcome")->asString(), "lost") << jsonText(outcomes[id][0]);
    EXPECT_EQ(outcomes[id][0].find("reason")->asString(), "max_payload") << jsonText(outcomes[id][0]);
  }
  ASSERT_EQ(outcomes[small].size(), 1u);
  EXPECT_EQ(outcomes[small][0].find("outcome")->asString(), "applied");
  EXPECT_EQ(replica(h, "todos"), (std::map<int64_t, std::string>{{1, "kept"}, {4, "small"}}));
}

}  // namespace
}  // namespace qv::client::testing

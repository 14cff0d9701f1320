// Verdicts the subscription never brings, through the exported functions
// against a real nats-server and the JavaScript mutation processor: one
// published while the host was closed, and its first poll woken; one
// published while the connection was cut or the server restarting; and a
// write that can never be sent whose revert meets a row locked by another
// PostgreSQL session. A host that only polls lists each write's outcome
// once, as the server gave it, and its pending count comes back to 0. A
// revocation marker the subscription never brought, or whose look-up the
// server left unanswered, is found by the polls too.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "client/poll/deployment_fixture.h"
#include "client/writes/accepting_processor.h"
#include "jetstream/store/cut_proxy.h"
#include "storage/engines_fixture.h"
#include "support/delay_proxy.h"

namespace qv::client::testing {
namespace {

class VerdictLookups : public Deployment {
 protected:
  void SetUp() override {
    Deployment::SetUp();
    proxy_ = std::make_unique<jetstream::testing::CutProxy>(server_->port());
  }
  void TearDown() override {
    Deployment::TearDown();
    proxy_.reset();
  }
  // Through the proxy, which can cut the connection, unless a test names another.
  std::string clientUrl() const override { return url_.empty() ? proxy_->url() : url_; }

  std::string write(uint64_t h, int id, const std::string& title) {
    const std::string key = "{\"id\":" + std::to_string(id) + "}";
    const std::string values = "{\"title\":\"" + title + "\"}";
    json::Value answer = parsed(host().take(host().mutate(h, "todos", "update", key.c_str(), values.c_str())));
    const json::Value* msg_id = answer.find("msgId");
    EXPECT_NE(msg_id, nullptr) << jsonText(answer);
    return msg_id != nullptr ? msg_id->asString() : "";
  }
  void verdict(const std::string& msg_id, const std::string& body) {
    std::string why;
    // A server just restarted may not take it at once.
    EXPECT_TRUE(waitUntil([&] { return publishVerdict(server_->url(), msg_id, body, &why).has_value(); })) << why;
  }

  // Every outcome a reply lists, by message id: the outcome objects.
  void take(const json::Value& reply) {
    if (const json::Value* list = reply.find("outcomes"); list != nullptr) {
      for (const json::Value& o : list->asArray()) outcomes_[o.find("msgId")->asString()].push_back(o);
    }
  }
  // Polls, as a host that never flushes does, until nothing is pending and
  // `n` writes have outcomes, then three more times; false when that does
  // not come within the wait.
  bool settled(uint64_t h, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const bool done = waitUntil(
        [&] {
          json::Value r = poll(h, 100);
          take(r);
          const json::Value* pending = r.find("pending");
          return pending != nullptr && pending->asInt() == 0 && outcomes_.size() >= n;
        },
        limit);
    for (int i = 0; i < 3; ++i) take(poll(h, 100));
    return done;
  }
  // The one outcome listed for `msg_id` ("" when none, or more than one).
  std::string outcomeOf(const std::string& msg_id) {
    const auto it = outcomes_.find(msg_id);
    if (it == outcomes_.end() || it->second.size() != 1) return "";
    return it->second[0].find("outcome")->asString();
  }

  // The deployment: todos rows 1 and 2 on CDC_PUBLIC.
  void todos(const std::string& mutations = R"({"name":"MUTATIONS","subjects":["mutation.>"]},)") {
    setup(R"({"streams":[{"name":"CDC_PUBLIC","subjects":["cdc.todos.>"]},)" + mutations +
          R"({"name":"VERDICTS","subjects":["mutation_ack.>"],"allow_direct":true}],)"
          R"("kv":{"schemas":{"todos":)" +
          descriptor(false) + R"(},"tenants":{"p":"acme"},"live":{},"generations":{}}})");
    rows("cdc.todos.row", "todos", 1, 2);
  }
  // The deployment, and a replica of p that has its rows.
  uint64_t synced(const std::string& opts,
                  const std::string& mutations = R"({"name":"MUTATIONS","subjects":["mutation.>"]},)") {
    todos(mutations);
    const uint64_t h = connect(opts);
    sync(h);
    EXPECT_TRUE(caughtUp(h, "todos"));
    return h;
  }

  // Whether the polls say the handle was revoked within the wait.
  bool revokedByPolls(uint64_t h) {
    return waitUntil([&] { return jsonText(poll(h, 100)) == R"({"error":"Revoked"})"; }) && host().revoked(h) == 1;
  }

  std::unique_ptr<jetstream::testing::CutProxy> proxy_;
  std::string url_;
  std::map<std::string, std::vector<json::Value>> outcomes_;
};

// A verdict published while no process of the replica ran is looked up by
// the next one's polls; a wake during its first poll ends that look-up
// before it is sent, and a later poll makes it.
TEST_F(VerdictLookups, AWakeDuringTheFirstPollPutsTheLookUpOff) {
  const std::string opts = options("p", R"(["todos"])");
  uint64_t h = synced(opts);
  const std::string id = write(h, 1, "mine");  // taken by MUTATIONS, answered by nobody yet
  close(h);
  verdict(id, R"({"status":"accepted"})");

  h = connect(opts);
  sync(h);
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    host().wake(h);
  });
  take(poll(h, 20000));  // returns at the wake
  waker.join();
  EXPECT_TRUE(settled(h, 1)) << outcomes_.size() << " outcome(s)";
  EXPECT_EQ(outcomeOf(id), "applied");
  EXPECT_EQ(outcomes_.size(), 1u);
}

// A revocation marker stored while no process of the replica ran is looked
// for by the first sync; when the server leaves that look-up unanswered,
// the polls look again.
TEST_F(VerdictLookups, ARevocationTheSyncCouldNotLookUpIsFoundByPolls) {
  todos();
  verdict("revoked", "{}");
  qv::testing::DelayProxy slow(server_->port());
  slow.delayAnswersMentioning("VERDICTS", std::chrono::seconds(6), 1);
  url_ = slow.url();
  const uint64_t h = connect(options("p", R"(["todos"])"));
  const json::Value synced = sync(h);
  EXPECT_EQ(synced.find("error"), nullptr) << jsonText(synced);
  EXPECT_EQ(slow.delayed(), 1u);
  EXPECT_TRUE(revokedByPolls(h));
}

struct Outage {
  const char* name;
  bool restart;  // the server restarts while the relay is cut
};

void PrintTo(const Outage& o, std::ostream* os) { *os << o.name; }

class ConnectionLost : public VerdictLookups, public ::testing::WithParamInterface<Outage> {};

// The verdict of a sent write comes while the connection is down: the
// subscription never brings it, and once the connection is back the polls
// look it up.
TEST_P(ConnectionLost, AVerdictPublishedMeanwhileIsListedByPolls) {
  const uint64_t h = synced(options("p", R"(["todos"])"));
  const std::string rejected = write(h, 1, "mine");
  const std::string accepted = write(h, 2, "mine");
  proxy_->cut();
  if (GetParam().restart) {
    server_->kill();
    server_->restart();
  }
  EXPECT_TRUE(waitUntil([&] { return jsonText(poll(h, 100)) == R"({"error":"NotConnected"})"; }));
  verdict(rejected, R"({"status":"rejected","reason":"check"})");
  verdict(accepted, R"({"status":"accepted"})");
  proxy_->restore();

  EXPECT_TRUE(settled(h, 2)) << outcomes_.size() << " outcome(s)";
  EXPECT_EQ(outcomeOf(rejected), "rejected");
  EXPECT_EQ(outcomeOf(accepted), "applied");
  EXPECT_EQ(outcomes_.size(), 2u);
  // The rejected write's row is the server's again.
  EXPECT_EQ(replica(h, "todos"), (std::map<int64_t, std::string>{{1, "v1"}, {2, "mine"}}));
}

// So is a revocation marker: once the connection is back, the polls look
// for it.
TEST_P(ConnectionLost, ARevocationPublishedMeanwhileIsFoundByPolls) {
  const uint64_t h = synced(options("p", R"(["todos"])"));
  proxy_->cut();
  if (GetParam().restart) {
    server_->kill();
    server_->restart();
  }
  EXPECT_TRUE(waitUntil([&] { return jsonText(poll(h, 100)) == R"({"error":"NotConnected"})"; }));
  verdict("revoked", "{}");
  proxy_->restore();
  EXPECT_TRUE(revokedByPolls(h));
}

INSTANTIATE_TEST_SUITE_P(Outages, ConnectionLost,
                         ::testing::Values(Outage{"RelayCut", false}, Outage{"ServerRestart", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Lock {
  const char* name;
  const char* session_options;  // the replica session's own settings
};

void PrintTo(const Lock& l, std::ostream* os) { *os << l.name; }

class LockedRow : public VerdictLookups, public ::testing::WithParamInterface<Lock> {};

// A queued write the GC watermark has passed can never be sent: it is lost,
// its row reverted. When another session holds that row, the loss waits, as
// a verdict does, the writes after it go out and settle, and once the lock
// goes the lost write is listed once.
TEST_P(LockedRow, AWriteThatCanNeverBeSentWaitsAndTheRestGoOut) {
  std::string url = storage::testing::freshPostgresUrl();
  ASSERT_EQ(url.back(), '\'');
  url.insert(url.size() - 1, GetParam().session_options);
  // No mutation stream yet: the first write stays queued, never sent.
  const uint64_t h = synced(options("p", R"(["todos"])", R"("dbUrl":)" + jsonText(json::Value(url))), "");
  const std::string lost = write(h, 1, "mine");

  auto other = storage::Storage::openPostgres(url.c_str(), false);
  ASSERT_TRUE(other);
  // The watermark at the queued write's version: later writes go out.
  for (const char* sql :
       {"CREATE TABLE quorvane_gc_watermark (watermark TEXT)",
        "INSERT INTO quorvane_gc_watermark SELECT payload::json->>'version' FROM _quorvane_outbox", "BEGIN"}) {
    ASSERT_TRUE((*other)->execSimple(sql)) << sql << ": " << (*other)->errMsg();
  }
  ASSERT_TRUE((*other)->query("SELECT id FROM todos WHERE id = 1 FOR UPDATE"));
  auto release = [&] {
    if (*other) {
      EXPECT_TRUE((*other)->execSimple("ROLLBACK"));
    }
    other->reset();
  };

  Processor processor(server_->url());  // makes MUTATIONS
  auto second = std::async(std::launch::async, [&] { return write(h, 2, "mine"); });
  if (second.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
    release();
    FAIL() << "a write waited for the lock on another row";
  }
  const std::string sent = second.get();
  ASSERT_TRUE(waitUntil([&] { return !processor.taken().empty(); })) << "nothing went out";
  EXPECT_EQ(processor.taken(), std::vector<std::string>{sent});
  // While the lock lasts, the write after it settles.
  EXPECT_TRUE(waitUntil([&] {
    take(poll(h, 100));
    return outcomes_.count(sent) != 0;
  })) << "the write after it was never settled";
  EXPECT_EQ(outcomes_.count(lost), 0u);

  release();
  EXPECT_TRUE(settled(h, 2)) << outcomes_.size() << " outcome(s)";
  EXPECT_EQ(outcomeOf(sent), "applied");
  ASSERT_EQ(outcomeOf(lost), "lost");
  EXPECT_EQ(outcomes_[lost][0].find("reason")->asString(), "gc_watermark");
  EXPECT_EQ(outcomes_.size(), 2u);
  EXPECT_EQ(replica(h, "todos"), (std::map<int64_t, std::string>{{1, "v1"}, {2, "mine"}}));
  EXPECT_EQ(processor.taken(), std::vector<std::string>{sent});
}

INSTANTIATE_TEST_SUITE_P(Sessions, LockedRow,
                         ::testing::Values(Lock{"WithLockTimeout", " -c lock_timeout=300"},
                                           Lock{"WithoutLockTimeout", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::client::testing

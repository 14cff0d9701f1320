// What the poll step does about what the server changed under it, reached
// through qv_client_poll and the client's test hooks (the linked library):
//
// A hole pruned under the live consumer: messages 11 and 12 delivered with 19
// and 20 after position 10, while the stream dropped 13 and 14 (15 to 18
// belong to a table the client does not follow) and now begins at 15. The
// client applies 11 and 12, heals the hole from the producer's chain cut at
// 19, acknowledges 19 without applying it and applies 20. The server's prune
// is made right after the pull, through the client's test hook, so that the
// four messages are already delivered when it happens. Without a chain past
// the hole, nothing after it is applied or acknowledged until one comes.
//
// Also: a prune found by the idle check, a tail left deaf by unacknowledged
// messages, a tenant stream that becomes readable, a closed connection, and,
// on a three-server cluster, an idle check answered by a consumer whose copy
// of the stream lags. Timers of 25 s run on the client's wall clock, which
// the tests move.
#include <gtest/gtest.h>

#include <functional>

#include "capi/handle_table.h"
#include "capi/sync_box.h"
#include "client/poll/deployment_fixture.h"
#include "jetstream/stderr_capture.h"
#include "nats/connection.h"
#include "support/nats_cluster.h"

namespace qv::client::testing {
namespace {

class Hole : public Deployment {
 protected:
  bool linked() const override { return true; }

  // The full snapshot of `todos` as the record holds it up to `seq`.
  std::string snapshot(uint64_t seq) {
    std::map<int64_t, std::string> rows;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      json::Value e = parsed(line);
      if (static_cast<uint64_t>(e.find("seq")->asInt()) > seq) continue;
      const json::Value& ev = *e.find("events");
      if (ev.find("table")->asString() != "todos") continue;
      rows[ev.find("data")->find("id")->asInt()] = ev.find("data")->find("title")->asString();
    }
    std::string doc = R"({"columns":["id","title"],"rows":[)";
    bool first = true;
    for (const auto& [id, title] : rows) {
      doc += (first ? "[" : ",[") + std::to_string(id) + ",\"" + title + "\"]";
      first = false;
    }
    return doc + "]}";
  }

  // CDC_PUBLIC carrying `todos` and a table the client does not follow, in
  // `replicas_` copies.
  void deployWithOthers() {
    setup(R"({"streams":[{"name":"CDC_PUBLIC","subjects":["cdc.todos.>","cdc.others.>"],"num_replicas":)" +
          std::to_string(replicas_) +
          "},"
          R"({"name":"MUTATIONS","subjects":["mutation.>"]},)"
          R"({"name":"VERDICTS","subjects":["mutation_ack.>"],"allow_direct":true}],)"
          R"("kv":{"schemas":{"todos":)" +
          descriptor(false) + R"(},"tenants":{},"live":{},"generations":{}}})");
  }

  capi::SyncBox& box(uint64_t h) { return dynamic_cast<capi::SyncBox&>(*capi::clients().get(h)); }

  // The client's wall clock stands still from here on, moved by the test.
  void freezeClock(uint64_t h) {
    now_ = box(h).c->wall_ms();
    box(h).c->wall_ms = [this] { return now_; };
  }

  // Log lines not found in `log`.
  static std::string missing(const std::string& log, const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
      if (log.find(line) == std::string::npos) out += "missing: " + line + "\n";
    }
    return out.empty() ? out : out + log;
  }

  // A client of `todos` caught up at 10 (chain g1 cut at 0), its clock
  // frozen, and no pull of it open: what the test publishes next stays in
  // the stream until the test's next poll.
  uint64_t caughtUpAtTen(bool trace = false) {
    deployWithOthers();
    chain(1, 0, "01");
    if (trace) ::setenv("QV_TAIL_TRACE", "1", 1);
    uint64_t h = connect(options("p", R"(["todos"])"));
    ::unsetenv("QV_TAIL_TRACE");
    sync(h);
    rows("cdc.todos.row", "todos", 1, 10);
    EXPECT_TRUE(caughtUp(h, "todos"));
    EXPECT_TRUE(noPullOpen("CDC_PUBLIC"));
    freezeClock(h);
    return h;
  }

  // Then todos 11 to 14, others 15 to 18 and todos 19 and 20 are published
  // and 13 and 14 deleted again.
  uint64_t beforeAHole(bool trace = false) {
    uint64_t h = caughtUpAtTen(trace);
    EXPECT_EQ(rows("cdc.todos.row", "todos", 11, 14), (std::vector<uint64_t>{11, 12, 13, 14}));
    rows("cdc.others.row", "others", 15, 18);
    rows("cdc.todos.row", "todos", 19, 20);
    peer({"delete-msgs", "CDC_PUBLIC", "13", "14"});
    return h;
  }

  // Polls until a pull delivers; right after that pull the stream drops all
  // before 15 and `then` runs. The reply of that poll; null when no pull
  // delivered.
  json::Value pollAcrossThePrune(uint64_t h, const std::function<void()>& then = {}) {
    bool pruned = false;
    box(h).c->after_pull_for_test = [&](size_t delivered) {
      if (pruned || delivered == 0) return;
      pruned = true;
      peer({"purge-below", "CDC_PUBLIC", "15"});
      if (then) then();
    };
    // The pull that delivers them may come a poll later than the publish.
    json::Value r;
    for (int i = 0; i < 20 && !pruned; ++i) r = poll(h, 2000);
    box(h).c->after_pull_for_test = nullptr;
    return pruned ? r : json::Value();
  }

  int64_t now_ = 0;
  int replicas_ = 1;

  // The generation manifest of `todos` and its full snapshot object.
  void chain(int gen, uint64_t cut, const std::string& month) {
    const std::string object = "full" + std::to_string(gen);
    const std::string at = "2024-" + month + "-01T00:00:00Z";
    setup(R"({"kv":{"generations":{"_default.todos":{"gen":)" + std::to_string(gen) +
          R"(,"cdc_stream":"CDC_PUBLIC","cutoff_seq":)" + std::to_string(cut) + R"(,"cutoff_version":")" + at +
          R"(","base":{"object":")" + object + R"(","cutoff":")" + at + R"(","gen":)" + std::to_string(gen) +
          R"(}}}},"objects":{"gen-_default":{")" + object + R"(":)" + snapshot(cut) + "}}}");
  }
};

TEST_F(Hole, APrunedHoleIsHealedFromTheChainAndTheRestApplied) {
  uint64_t h = beforeAHole(true);
  jetstream::testing::StderrCapture err;
  json::Value r = pollAcrossThePrune(h, [&] { chain(2, 19, "02"); });
  const std::string log = err.text();
  ASSERT_FALSE(r.isNull());
  EXPECT_EQ(r.find("applied")->asInt(), 3) << jsonText(r);
  EXPECT_EQ(jsonText(*r.find("seeded")), R"(["todos"])");
  for (const char* line : {
           "trace: CDC_PUBLIC: offered 2 event(s) before a hole, gated 0, position 10 \xe2\x86\x92 12",
           "warning(libqv): CDC_PUBLIC: 6 message(s) pruned under the live consumer (position 12, delivered 19)",
           "trace: CDC_PUBLIC: offered 1 event(s), gated 0, position 19 \xe2\x86\x92 20",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(replica(h, "todos"), expected("todos"));
  EXPECT_EQ(replica(h, "todos").size(), 16u);  // 1 to 14 (13 and 14 from the chain), 19 and 20
  // Nothing is left unacknowledged, and nothing comes again: the tail's
  // fetch line shows it getting nothing.
  jetstream::testing::StderrCapture quiet;
  EXPECT_EQ(poll(h, 300).find("applied")->asInt(), 0);
  EXPECT_NE(quiet.text().find("trace: CDC_PUBLIC: fetched 0 msg(s) [0..0] of 0 in the batch (0 KiB), position 20; "
                              "inbox held "),
            std::string::npos)
      << quiet.text();
}

// A quiet tail's idle check runs at most once per 25 s of the client's wall
// clock, which the test moves.
TEST_F(Hole, AQuietTailIsCheckedAtMostOncePer25Seconds) {
  uint64_t h = caughtUpAtTen(true);
  // Whether a quiet poll after moving the clock by `ms` ran an idle check.
  auto checked = [&](int64_t ms) {
    now_ += ms;
    jetstream::testing::StderrCapture err;
    poll(h, 50);
    return err.text().find("trace: CDC_PUBLIC: idle ") != std::string::npos;
  };
  EXPECT_TRUE(checked(25000));
  EXPECT_FALSE(checked(0));
  EXPECT_FALSE(checked(24999));
  EXPECT_TRUE(checked(1));
}

// No chain past the hole yet: the messages after it are neither applied nor
// acknowledged, and the seeding pass runs again at the next poll and once
// the producer publishes, until its next generation heals the hole. The tail,
// which the server still counts as holding the two messages delivered past
// the hole, then starts over from the healed position.
TEST_F(Hole, AHoleNoChainCoversStaysOpenUntilTheNextGeneration) {
  uint64_t h = beforeAHole();
  std::map<int64_t, std::string> before_hole = expected("todos");
  for (int64_t id : {13, 14, 19, 20}) before_hole.erase(id);
  {
    jetstream::testing::StderrCapture err;
    json::Value r = pollAcrossThePrune(h);
    ASSERT_FALSE(r.isNull());
    EXPECT_EQ(r.find("applied")->asInt(), 2) << jsonText(r);
    EXPECT_EQ(jsonText(*r.find("seeded")), "[]");
    EXPECT_EQ(missing(err.text(), {"CDC_PUBLIC: 6 message(s) pruned under the live consumer (position 12, delivered 19)",
                                   "todos: chain g1 predates the stream (cutoff seq 0 < first 15 on CDC_PUBLIC)",
                                   "CDC_PUBLIC: the hole stays open \xe2\x80\x94 waiting for the producer's next "
                                   "generation before moving past it"}),
              "");
  }
  EXPECT_EQ(replica(h, "todos"), before_hole);
  {
    jetstream::testing::StderrCapture err;
    json::Value r = poll(h, 200);
    EXPECT_EQ(r.find("applied")->asInt(), 0) << jsonText(r);
    EXPECT_EQ(missing(err.text(), {"todos: chain g1 predates the stream"}), "");
  }
  EXPECT_EQ(replica(h, "todos"), before_hole);

  chain(2, 19, "02");
  {
    jetstream::testing::StderrCapture err;
    json::Value r = poll(h, 200);
    EXPECT_EQ(jsonText(*r.find("seeded")), R"(["todos"])") << jsonText(r);
    EXPECT_EQ(missing(err.text(), {"CDC_PUBLIC: gap healed \xe2\x80\x94 resuming at 19 (was 12, the stream holds "
                                   "from 15)",
                                   "CDC_PUBLIC: tail dropped"}),
              "");
  }
  // The new consumer sends 20 at once, long before the server would send
  // the unacknowledged messages again on its own (30 s).
  ASSERT_TRUE(caughtUp(h, "todos", std::chrono::seconds(5)));
  EXPECT_EQ(replica(h, "todos").size(), 16u);
}

// A seeding pass that cannot reach the server moves no position: the hole
// stays open rather than the rest being applied past it, and once the
// server answers again the chain heals it.
TEST_F(Hole, AHoleThePassCannotReachStaysOpen) {
  uint64_t h = beforeAHole();
  // The server stops answering while the hole's pass runs.
  SyncClient& c = *box(h).c;
  c.seeding_pass_for_test = [&](std::vector<std::string>* seeded) {
    server_->pause();
    auto r = c.gapAndSeed(seeded);
    server_->resume();
    return r;
  };
  {
    jetstream::testing::StderrCapture err;
    json::Value r = pollAcrossThePrune(h, [&] { chain(2, 19, "02"); });
    c.seeding_pass_for_test = nullptr;
    ASSERT_FALSE(r.isNull());
    EXPECT_EQ(r.find("applied")->asInt(), 2) << jsonText(r);
    EXPECT_EQ(missing(err.text(), {"CDC_PUBLIC: the hole stays open"}), "");
  }
  EXPECT_EQ(replica(h, "todos").size(), 12u);
  now_ += 60000;  // the stream the pass set aside is due again
  ASSERT_TRUE(caughtUp(h, "todos", std::chrono::seconds(10)));
}

// Messages the stream dropped before the tail ever fetched them show at the
// idle check: the seeding pass heals from the chain, or, with no chain past
// the drop yet, the gap stays open and the next poll tries again.
TEST_F(Hole, APruneFoundByTheIdleCheckIsHealedFromTheChain) {
  uint64_t h = caughtUpAtTen();
  rows("cdc.todos.row", "todos", 11, 14);
  peer({"purge-below", "CDC_PUBLIC", "15"});
  {
    now_ += 25000;
    jetstream::testing::StderrCapture err;
    json::Value r = poll(h, 200);
    EXPECT_EQ(r.find("applied")->asInt(), 0) << jsonText(r);
    EXPECT_EQ(jsonText(*r.find("seeded")), "[]");
    EXPECT_EQ(missing(err.text(), {"CDC_PUBLIC: the stream dropped 4 message(s) after position 10 before they were "
                                   "delivered \xe2\x80\x94 healing from the chain",
                                   "CDC_PUBLIC: the gap stays open \xe2\x80\x94 waiting for the producer's next "
                                   "generation"}),
              "");
  }
  EXPECT_EQ(replica(h, "todos").size(), 10u);
  chain(2, 14, "02");
  json::Value r = poll(h, 200);
  EXPECT_EQ(jsonText(*r.find("seeded")), R"(["todos"])") << jsonText(r);
  EXPECT_EQ(replica(h, "todos"), expected("todos"));
}

// A tenant whose stream does not exist yet is left out of seeding; once its
// stream opens, the next poll seeds it.
TEST_F(Hole, ATenantStreamSetAsideIsSeededOnceReadable) {
  const std::string full = R"({"gen":1,"base":{"object":"full","cutoff":"2024-01-01T00:00:00Z","gen":1}})";
  setup(R"({"streams":[{"name":"CDC_PUBLIC","subjects":["cdc._default.>"]},)"
        R"({"name":"CDC_acme","subjects":["cdc.acme.>"]},{"name":"MUTATIONS","subjects":["mutation.>"]},)"
        R"({"name":"VERDICTS","subjects":["mutation_ack.>"],"allow_direct":true}],)"
        R"("kv":{"schemas":{"notes":)" +
        descriptor(true) + R"(},"tenants":{"q":"[\"acme\",\"beta\"]"},"live":{},)" +
        R"("generations":{"acme.notes":)" + full + R"(,"beta.notes":)" + full + "}},"
        R"("objects":{"gen-acme":{"full":{"columns":["id","title","tenant"],"rows":[[1,"a1","acme"]]}},)"
        R"("gen-beta":{"full":{"columns":["id","title","tenant"],"rows":[[2,"b2","beta"]]}}}})");
  uint64_t h = connect(options("q", R"(["notes"])"));
  sync(h);
  EXPECT_EQ(replica(h, "notes"), (std::map<int64_t, std::string>{{1, "a1"}}));
  json::Value r = poll(h, 100);
  EXPECT_EQ(jsonText(*r.find("unreadable")), R"(["beta"])") << jsonText(r);

  setup(R"({"streams":[{"name":"CDC_beta","subjects":["cdc.beta.>"]}]})");
  freezeClock(h);
  now_ += 60000;  // past any backoff
  r = poll(h, 100);
  EXPECT_EQ(jsonText(*r.find("unreadable")), "[]") << jsonText(r);
  r = poll(h, 100);
  EXPECT_EQ(jsonText(*r.find("seeded")), R"(["notes"])") << jsonText(r);
  EXPECT_EQ(replica(h, "notes"), (std::map<int64_t, std::string>{{1, "a1"}, {2, "b2"}}));
}

// A connection closed under the client: every poll answers ConnectionClosed,
// after the caller's whole wait, so that a host's loop does not spin.
TEST_F(Hole, AClosedConnectionCostsThePollItsWait) {
  deployment(R"({"todos":)" + descriptor(false) + "}", "{}");
  uint64_t h = connect(options("p", R"(["todos"])"));
  sync(h);
  box(h).c->t->conn().close();
  for (uint64_t wait : {0, 300}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(host().take(host().poll(h, wait)), R"({"error":"ConnectionClosed"})");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(wait));
  }
}

// The same deployment on three servers whose routes pass through the test's
// proxies, CDC_PUBLIC kept in three copies.
class LaggingCopy : public Hole {
 protected:
  void SetUp() override {
    cluster_ = qv::testing::NatsCluster::start(3, qv::testing::NatsCluster::Routes::through_proxies);
    replicas_ = 3;
  }
  void TearDown() override {
    Hole::TearDown();
    cluster_.reset();
  }
  std::string clientUrl() const override { return cluster_->urls({0, 1, 2}); }
  std::string peerUrl() const override { return cluster_->server(1).url(); }

  std::unique_ptr<qv::testing::NatsCluster> cluster_;
};

// The tail's consumer is led by a server whose copy of the stream receives
// nothing more: the stream's leader reports 11 and 12, which that copy does
// not hold, and the consumer, counting over its copy, has nothing pending.
// The idle check keeps the position at 10; once the copy catches up, the
// consumer delivers 11 and 12 and the client applies them.
TEST_F(LaggingCopy, AnIdleCheckAnsweredFromALaggingCopyKeepsThePosition) {
  uint64_t h = caughtUpAtTen(true);
  SyncClient& c = *box(h).c;
  ASSERT_EQ(c.tails.size(), 1u);
  const std::string consumer = c.tails.front().sub->consumer_info.name;
  const json::Value stream = peer({"info", "CDC_PUBLIC"});
  const std::string leader = stream.find("leader")->asString();
  const std::string lagging = peer({"consumer-leader", "CDC_PUBLIC", consumer, leader}).find("leader")->asString();
  ASSERT_NE(lagging, leader);
  cluster_->holdRoutes(cluster_->indexOf(lagging), stream.find("raft_group")->asString());
  rows("cdc.todos.row", "todos", 11, 12);
  {
    now_ += 25000;
    jetstream::testing::StderrCapture err;
    poll(h, 200);
    EXPECT_EQ(
        missing(err.text(),
                {"position 10; server: first 1 last 12; consumer " + consumer + ": pending 0, ack_pending 0,",
                 "trace: CDC_PUBLIC: the stream's range from " + leader + ", the consumer's counts from " + lagging}),
        "");
  }
  EXPECT_EQ(c.storedSeq("CDC_PUBLIC").value(), 10u);
  EXPECT_GT(cluster_->releaseRoutes(), 0u);
  EXPECT_TRUE(caughtUp(h, "todos"));
}

}  // namespace
}  // namespace qv::client::testing

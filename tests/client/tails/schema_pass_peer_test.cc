// The schema sync pass and the live schema watch over a real "schemas"
// bucket written by the official JavaScript client.
#include "client/tails/tails_fixture.h"
#include "jetstream/kv_watch.h"
#include "jetstream/push.h"
#include "nats/subscription.h"

namespace qv::client::testing {
namespace {

using Names = std::vector<std::string>;

class SchemaPass : public TailsTest {
 protected:
  // Runs watch steps until `done` holds; each step must succeed.
  static bool watchUntil(SyncClient& c, const std::function<bool()>& done,
                         std::vector<std::string>* changed = nullptr) {
    return waitUntil([&] {
      auto r = c.drainSchemaWatch(changed, nullptr);
      EXPECT_TRUE(r) << (r ? "" : r.error().name());
      return done();
    });
  }
  static std::vector<std::string> columns(SyncClient& c, const std::string& table) {
    auto cols = c.st->tableColumns(table);
    return cols ? *cols : std::vector<std::string>();
  }
};

TEST_F(SchemaPass, AMissingSchemaIsReportedAndThePassGoesOn) {
  peer("[" + bucketOp("schemas") + "," + putOp("items", tableDesc({"name"})) + "]");
  SyncClient& c = client({"ghost", "items"});
  StderrCapture log;
  auto r = c.syncSchemas();
  ASSERT_TRUE(r) << r.error().name();
  EXPECT_TRUE(log.contains("info(libqv): schema missing for ghost"));
  EXPECT_EQ(columns(c, "items"), (Names{"id", "name"}));
  EXPECT_EQ(c.states.find("ghost"), nullptr);
  for (const char* t : {"_qvx_stream_seq", "_qvx_inbox", "_qvx_generations", "_qvx_shape"}) {
    EXPECT_TRUE(hasTable(c, t)) << t;
  }
  EXPECT_NE(c.schema_watch, nullptr);
}

// A bucket that cannot be bound says nothing about the descriptors: the pass
// fails rather than follow no table.
TEST_F(SchemaPass, ASchemasBucketThatCannotBeBoundFailsThePass) {
  SyncClient& c = client({"items"});
  auto r = c.syncSchemas();
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error().name(), "BucketNotFound");
  EXPECT_FALSE(hasTable(c, "_qvx_stream_seq"));
}

// One key the client may not read (its direct get is denied, so the read
// times out): the pass counts it as missing and goes on, and the poll's
// schema step reads it again until the read succeeds.
TEST_F(SchemaPass, ADescriptorWhoseReadFailedIsReadAgainByThePoll) {
  const auto config = [](const std::string& ann_permissions) {
    return "no_auth_user: peer\nauthorization {\n  users = [\n    {user: peer, password: p}\n"
           "    {user: ann, password: a" +
           ann_permissions + "}\n  ]\n}\n";
  };
  qv::testing::NatsServerOptions options;
  options.config = config(R"(, permissions: {publish: {deny: ["$JS.API.DIRECT.GET.KV_schemas.$KV.schemas.prices"]}})");
  server_ = qv::testing::NatsServer::start(options);
  peer("[" + bucketOp("schemas") + "," + putOp("items", tableDesc({"name"})) + "," +
       putOp("prices", tableDesc({"cost"})) + "]");
  SyncClient& c = client({"items", "prices"},
                         [&](Options& o) { o.url = "nats://ann:a@127.0.0.1:" + std::to_string(server_->port()); });
  {
    StderrCapture log;
    ASSERT_TRUE(c.syncSchemas());
    EXPECT_TRUE(log.contains("info(libqv): schema missing for prices")) << log.text();
  }
  EXPECT_NE(c.states.find("items"), nullptr);
  EXPECT_EQ(c.states.find("prices"), nullptr);

  // The reload names the store the command line gave, which it may not change.
  server_->reload("jetstream {store_dir: " + quoted(server_->storeDir()) + "}\n" + config(""));
  ASSERT_TRUE(watchUntil(c, [&] { return c.states.find("prices") != nullptr; }));
  EXPECT_EQ(columns(c, "prices"), (Names{"id", "cost"}));
  EXPECT_TRUE(c.schemas_unread.empty());
}

TEST_F(SchemaPass, AMalformedDescriptorFailsThePassButTheWatchSkipsIt) {
  peer("[" + bucketOp("schemas") + "," + putOp("items", "{\"sqlite\":") + "]");
  SyncClient& c = client({"items", "prices"});
  auto r = c.syncSchemas();
  ASSERT_FALSE(r);
  EXPECT_FALSE(hasTable(c, "_qvx_stream_seq"));  // the pass ended before the bookkeeping

  peer("[" + putOp("items", tableDesc({"name"})) + "]");
  ASSERT_TRUE(c.syncSchemas());
  StderrCapture log;
  peer("[" + putOp("items", "not json") + "," + putOp("prices", tableDesc({"name"})) + "]");
  ASSERT_TRUE(watchUntil(c, [&] { return c.states.find("prices") != nullptr; }));
  EXPECT_EQ(log.text().find("items"), std::string::npos) << log.text();
  EXPECT_EQ(columns(c, "items"), (Names{"id", "name"}));
}

TEST_F(SchemaPass, PutsForTablesNotFollowed) {
  peer("[" + bucketOp("schemas") + "," + putOp("items", tableDesc({"name"})) + "]");
  SyncClient& some = client({"items"});
  SyncClient& all = client({"items"}, [](Options& o) { o.follow_all = true; });
  ASSERT_TRUE(some.syncSchemas());
  ASSERT_TRUE(all.syncSchemas());
  peer("[" + putOp("extra", tableDesc({"note"})) + "]");
  // Following everything: followed and created in the step that sees it.
  ASSERT_TRUE(watchUntil(all, [&] { return all.states.find("extra") != nullptr; }));
  EXPECT_TRUE(SyncClient::follows(all.followed, "extra"));
  EXPECT_EQ(columns(all, "extra"), (Names{"id", "note"}));
  // Following a list: nothing happens.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(some.drainSchemaWatch(nullptr, nullptr));
  EXPECT_FALSE(SyncClient::follows(some.followed, "extra"));
  EXPECT_FALSE(hasTable(some, "extra"));
}

TEST_F(SchemaPass, ADeleteMarkerChangesNothing) {
  peer("[" + bucketOp("schemas") + "," + putOp("items", tableDesc({"name"})) + "," + putOp("prices", tableDesc({})) +
       "]");
  SyncClient& c = client({"items", "prices"});
  ASSERT_TRUE(c.syncSchemas());
  // The delete, then a put that shows the watch has read past it.
  peer("[" + deleteOp("items") + "," + putOp("prices", tableDesc({"cost"})) + "]");
  ASSERT_TRUE(watchUntil(c, [&] { return columns(c, "prices") == Names{"id", "cost"}; }));
  EXPECT_NE(c.states.find("items"), nullptr);
  EXPECT_EQ(columns(c, "items"), (Names{"id", "name"}));
}

TEST_F(SchemaPass, TwoChangesInOneStepReplayHeldEventsOnce) {
  peer("[" + bucketOp("schemas") + "," + putOp("items", tableDesc({"name"})) + "," + putOp("prices", tableDesc({})) +
       "]");
  SyncClient& c = client({"items", "prices"});
  ASSERT_TRUE(c.syncSchemas());
  // Two events waiting for columns: "extra" is coming, "never" is not.
  for (const char* ev : {R"({"table":"items","data":{"id":1,"name":"a","extra":"x"}})",
                         R"({"table":"items","data":{"id":2,"name":"b","never":"y"}})"}) {
    ASSERT_TRUE(c.holdEvent("items", parsed(ev), "unknown-column"));
  }
  peer("[" + putOp("items", tableDesc({"name", "extra"})) + "," + putOp("prices", tableDesc({"cost"})) + "]");
  // Both changes have arrived before the one step that applies them.
  ASSERT_TRUE(waitUntil([&] { return c.schema_watch->sub->subscription->pending_msgs.load() >= 2; }));
  std::vector<std::string> changed;
  std::string replays;
  {
    StderrCapture log;
    ASSERT_TRUE(c.drainSchemaWatch(&changed, nullptr));
    replays = log.text();
  }
  ASSERT_EQ(columns(c, "prices"), (Names{"id", "cost"}));
  EXPECT_EQ(columns(c, "items"), (Names{"id", "name", "extra"}));
  EXPECT_EQ(rows(c, "SELECT id, name, extra FROM items"), Names{"1|a|x"});
  EXPECT_EQ(changed, Names{"items"});
  // One replay for both changes (its own passes repeat while one lands).
  size_t lines = 0;
  for (size_t at = replays.find("fk held:"); at != std::string::npos; at = replays.find("fk held:", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << replays;
  const Names attempts = rows(c, "SELECT attempts FROM _qvx_inbox");
  // A step with no change replays nothing.
  ASSERT_TRUE(c.drainSchemaWatch(&changed, nullptr));
  EXPECT_EQ(rows(c, "SELECT attempts FROM _qvx_inbox"), attempts);
}

// The watch starts before the first pass reads: a descriptor put between
// that pass and the first poll is applied at the first poll.
TEST_F(SchemaPass, ADescriptorPutBeforeTheFirstPollIsApplied) {
  peer("[" + bucketOp("schemas") + "," + putOp("items", tableDesc({"name"})) + "]");
  SyncClient& c = client({"items"});
  ASSERT_TRUE(c.syncSchemas());
  peer("[" + putOp("items", tableDesc({"name", "size"})) + "]");
  ASSERT_TRUE(watchUntil(c, [&] { return columns(c, "items") == Names{"id", "name", "size"}; }));
}

// A watch whose consumer the server dropped (a long outage) never delivers
// again: it is replaced, and every descriptor read afresh.
TEST_F(SchemaPass, ALostWatchIsReplacedAfterAFullPass) {
  peer("[" + bucketOp("schemas") + "," + putOp("items", tableDesc({"name"})) + "]");
  SyncClient& c = client({"items"});
  ASSERT_TRUE(c.syncSchemas());
  jetstream::KVWatcher* lost = c.schema_watch.get();
  int64_t mono = jetstream::monotonicNowNs();
  lost->setClockForTest([&] { return mono; });
  ASSERT_TRUE(c.drainSchemaWatch(nullptr, nullptr));
  for (const std::string& name : consumerNames("KV_schemas")) {
    peer(R"([{"op":"delete-consumer","stream":"KV_schemas","name":")" + name + R"("}])");
  }
  peer("[" + putOp("items", tableDesc({"name", "size"})) + "]");  // missed by the lost watch
  mono += 20'000'000'000;                                         // a silence past the check
  StderrCapture log;
  ASSERT_TRUE(c.drainSchemaWatch(nullptr, nullptr));
  EXPECT_TRUE(log.contains("schema watch: ConsumerNotFound"));
  // A consumer of a new watch: the lost one's were all deleted. (Its
  // address says nothing: the new watch may take the old one's memory.)
  EXPECT_FALSE(consumerNames("KV_schemas").empty());
  EXPECT_EQ(columns(c, "items"), (Names{"id", "name", "size"}));
  // The new watch delivers.
  peer("[" + putOp("items", tableDesc({"name", "size", "colour"})) + "]");
  ASSERT_TRUE(watchUntil(c, [&] { return columns(c, "items") == Names{"id", "name", "size", "colour"}; }));
}

}  // namespace
}  // namespace qv::client::testing

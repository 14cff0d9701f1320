// Tails against a real nats-server, with streams, descriptors and events made
// by the official JavaScript client: the consumers' configuration as the
// server reports it, one consumer per stream, filters, reopening, the wake,
// idle checks, dark streams, admission of real deliveries, and a table that
// joins a stream already tailed.
#include <chrono>
#include <thread>

#include "client/switches.h"
#include "client/tails/switch_on.h"
#include "client/tails/tails_fixture.h"
#include "nats/subscription.h"

namespace qv::client::testing {
namespace {

using Kind = TailHealth::Kind;
using Names = std::vector<std::string>;

class Tails : public TailsTest {
 protected:
  // The schemas bucket with `tables` (text column "name"), and the public
  // stream over `subjects`.
  void deployment(const Names& tables, const std::string& subjects = R"("cdc.>")") {
    std::string ops = "[" + bucketOp("schemas");
    for (const std::string& t : tables) ops += "," + putOp(t, tableDesc({"name"}));
    ops += "," + streamOp("CDC_PUBLIC", subjects) + "]";
    peer(ops);
  }
  // A client following `tables` after its schema pass.
  SyncClient& synced(const Names& tables) {
    SyncClient& c = client(tables);
    auto r = c.syncSchemas();
    EXPECT_TRUE(r) << (r ? "" : r.error().name());
    return c;
  }
  static Tail& tail(SyncClient& c, const std::string& stream) {
    auto t = c.tailFor(stream);
    EXPECT_TRUE(t) << (t ? "" : t.error().name());
    if (!t) throw std::runtime_error("no tail");
    return **t;
  }
  // Pulls on the client's tails until `done` holds (at most 30 rounds).
  static bool pullUntil(SyncClient& c, const std::function<bool()>& done) {
    for (int i = 0; i < 30 && !done(); ++i) pullAndApply(c);
    return done();
  }
  static std::string rowsText(SyncClient& c, const std::string& table) {
    std::string out;
    for (const std::string& r : rows(c, "SELECT id, name FROM " + table + " ORDER BY id")) out += r + ";";
    return out;
  }
};

TEST_F(Tails, ConsumerConfigurationAsTheServerHasIt) {
  deployment({"items"});
  SyncClient& c = synced({"items"});
  StderrCapture log;
  Tail& t = tail(c, "CDC_PUBLIC");
  const std::string first = t.sub->consumer_info.name;
  EXPECT_EQ(t.watch_ms, 0);
  EXPECT_EQ(t.sub->max_bytes, 2097152u);
  EXPECT_EQ(t.sub->slots.pull_depth, 2u);
  jetstream::PullInbox* inbox = c.tail_inbox.get();
  ASSERT_NE(inbox, nullptr);
  EXPECT_EQ(inbox->max_bytes, 2097152u);
  EXPECT_EQ(inbox->inbox_subscription->pending_msgs_limit.load(), 500000u);
  EXPECT_EQ(inbox->inbox_subscription->pending_bytes_limit.load(), 268435456u);

  json::Value info = consumerInfo("CDC_PUBLIC", first);
  const json::Value& cfg = *info.find("config");
  EXPECT_EQ(cfg.find("durable_name")->asString(), first);
  EXPECT_EQ(cfg.find("deliver_policy")->asString(), "all");
  EXPECT_EQ(cfg.find("opt_start_seq"), nullptr);
  EXPECT_EQ(cfg.find("ack_policy")->asString(), "explicit");
  EXPECT_EQ(cfg.find("max_ack_pending")->asInt(), 512);
  EXPECT_EQ(cfg.find("inactive_threshold")->asInt(), 120000000000);
  EXPECT_EQ(cfg.find("filter_subject")->asString(), "cdc.items.>");
  EXPECT_TRUE(log.contains("CDC_PUBLIC: tail consumer " + first + " from seq 0"));

  // Stored position 41: the reopened consumer starts at 42, under a new name.
  ASSERT_TRUE(c.persistSeq("CDC_PUBLIC", 41));
  t.watch_ms = 77;
  ASSERT_TRUE(c.reopenTail(t));
  const std::string second = t.sub->consumer_info.name;
  EXPECT_NE(second, first);
  EXPECT_EQ(t.watch_ms, 0);
  const json::Value again_info = consumerInfo("CDC_PUBLIC", second);
  const json::Value& again = *again_info.find("config");
  EXPECT_EQ(again.find("deliver_policy")->asString(), "by_start_sequence");
  EXPECT_EQ(again.find("opt_start_seq")->asInt(), 42);
  EXPECT_TRUE(log.contains("CDC_PUBLIC: tail consumer " + second + " from seq 42"));
  // tailFor hands back the same tail and opens nothing.
  EXPECT_EQ(&tail(c, "CDC_PUBLIC"), &t);
  EXPECT_EQ(c.tails.size(), 1u);
}

TEST_F(Tails, TwoTablesShareOneConsumerThatSeesOnlyTheirSubjects) {
  deployment({"items", "prices"});
  SyncClient& c = synced({"items", "prices"});
  EXPECT_EQ(c.cdcStreams().value(), Names{"CDC_PUBLIC"});
  Tail& t = tail(c, "CDC_PUBLIC");
  const json::Value info = consumerInfo("CDC_PUBLIC", t.sub->consumer_info.name);
  const json::Value& cfg = *info.find("config");
  ASSERT_NE(cfg.find("filter_subjects"), nullptr);
  EXPECT_EQ(json::toString(*cfg.find("filter_subjects")), R"(["cdc.items.>","cdc.prices.>"])");
  EXPECT_EQ(consumerNames("CDC_PUBLIC"), Names{t.sub->consumer_info.name});

  publish("cdc.other.x", {upsert("other", 1, "o")});
  publish("cdc.items.x", {upsert("items", 1, "i")});
  publish("cdc.prices.x", {upsert("prices", 1, "p")});
  std::vector<uint64_t> seen;
  std::vector<jetstream::PullSubscription*> subs = {t.sub.get()};
  for (int round = 0; round < 10 && seen.size() < 2; ++round) {
    auto batch = c.tail_inbox->fetch(subs, 100, jetstream::TimeoutValue::duration(500'000'000));
    if (!batch) continue;
    for (const auto& m : batch->messages) seen.push_back(m.metadata.sequence.stream);
  }
  // Sequence 1 (the unfollowed table's subject) never arrives.
  EXPECT_EQ(seen, (std::vector<uint64_t>{2, 3}));
}

TEST_F(Tails, NoRoutesNoStreamNoConsumer) {
  deployment({"items"});
  SyncClient& c = client({"items"}, [](Options& o) { o.ondemand = {"items"}; });
  ASSERT_TRUE(c.syncSchemas());
  ASSERT_NE(c.states.find("items"), nullptr);
  EXPECT_EQ(c.cdcStreams().value(), Names{});
  EXPECT_EQ(pullAndApply(c), 0u);
  EXPECT_TRUE(c.tails.empty());
  EXPECT_EQ(consumerNames("CDC_PUBLIC"), Names{});
}

TEST_F(Tails, AFailedReopenKeepsTheOldSubscription) {
  deployment({"items"});
  SyncClient& c = synced({"items"});
  Tail& t = tail(c, "CDC_PUBLIC");
  jetstream::PullSubscription* before = t.sub.get();
  const std::string name = before->consumer_info.name;
  t.watch_ms = 5;
  peer(R"([{"op":"delete-stream","name":"CDC_PUBLIC"}])");
  auto r = c.reopenTail(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().name(), std::string("StreamNotFound"));
  EXPECT_EQ(t.sub.get(), before);
  EXPECT_EQ(t.sub->consumer_info.name, name);
  EXPECT_EQ(t.watch_ms, 5);
}

TEST_F(Tails, AWakeFromAnotherThreadEndsAWaitingPull) {
  deployment({"items"});
  SyncClient& c = synced({"items"});
  c.wake();  // before any inbox: nothing
  Tail& t = tail(c, "CDC_PUBLIC");
  std::vector<jetstream::PullSubscription*> subs = {t.sub.get()};
  constexpr auto kWait = std::chrono::seconds(60);
  // The pull waits on the client's thread; the wake comes from this one.
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::duration waited{};
  std::thread puller([&] {
    started = std::chrono::steady_clock::now();
    auto batch = c.tail_inbox->fetch(subs, 100, jetstream::TimeoutValue::duration(60'000'000'000));
    waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(batch);
    if (batch) {
      EXPECT_TRUE(batch->messages.empty());
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto woke = std::chrono::steady_clock::now();
  c.wake();
  puller.join();
  const auto after_wake = std::chrono::steady_clock::now() - woke;
  EXPECT_LT(waited, kWait);
  std::printf("wake ended the pull %.3f ms after it was given\n",
              std::chrono::duration<double, std::milli>(after_wake).count());
}

TEST_F(Tails, IdleChecksOnTheServer) {
  deployment({"items"});
  SyncClient& c = synced({"items"});
  SwitchOn trace("QV_TAIL_TRACE", "");
  int64_t now = 1'000'000;
  c.wall_ms = [&] { return now; };
  publish("cdc.items.x", {upsert("items", 1, "a"), upsert("items", 2, "b"), upsert("items", 3, "c")});

  // Deaf: three fetched, none acknowledged, nothing delivered since.
  Tail& t = tail(c, "CDC_PUBLIC");
  std::vector<jetstream::PullSubscription*> subs = {t.sub.get()};
  size_t fetched = 0;
  for (int round = 0; round < 10 && fetched < 3; ++round) {
    auto batch = c.tail_inbox->fetch(subs, 100, jetstream::TimeoutValue::duration(500'000'000));
    if (batch) fetched += batch->messages.size();
  }
  ASSERT_EQ(fetched, 3u);
  const std::string consumer = t.sub->consumer_info.name;
  EXPECT_EQ(c.tailHealth("CDC_PUBLIC", consumer, 0, now - t.delivered_ms), (TailHealth{Kind::fine, 0}));
  now += 30000;
  EXPECT_EQ(c.tailHealth("CDC_PUBLIC", consumer, 0, now - t.delivered_ms), (TailHealth{Kind::deaf, 3}));

  // Gone: the consumer deleted through the API.
  StderrCapture log;
  peer(R"([{"op":"delete-consumer","stream":"CDC_PUBLIC","name":")" + consumer + R"("}])");
  EXPECT_EQ(c.tailHealth("CDC_PUBLIC", consumer, 0, 0), (TailHealth{Kind::gone, 0}));
  EXPECT_TRUE(log.contains("trace: CDC_PUBLIC: idle check \xe2\x80\x94 consumer " + consumer +
                           " info failed (ConsumerNotFound): gone"));

  // Pruned: the stream purged past the stored position, nothing pending.
  ASSERT_TRUE(c.persistSeq("CDC_PUBLIC", 1));
  ASSERT_TRUE(c.reopenTail(t));
  peer(R"([{"op":"purge","stream":"CDC_PUBLIC","keep_from":4}])");
  EXPECT_EQ(c.tailHealth("CDC_PUBLIC", t.sub->consumer_info.name, 1, 0), (TailHealth{Kind::pruned, 4}));
  EXPECT_TRUE(log.contains("trace: CDC_PUBLIC: idle 0 s, position 1; server: first 4 last 3; consumer " +
                           t.sub->consumer_info.name + ": pending 0, ack_pending 0, delivered 0 (stream seq "));
  EXPECT_EQ(c.streamFirst("CDC_PUBLIC"), 4u);

  // A stream that cannot be read: fine at the position, one trace line.
  EXPECT_EQ(c.tailHealth("CDC_nowhere", "x", 9, 99999), (TailHealth{Kind::fine, 9}));
  EXPECT_TRUE(log.contains("trace: CDC_nowhere: idle check \xe2\x80\x94 stream info failed (StreamNotFound)"));
  EXPECT_FALSE(log.contains("trace: CDC_nowhere: idle 99 s"));
  EXPECT_EQ(c.streamFirst("CDC_nowhere"), UINT64_MAX);
}

TEST_F(Tails, AMissingTenantStreamGoesDarkAndComesBack) {
  peer("[" + bucketOp("schemas") + "," +
       putOp("orders", desc({{"id", "INTEGER", "bigint"}, {"tenant", "TEXT", "text"}, {"name", "TEXT", "text"}},
                            R"("pk_columns":["id"],"tenant_column":"tenant")")) +
       "," + streamOp("CDC_PUBLIC", R"("cdc._default.>")") + "]");
  SyncClient& c = client({"orders"});
  c.tenants = {"acme"};
  ASSERT_TRUE(c.syncSchemas());
  int64_t now = 1'000'000;
  c.wall_ms = [&] { return now; };
  EXPECT_EQ(c.cdcStreams().value(), (Names{"CDC_PUBLIC", "CDC_acme"}));

  StderrCapture log;
  pullAndApply(c, 1);
  const std::string warning =
      "\xe2\x9a\xa0\xef\xb8\x8f CDC_acme: unreadable (StreamNotFound) \xe2\x80\x94 set aside, the other streams go on; "
      "retried with backoff";
  EXPECT_TRUE(log.contains(warning));
  EXPECT_EQ(c.unreadableTenants().value(), Names{"acme"});
  EXPECT_EQ(c.tails.size(), 1u);  // the public stream goes on
  // Retried when due, backing off, without a second warning.
  now += 5000;
  pullAndApply(c, 1);
  EXPECT_EQ(c.dark.find("CDC_acme")->backoff_ms, 10000);
  now += 5000;  // not due yet: not tried
  pullAndApply(c, 1);
  EXPECT_EQ(c.dark.find("CDC_acme")->backoff_ms, 10000);
  const std::string text = log.text();
  EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos);

  peer("[" + streamOp("CDC_acme", R"("cdc.acme.>")") + "]");
  c.reseed_pending = false;
  now += 5000;
  pullAndApply(c, 1);
  EXPECT_TRUE(log.contains("\xe2\x9c\x85 CDC_acme: readable again \xe2\x80\x94 back in the tail"));
  EXPECT_TRUE(c.reseed_pending);
  EXPECT_EQ(c.unreadableTenants().value(), Names{});
  EXPECT_EQ(c.tails.size(), 2u);
  const json::Value info = consumerInfo("CDC_acme", c.tails[1].sub->consumer_info.name);
  const json::Value& cfg = *info.find("config");
  EXPECT_EQ(cfg.find("filter_subject")->asString(), "cdc.acme.orders.>");
}

TEST_F(Tails, AdmissionOfRealDeliveries) {
  deployment({"items"});
  SyncClient& c = synced({"items"});
  SwitchOn trace("QV_TAIL_TRACE", "");
  publish("cdc.items.x",
          {upsert("items", 1, "a"), upsert("items", 2, "b"), upsert("items", 3, "c"), upsert("items", 4, "d")});
  Tail& t = tail(c, "CDC_PUBLIC");
  const std::string first = t.sub->consumer_info.name;
  std::vector<jetstream::JetStreamMessage> got;
  std::vector<jetstream::PullSubscription*> subs = {t.sub.get()};
  for (int round = 0; round < 10 && got.size() < 4; ++round) {
    auto batch = c.tail_inbox->fetch(subs, 100, jetstream::TimeoutValue::duration(500'000'000));
    if (!batch) continue;
    for (auto& m : batch->messages) got.push_back(std::move(m));
  }
  ASSERT_EQ(got.size(), 4u);

  // The replica already holds 1 and 2 (a commit whose acknowledgements were
  // lost): they are acknowledged, once, and not applied.
  ASSERT_TRUE(c.persistSeq("CDC_PUBLIC", 2));
  StderrCapture log;
  std::vector<jetstream::JetStreamMessage> head;
  for (size_t i = 0; i < 3; ++i) head.push_back(std::move(got[i]));
  auto kept = c.admit("CDC_PUBLIC", first, head);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_TRUE(head[0].acked.load());
  EXPECT_TRUE(head[1].acked.load());
  EXPECT_TRUE(log.contains("trace: CDC_PUBLIC: 2 redelivery(ies) acked, not applied; 0 straggler(s)"));
  uint64_t max_seq = 2;
  ASSERT_TRUE(c.applyBatch(nullptr, "CDC_PUBLIC", *kept, 2, max_seq));
  EXPECT_EQ(rowsText(c, "items"), "3|c;");
  EXPECT_TRUE(waitUntil([&] {
    json::Value info = consumerInfo("CDC_PUBLIC", first);
    return info.find("num_ack_pending")->asInt() == 1;  // 4 alone is not acknowledged
  }));

  // The tail is replaced: what the old consumer still delivers is skipped.
  ASSERT_TRUE(c.reopenTail(t));
  std::vector<jetstream::JetStreamMessage> straggler;
  straggler.push_back(std::move(got[3]));
  kept = c.admit("CDC_PUBLIC", t.sub->consumer_info.name, straggler);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());
  EXPECT_FALSE(straggler[0].acked.load());
  EXPECT_TRUE(log.contains("0 redelivery(ies) acked, not applied; 1 straggler(s) of a dropped consumer left"));

  // The new consumer's deliveries with one missing in between: the gap.
  publish("cdc.items.x", {upsert("items", 5, "e")});
  std::vector<jetstream::JetStreamMessage> fresh;
  subs = {t.sub.get()};
  for (int round = 0; round < 10 && fresh.size() < 2; ++round) {
    auto batch = c.tail_inbox->fetch(subs, 100, jetstream::TimeoutValue::duration(500'000'000));
    if (!batch) continue;
    for (auto& m : batch->messages) {
      // The old consumer's pull requests may still be answered: skipped here.
      if (m.metadata.consumer == t.sub->consumer_info.name) fresh.push_back(std::move(m));
    }
  }
  ASSERT_EQ(fresh.size(), 2u);  // 4 and 5, consumer sequences 1 and 2
  std::vector<jetstream::JetStreamMessage> lost_first;
  lost_first.push_back(std::move(fresh[1]));
  kept = c.admit("CDC_PUBLIC", t.sub->consumer_info.name, lost_first);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());
  EXPECT_TRUE(c.flowFor("CDC_PUBLIC").value()->gap);
  EXPECT_TRUE(log.contains("CDC_PUBLIC: delivery lost in transit on " + t.sub->consumer_info.name +
                           " (consumer seq 2 after 0)"));
}

TEST_F(Tails, LostDeliveriesOfTheDropSwitchAreHealed) {
  deployment({"items"});
  SyncClient& c = synced({"items"});
  int64_t now = 1'000'000;
  c.wall_ms = [&] { return now; };
  std::vector<std::string> bodies;
  std::string want;
  for (int id = 1; id <= 20; ++id) {
    bodies.push_back(upsert("items", id, "v" + std::to_string(id)));
    want += std::to_string(id) + "|v" + std::to_string(id) + ";";
  }
  publish("cdc.items.x", bodies);
  StderrCapture log;
  {
    SwitchOn drop("QV_TEST_DROP_DELIVERY", "7");
    // A lost last delivery shows only as a deaf tail: time moves on so that
    // the idle check finds it.
    for (int round = 0; round < 40 && rowsText(c, "items") != want; ++round) {
      pullAndApply(c);
      now += 30000;
    }
  }
  EXPECT_EQ(rowsText(c, "items"), want);
  EXPECT_EQ(c.storedSeq("CDC_PUBLIC").value(), 20u);
  EXPECT_TRUE(log.contains("discarded as lost in transit"));
  EXPECT_TRUE(log.contains("CDC_PUBLIC: delivery lost in transit on "));
  EXPECT_TRUE(log.contains("CDC_PUBLIC: tail dropped"));
}

// A table whose state appears after its stream's tail was opened must get
// its changes: the tail is reopened with the new filters from the position.
TEST_F(Tails, ATableJoiningATailedStreamGetsItsChanges) {
  deployment({"items"});
  SyncClient& c = synced({"items", "prices"});  // no descriptor for prices yet
  publish("cdc.items.x", {upsert("items", 1, "a")});
  ASSERT_TRUE(pullUntil(c, [&] { return rowsText(c, "items") == "1|a;"; }));
  std::vector<std::string> seeded_calls;
  c.seeding_pass_for_test = [&](std::vector<std::string>*) -> Res<void> {
    seeded_calls.push_back("pass");
    return {};
  };

  StderrCapture log;
  peer("[" + putOp("prices", tableDesc({"name"})) + "," + publishOp("cdc.prices.x", {upsert("prices", 7, "p")}) + "," +
       publishOp("cdc.items.x", {upsert("items", 2, "b")}) + "]");
  ASSERT_TRUE(waitUntil([&] {
    EXPECT_TRUE(c.drainSchemaWatch(nullptr, nullptr));
    return c.states.find("prices") != nullptr;
  }));
  EXPECT_TRUE(log.contains("CDC_PUBLIC: tail dropped"));
  EXPECT_FALSE(seeded_calls.empty());  // the new table asked for a seeding pass
  ASSERT_TRUE(pullUntil(c, [&] { return rowsText(c, "prices") == "7|p;" && rowsText(c, "items") == "1|a;2|b;"; }))
      << rowsText(c, "prices") << " / " << rowsText(c, "items");
}

// A server that takes messages above the 2 MiB a pull asks for at most: a
// change event of 3 MiB between two small ones reaches the replica through
// the poll's tail and through the drain alike, and so do the events after it.
TEST_F(Tails, AnEventAboveThePullByteLimitGetsThrough) {
  qv::testing::NatsServerOptions options;
  options.config = "max_payload: 8388608\n";
  server_ = qv::testing::NatsServer::start(options);
  deployment({"items"});
  const std::string big(3 << 20, 'b');
  publish("cdc.items.x", {upsert("items", 1, "a"), upsert("items", 2, big), upsert("items", 3, "c")});
  const Names want = {"1|1", "2|" + std::to_string(big.size()), "3|1"};
  struct Case {
    const char* name;
    std::function<bool(SyncClient&)> read;
  };
  const Case cases[] = {
      {"poll",
       [](SyncClient& c) {
         return waitUntil([&] {
           auto r = c.poll(200);
           EXPECT_TRUE(r) << (r ? "" : r.error().name());
           return c.storedSeq("CDC_PUBLIC").value() == 3;
         });
       }},
      {"drain",
       [](SyncClient& c) {
         auto r = c.drainStream("CDC_PUBLIC");
         EXPECT_TRUE(r) << (r ? "" : r.error().name());
         return r.has_value();
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SyncClient& c = synced({"items"});
    c.seeding_pass_for_test = [](std::vector<std::string>*) -> Res<void> { return {}; };  // no chains here
    EXPECT_TRUE(k.read(c));
    EXPECT_EQ(rows(c, "SELECT id, length(name) FROM items ORDER BY id"), want);
    EXPECT_EQ(c.storedSeq("CDC_PUBLIC").value(), 3u);
  }
}

}  // namespace
}  // namespace qv::client::testing

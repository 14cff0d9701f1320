// The poll loop end to end: the client loaded with dlopen and driven through
// its exported functions, the deployment played by the JavaScript client.
// Every fault is healed with no row missing or doubled, checked against the
// producer's own record of every event it published.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>

#include "capi/handle_table.h"
#include "capi/sync_box.h"
#include "client/poll/deployment_fixture.h"
#include "jetstream/stderr_capture.h"
#include "storage/storage.h"

namespace qv::client::testing {
namespace {

using jetstream::testing::StderrCapture;

// A request's answer without the transfer statistics the client adds.
std::string answerText(const std::string& text) {
  auto v = json::parse(text);
  if (!v || !v->isObject()) return text;
  json::Object rest;
  for (const auto& m : v->asObject()) {
    if (m.key != "qv_transport") rest.append(m.key, m.value);
  }
  return json::toString(json::Value(std::move(rest)));
}

class Poll : public Deployment {
 protected:
  // A request to a served subject, its raw reply. The serving clients send
  // their subscriptions on connections of their own, which the asker's
  // request can overtake: answered NoResponders, it reached nobody, and it
  // is asked again.
  std::string askServed(uint64_t asker, const char* subject, const char* payload, uint64_t timeout_ms) {
    std::string raw;
    for (int attempt = 0; attempt < 200; ++attempt) {
      raw = host().take(host().request(asker, subject, payload, timeout_ms));
      if (raw != R"({"error":"NoResponders"})") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return raw;
  }
  // A public table "todos" and a tenant table "notes" of tenant acme.
  void twoTables() {
    deployment(R"({"todos":)" + descriptor(false) + R"(,"notes":)" + descriptor(true) + "}",
               R"({"p":"acme","q":"[\"acme\",\"beta\"]"})", R"(,{"name":"CDC_acme","subjects":["cdc.acme.>"]})");
  }

  // Polls until `done` or the limit; fails the test on an error reply.
  void pollUntil(uint64_t h, const std::function<bool(const json::Value&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    ASSERT_TRUE(waitUntil(
        [&] {
          json::Value r = poll(h, 200);
          EXPECT_EQ(r.find("error"), nullptr) << jsonText(r);
          return done(r);
        },
        limit));
  }

  // A long poll on another thread; its reply and how long it took.
  struct LongPoll {
    std::thread thread;
    std::string reply;
    std::chrono::milliseconds took{0};
  };
  void startLongPoll(LongPoll& lp, uint64_t h, uint64_t wait_ms) {
    lp.thread = std::thread([this, &lp, h, wait_ms] {
      const auto start = std::chrono::steady_clock::now();
      lp.reply = host().take(host().poll(h, wait_ms));
      lp.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    });
  }
};

TEST_F(Poll, ChangesLandAndEachTableIsListedOncePerReply) {
  twoTables();
  uint64_t h = connect(options("p", R"(["todos","notes"])"));
  ASSERT_EQ(jsonText(*sync(h).find("tenant")), "\"acme\"");
  uint64_t applied = 0;
  for (int round = 0; round < 3; ++round) {
    rows("cdc.todos.row", "todos", round * 10 + 1, round * 10 + 10, "r" + std::to_string(round));
    rows("cdc.acme.notes.row", "notes", round * 10 + 1, round * 10 + 10, "n", "acme");
    for (int i = 0; i < 5; ++i) {
      json::Value r = poll(h, 300);
      ASSERT_EQ(r.find("error"), nullptr) << jsonText(r);
      applied += static_cast<uint64_t>(r.find("applied")->asInt());
      std::set<std::string> seen;
      for (const json::Value& t : r.find("changed_tables")->asArray()) {
        EXPECT_TRUE(seen.insert(t.asString()).second) << jsonText(r);
      }
    }
  }
  ASSERT_TRUE(caughtUp(h, "todos"));
  ASSERT_TRUE(caughtUp(h, "notes"));
  EXPECT_EQ(replica(h, "todos").size(), 30u);
  EXPECT_EQ(applied, 60u);
}

TEST_F(Poll, AnOutcomeIsListedInExactlyOneReply) {
  twoTables();
  const char* peer_dir = std::getenv("QV_PEER_DIR");
  const std::string state = dir_.file("processor");
  std::filesystem::create_directories(state);
  auto processor = qv::testing::ChildProcess::spawn(
      {"node", std::string(peer_dir ? peer_dir : "tests/peer") + "/mutation_processor.mjs", "serve", server_->url(),
       state});
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(state + "/ready"); }));
  uint64_t h = connect(options("p", R"(["todos"])"));
  sync(h);
  json::Value m = parsed(host().take(host().mutate(h, "todos", "insert", R"({"id":7})", R"({"title":"mine"})")));
  ASSERT_NE(m.find("msgId"), nullptr) << jsonText(m);
  const std::string id = m.find("msgId")->asString();
  size_t listed = 0;
  pollUntil(h, [&](const json::Value& r) {
    for (const json::Value& o : r.find("outcomes")->asArray()) listed += o.find("msgId")->asString() == id ? 1 : 0;
    return listed > 0 && r.find("pending")->asInt() == 0;
  });
  for (int i = 0; i < 3; ++i) {
    json::Value r = poll(h, 100);
    EXPECT_EQ(r.find("outcomes")->asArray().size(), 0u) << jsonText(r);
  }
  EXPECT_EQ(listed, 1u);
  processor.stop();
}

// Writes that no stream took (the deployment has no mutation stream), then
// their table dropped upstream or re-keyed through the schemas bucket: no
// verdict can come for them, so the writes are discarded, and each is
// listed lost, with the reason, in exactly one reply.
struct Discard {
  const char* name;
  std::string descriptor;
  const char* reason;
};

void PrintTo(const Discard& d, std::ostream* os) { *os << d.name; }

class DiscardedWrites : public Poll, public ::testing::WithParamInterface<Discard> {};

TEST_P(DiscardedWrites, AreEachListedLostInExactlyOneReply) {
  setup(R"({"streams":[{"name":"CDC_PUBLIC","subjects":["cdc._default.>","cdc.todos.>"]},)"
        R"({"name":"VERDICTS","subjects":["mutation_ack.>"],"allow_direct":true}],"kv":{"schemas":{"todos":)" +
        descriptor(false) + R"(},"tenants":{"p":"acme"},"live":{},"generations":{}}})");
  uint64_t h = connect(options("p", R"(["todos"])"));
  sync(h);
  std::map<std::string, size_t> listed;
  for (int id : {7, 8}) {
    const std::string key = R"({"id":)" + std::to_string(id) + "}";
    json::Value m = parsed(host().take(host().mutate(h, "todos", "insert", key.c_str(), R"({"title":"mine"})")));
    ASSERT_NE(m.find("msgId"), nullptr) << jsonText(m);
    listed[m.find("msgId")->asString()] = 0;
  }
  EXPECT_EQ(poll(h, 0).find("pending")->asInt(), 2);

  peer({"kv-put", "schemas", "todos", GetParam().descriptor});
  auto count = [&](const json::Value& r) {
    for (const json::Value& o : r.find("outcomes")->asArray()) {
      const std::string id = o.find("msgId")->asString();
      ASSERT_TRUE(listed.contains(id)) << jsonText(r);
      ++listed[id];
      EXPECT_EQ(o.find("outcome")->asString(), "lost") << jsonText(o);
      EXPECT_EQ(o.find("reason")->asString(), GetParam().reason) << jsonText(o);
    }
  };
  pollUntil(h, [&](const json::Value& r) {
    count(r);
    return std::all_of(listed.begin(), listed.end(), [](const auto& e) { return e.second > 0; });
  });
  for (int i = 0; i < 3; ++i) {
    json::Value r = poll(h, 100);
    count(r);
    EXPECT_EQ(r.find("pending")->asInt(), 0) << jsonText(r);
  }
  for (const auto& [id, n] : listed) EXPECT_EQ(n, 1u) << id;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiscardedWrites,
    ::testing::Values(Discard{"DroppedUpstream", R"({"dropped":true})", "table_dropped"},
                      Discard{"Rekeyed",
                              R"({"pk_columns":["id","title"],"sqlite":{"columns":[{"name":"id","type":"INTEGER"},)"
                              R"({"name":"title","type":"TEXT"}]}})",
                              "table_rekeyed"}),
    [](const auto& info) { return std::string(info.param.name); });

// Tests that also open the replica on a connection of their own, as
// another program on the machine would: the linked library.
class Replica : public Poll {
 protected:
  bool linked() const override { return true; }
  std::unique_ptr<storage::Storage> openReplica(uint64_t h) {
    auto& box = dynamic_cast<capi::SyncBox&>(*capi::clients().get(h));
    auto other = storage::Storage::open(box.c->opts.db_path.c_str());
    EXPECT_TRUE(other);
    return other ? std::move(*other) : nullptr;
  }
};

// A queued edit that the GC watermark has passed is refused at the next
// flush and reported lost; the revert of its local copy leaves alone the
// newer row the server sent meanwhile.
TEST_F(Replica, AWriteRefusedByTheWatermarkLeavesTheServersNewerRow) {
  // No mutation stream: the edit cannot be sent and stays queued.
  setup(R"({"streams":[{"name":"CDC_PUBLIC","subjects":["cdc.todos.>"]},)"
        R"({"name":"VERDICTS","subjects":["mutation_ack.>"],"allow_direct":true}],)"
        R"("kv":{"schemas":{"todos":)" +
        descriptor(false) + R"(},"tenants":{},"live":{},"generations":{}}})");
  uint64_t h = connect(options("p", R"(["todos"])"));
  sync(h);
  rows("cdc.todos.row", "todos", 7, 7, "first");
  ASSERT_TRUE(caughtUp(h, "todos"));
  json::Value m = parsed(host().take(
      host().mutate_at(h, "todos", "update", R"({"id":7})", R"({"title":"mine"})", "2024-01-01T00:00:00Z")));
  ASSERT_NE(m.find("msgId"), nullptr) << jsonText(m);
  const std::string id = m.find("msgId")->asString();
  EXPECT_EQ(replica(h, "todos"), (std::map<int64_t, std::string>{{7, "mine"}}));
  rows("cdc.todos.row", "todos", 7, 7, "server");
  ASSERT_TRUE(caughtUp(h, "todos"));

  auto other = openReplica(h);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->execSimple("CREATE TABLE quorvane_gc_watermark (watermark TEXT)"));
  ASSERT_TRUE(other->execSimple("INSERT INTO quorvane_gc_watermark VALUES ('2024-06-01T00:00:00Z')"));
  StderrCapture err;
  json::Value flushed = parsed(host().take(host().flush(h, 0)));
  EXPECT_EQ(flushed.find("sent")->asInt(), 0) << jsonText(flushed);
  EXPECT_TRUE(err.contains("outbox: todos[7] " + id + " predates the GC watermark (2024-06-01T00:00:00Z)"))
      << err.text();
  json::Value r = poll(h, 0);
  EXPECT_EQ(jsonText(*r.find("outcomes")),
            R"([{"msgId":")" + id +
                R"(","version":"2024-01-01T00:00:00Z","table":"todos","columns":["title"],"outcome":"lost",)"
                R"("reason":"gc_watermark","lostColumns":["title"]}])");
  EXPECT_EQ(r.find("pending")->asInt(), 0);
  EXPECT_EQ(replica(h, "todos"), expected("todos"));
  EXPECT_EQ(expected("todos"), (std::map<int64_t, std::string>{{7, "server7"}}));
}

// A join holds even when its schema sync or its seeding pass fails (here
// with the schemas bucket out of reach, or on a replica another connection
// locks just before its pass): the tenant's table is seeded from its chain at
// a later poll, though the tenant's stream alone never shows a gap to heal.
TEST_F(Replica, AJoinWhoseSchemaSyncOrSeedingFailedIsSeededAtALaterPoll) {
  twoTables();
  // Each tenant's chain: a full snapshot cut before its stream's first message.
  auto chain = [&](const std::string& tenant_name, const std::string& rows) {
    setup(R"({"kv":{"generations":{")" + tenant_name + R"(.notes":{"gen":1,"cdc_stream":"CDC_)" + tenant_name +
          R"(","cutoff_seq":0,"cutoff_version":"2024-01-01T00:00:00Z","base":{"object":"full1",)"
          R"("cutoff":"2024-01-01T00:00:00Z","gen":1}}}},"objects":{"gen-)" +
          tenant_name + R"(":{"full1":{"columns":["id","title","tenant"],"rows":)" + rows + "}}}}");
  };
  setup(R"({"streams":[{"name":"CDC_beta","subjects":["cdc.beta.>"]}]})");
  chain("acme", "[]");
  chain("beta", R"([[1,"b1","beta"],[2,"b2","beta"]])");
  for (const bool in_pass : {false, true}) {
    SCOPED_TRACE(in_pass ? "the seeding pass fails" : "the schema sync fails");
    uint64_t h = connect(options("p", R"(["notes"])"));
    sync(h);
    poll(h, 0);  // the pass the new table asked for
    auto other = openReplica(h);
    ASSERT_TRUE(other);
    client::SyncClient& c = *dynamic_cast<capi::SyncBox&>(*capi::clients().get(h)).c;
    const std::string schemas = c.kv_schemas;
    if (in_pass) {
      c.seeding_pass_for_test = [&](std::vector<std::string>* seeded) {
        c.seeding_pass_for_test = nullptr;
        EXPECT_TRUE(other->execSimple("BEGIN EXCLUSIVE"));
        return c.gapAndSeed(seeded);
      };
    } else {
      // A join that cannot record its tenant in the replica changes nothing.
      ASSERT_TRUE(other->execSimple("BEGIN EXCLUSIVE"));
      EXPECT_EQ(host().take(qv_client_join(h, "beta")), R"({"error":"StepFailed"})");
      ASSERT_TRUE(other->execSimple("ROLLBACK"));
      EXPECT_EQ(host().take(qv_client_leave(h, "beta")), R"({"tenants":["acme"]})");
      c.kv_schemas = "unreachable";
    }
    json::Value joined = parsed(host().take(qv_client_join(h, "beta")));
    if (in_pass) {
      ASSERT_TRUE(other->execSimple("ROLLBACK"));
    }
    c.kv_schemas = schemas;
    EXPECT_EQ(jsonText(joined), in_pass ? R"({"error":"StepFailed"})" : R"({"error":"BucketNotFound"})");
    // A member all the same: joining again changes nothing.
    EXPECT_EQ(host().take(qv_client_join(h, "beta")), R"({"tenants":["acme","beta"]})");
    bool seeded = false;
    pollUntil(h, [&](const json::Value& r) {
      seeded = seeded || jsonText(*r.find("seeded")) == R"(["notes"])";
      return replica(h, "notes").size() == 2;
    });
    EXPECT_TRUE(seeded);
    EXPECT_EQ(replica(h, "notes"), (std::map<int64_t, std::string>{{1, "b1"}, {2, "b2"}}));
    close(h);
  }
}

TEST_F(Poll, AWakeFromAnotherThreadEndsALongWait) {
  twoTables();
  uint64_t h = connect(options("p", R"(["todos"])"));
  sync(h);
  poll(h, 0);  // the tail inbox exists from the first pull
  LongPoll lp;
  startLongPoll(lp, h, 20000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(host().wake(h), 0);
  lp.thread.join();
  EXPECT_EQ(parsed(lp.reply).find("error"), nullptr) << lp.reply;
  EXPECT_LT(lp.took, std::chrono::seconds(10));
}

TEST_F(Poll, AServedRequestEndsALongWaitAndIsListed) {
  deployment("{}", "{}");
  uint64_t server = connect(options("srv", "[]"));
  uint64_t asker = connect(options("ask", "[]"));
  EXPECT_EQ(host().take(host().serve(server, R"({"tenants":["t1","t2"],"queries":["a","b"]})")), R"({"serving":4})");
  EXPECT_EQ(host().take(host().serve(server, R"({"tenants":["t3"],"queries":["c"]})")), R"({"serving":5})");
  for (uint64_t wait : {0, 20000}) {
    SCOPED_TRACE(wait);
    LongPoll lp;
    startLongPoll(lp, server, wait);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string answer;
    std::thread ask([&] { answer = answerText(askServed(asker, "query.t2.b", R"({"q":1})", 10000)); });
    lp.thread.join();
    EXPECT_LT(lp.took, std::chrono::seconds(10));
    json::Value r = parsed(lp.reply);
    std::vector<json::Value> requests = r.find("requests")->asArray();
    if (requests.empty()) {  // a zero wait may have missed it: the next poll has it
      requests = poll(server, 5000).find("requests")->asArray();
    }
    ASSERT_EQ(requests.size(), 1u) << lp.reply;
    EXPECT_EQ(requests[0].find("tenant")->asString(), "t2");
    EXPECT_EQ(requests[0].find("name")->asString(), "b");
    EXPECT_EQ(jsonText(*requests[0].find("payload")), R"({"q":1})");
    const uint64_t id = static_cast<uint64_t>(requests[0].find("id")->asInt());
    EXPECT_EQ(host().take(host().reply(server, id, R"({"ok":true})")), "{\"replied\":" + std::to_string(id) + "}");
    ask.join();
    EXPECT_EQ(answer, R"({"ok":true})");
  }
}

TEST_F(Poll, RequestsAreNumberedAcrossSubjectsAndShareAQueueGroup) {
  deployment("{}", "{}");
  uint64_t one = connect(options("s1", "[]"));
  uint64_t two = connect(options("s2", "[]"));
  uint64_t asker = connect(options("ask", "[]"));
  for (uint64_t h : {one, two}) host().take(host().serve(h, R"({"tenants":["t1"],"queries":["a","b"]})"));
  constexpr int kRequests = 24;
  // One asker thread (calls on one handle never overlap), requests in turn.
  std::atomic<int> answered{0};
  std::string wrong;  // the asker's, read after the join
  std::thread asking([&] {
    for (int i = 0; i < kRequests; ++i) {
      const std::string subject = i % 2 == 0 ? "query.t1.a" : "query.t1.b";
      const std::string payload = i % 3 == 0 ? "not json" : "{\"n\":" + std::to_string(i) + "}";
      const std::string raw = askServed(asker, subject.c_str(), payload.c_str(), 20000);
      const std::string a = answerText(raw);
      const bool right = i % 3 == 0 ? a == R"({"echo":null})" : a == payload;
      if (right) {
        answered.fetch_add(1);
      } else {
        wrong += "request " + std::to_string(i) + ": " + raw + "\n";
      }
    }
  });
  std::map<uint64_t, std::vector<uint64_t>> ids;  // client -> ids in reply order
  EXPECT_TRUE(waitUntil([&] {
    for (uint64_t h : {one, two}) {
      json::Value r = poll(h, 100);
      for (const json::Value& q : r.find("requests")->asArray()) {
        const uint64_t id = static_cast<uint64_t>(q.find("id")->asInt());
        ids[h].push_back(id);
        const json::Value& p = *q.find("payload");
        const std::string answer = p.isNull() ? R"({"echo":null})" : jsonText(p);
        host().take(host().reply(h, id, answer.c_str()));
      }
    }
    return answered.load() == kRequests;
  }));
  asking.join();
  EXPECT_EQ(wrong, "");
  // Each request reached one member; each member numbers from 1 without a gap.
  EXPECT_EQ(ids[one].size() + ids[two].size(), static_cast<size_t>(kRequests));
  for (uint64_t h : {one, two}) {
    EXPECT_FALSE(ids[h].empty());
    for (size_t i = 0; i < ids[h].size(); ++i) EXPECT_EQ(ids[h][i], i + 1);
  }
}

TEST_F(Poll, LostDeliveriesAreHealed) {
  twoTables();
  ::setenv("QV_TEST_DROP_DELIVERY", "7", 1);
  uint64_t h = connect(options("p", R"(["todos","notes"])"));
  ::unsetenv("QV_TEST_DROP_DELIVERY");
  sync(h);
  for (int round = 0; round < 4; ++round) {
    rows("cdc.todos.row", "todos", round * 25 + 1, round * 25 + 25);
    rows("cdc.acme.notes.row", "notes", round * 25 + 1, round * 25 + 25, "n", "acme");
    poll(h, 100);
  }
  // A dropped last delivery shows only when a later one arrives (or after
  // the idle check's 25 s): the producer writes on now and then.
  auto healed = [&](const std::string& subject, const std::string& table, const std::string& tenant) {
    for (int i = 0; i < 60; ++i) {
      poll(h, 200);
      if (replica(h, table) == expected(table)) return true;
      if (i % 4 == 3) rows(subject, table, 1000 + i, 1000 + i, "late", tenant);
    }
    return false;
  };
  EXPECT_TRUE(healed("cdc.todos.row", "todos", ""));
  EXPECT_TRUE(healed("cdc.acme.notes.row", "notes", "acme"));
  // Construction read the switch: a new client no longer drops.
  close(h);
  ::setenv("QV_TEST_DROP_DELIVERY", "0", 1);
  uint64_t clean = connect(options("p", R"(["todos"])"));
  ::unsetenv("QV_TEST_DROP_DELIVERY");
  sync(clean);
  EXPECT_TRUE(caughtUp(clean, "todos"));
}

TEST_F(Poll, AConsumerDeletedUnderAWaitingPollIsReopened) {
  twoTables();
  uint64_t h = connect(options("p", R"(["todos"])"));
  sync(h);
  rows("cdc.todos.row", "todos", 1, 10);
  ASSERT_TRUE(caughtUp(h, "todos"));
  LongPoll lp;
  startLongPoll(lp, h, 3000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  json::Value deleted = peer({"delete-consumers", "CDC_PUBLIC"});
  EXPECT_FALSE(deleted.find("deleted")->asArray().empty());
  lp.thread.join();
  EXPECT_EQ(parsed(lp.reply).find("error"), nullptr) << lp.reply;
  rows("cdc.todos.row", "todos", 11, 30);
  EXPECT_TRUE(caughtUp(h, "todos"));
}

TEST_F(Poll, TheServerKilledAndRestartedMidStream) {
  twoTables();
  uint64_t h = connect(options("p", R"(["todos","notes"])"));
  sync(h);
  rows("cdc.todos.row", "todos", 1, 20);
  poll(h, 100);
  server_->kill();
  for (int i = 0; i < 3; ++i) poll(h, 100);  // errors or empty, never a crash
  server_->restart();
  rows("cdc.todos.row", "todos", 21, 40);
  rows("cdc.acme.notes.row", "notes", 1, 10, "n", "acme");
  EXPECT_TRUE(caughtUp(h, "todos", std::chrono::seconds(60)));
  EXPECT_TRUE(caughtUp(h, "notes", std::chrono::seconds(60)));
}

TEST_F(Poll, EveryStreamDarkListsItsTenantsAsUnreadable) {
  // Tenant beta's stream does not exist; acme's does.
  twoTables();
  uint64_t h = connect(options("q", R"(["notes"])"));
  sync(h);
  json::Value r = poll(h, 100);
  EXPECT_EQ(jsonText(*r.find("unreadable")), R"(["beta"])") << jsonText(r);
  // Without the one readable stream every stream is dark.
  peer({"kv-put", "tenants", "solo", R"("[\"gamma\",\"delta\"]")"});
  uint64_t dark = connect(options("solo", R"(["notes"])"));
  sync(dark);
  r = poll(dark, 100);
  EXPECT_EQ(jsonText(*r.find("unreadable")), R"(["delta","gamma"])") << jsonText(r);
  EXPECT_EQ(r.find("applied")->asInt(), 0);
}

TEST_F(Poll, ARevocationArrivingWhilePollingRefusesEveryLaterCall) {
  twoTables();
  uint64_t h = connect(options("p", R"(["todos"])"));
  sync(h);
  rows("cdc.todos.row", "todos", 1, 5);
  ASSERT_TRUE(caughtUp(h, "todos"));
  peer({"send", "mutation_ack.p.revoked", "{}"});
  ASSERT_TRUE(waitUntil([&] { return host().take(host().poll(h, 100)) == R"({"error":"Revoked"})"; }));
  EXPECT_EQ(host().revoked(h), 1);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(host().take(host().poll(h, 0)), R"({"error":"Revoked"})");
  EXPECT_EQ(host().take(host().flush(h, 0)), R"({"error":"Revoked"})");
  EXPECT_EQ(host().take(host().sync(h)), R"({"error":"Revoked"})");
  // Not purged: the replica stays readable.
  EXPECT_EQ(replica(h, "todos").size(), 5u);
}

}  // namespace
}  // namespace qv::client::testing

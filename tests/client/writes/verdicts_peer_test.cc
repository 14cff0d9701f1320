// Writes against the mutation processor of tests/peer (the official
// JavaScript client and @msgpack/msgpack), which decodes each mutation and
// answers it by a per-test policy: the wire form of a write, every verdict
// status and its effects, revocation live and stored, a stale update rebased
// through the processor, a verdict stored while the client was closed, and an
// operator-mode server where a client may not publish a verdict of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "client/writes/writes_fixture.h"
#include "jetstream/store/store_peer.h"
#include "support/process.h"
#include "support/wait.h"

namespace qv::client {
namespace {

using namespace testing;
using qv::testing::TempDir;

std::string peerDir() {
  const char* dir = std::getenv("QV_PEER_DIR");
  return dir != nullptr ? dir : "tests/peer";
}

// The processor: started on a server, answering by dir/policy.json.
class Processor {
 public:
  Processor(const std::string& url, const std::string& creds = "") {
    qv::testing::SpawnOptions spawn;
    spawn.stderr_path = dir_.file("processor.err");
    std::vector<std::string> argv = {"node", peerDir() + "/mutation_processor.mjs", "serve", url, dir_.path()};
    if (!creds.empty()) argv.push_back(creds);
    process_ = qv::testing::ChildProcess::spawn(argv, spawn);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(dir_.file("ready"))) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "processor did not start: " << qv::testing::readFile(dir_.file("processor.err"));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Processor() { process_.stop(); }

  void policy(const std::string& rules) { qv::testing::writeFile(dir_.file("policy.json"), rules); }
  // The mutations received so far, one JSON object each.
  std::vector<json::Value> received() {
    std::vector<json::Value> out;
    std::string log = qv::testing::readFile(dir_.file("mutations.jsonl"));
    size_t start = 0;
    for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(parse(log.substr(start, end - start)));
    }
    return out;
  }
  // Waits until `n` mutations arrived.
  std::vector<json::Value> awaitReceived(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return received();
  }

 private:
  TempDir dir_{"qvprocessor"};
  qv::testing::ChildProcess process_;
};

// One JetStream publish through the peer (a verdict or a revocation marker stored in VERDICTS).
void peerPublish(const std::string& url, const std::string& subject, const std::string& body) {
  std::string output;
  auto r = jetstream::testing::runPeer("mutation_processor.mjs", {"publish", url, subject, body}, &output);
  ASSERT_TRUE(r) << output;
}

// Drains until `n` verdicts were counted, or ten seconds pass.
void drainUntil(SyncClient& c, uint64_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto total = [&] {
    const VerdictCounts& k = c.verdict_counts;
    return k.accepted + k.stale + k.rejected + k.row_deleted + k.failed + k.rate_limited + k.other;
  };
  while (total() < n && std::chrono::steady_clock::now() < deadline) {
    auto r = c.drainVerdictsWith(100, 100);
    ASSERT_TRUE(r) << r.error().name();
  }
  ASSERT_EQ(total(), n);
}

class Verdicts : public ::testing::Test {
 protected:
  virtual Engine engine() const { return Engine::sqlite; }
  // A server per test: the processor reads the mutation stream from its start.
  void SetUp() override {
    server_ = qv::testing::NatsServer::start();
    processor_ = std::make_unique<Processor>(server_->url());
    c_ = connectClient(clientOptions(engine(), dir_, server_->url()));
    ASSERT_TRUE(c_);
    ASSERT_TRUE(c_->ensureOutbox());
    ASSERT_TRUE(c_->subscribeVerdicts());
  }
  void TearDown() override {
    c_.reset();
    processor_.reset();
    server_.reset();
  }
  std::string write(const char* table, const char* op, int id, const char* vals) {
    json::Value k = parse("{\"id\":" + std::to_string(id) + "}");
    json::Value v = vals != nullptr ? parse(vals) : json::Value();
    auto r = c_->mutateAt(table, op, k, vals != nullptr ? &v : nullptr, std::nullopt);
    EXPECT_TRUE(r) << r.error().name();
    return r ? *r : "";
  }
  // Row 20 edited and the edit answered "stale" by the processor (which
  // accepts what comes after): the edit is held for rebase, then the server's
  // newer row lands, as the change apply would put it. The edit's message id.
  std::string staleEditUnderANewerRow() {
    processor_->policy(R"({"rules":[{"key":{"id":20},"op":"update","verdict":{"status":"stale"}}]})");
    EXPECT_TRUE(c_->st->execSimple("INSERT INTO todos (id, title, note, v) VALUES (20, 't', 'n', '2024-01-01')"));
    const std::string mine = write("todos", "update", 20, R"({"title":"mine"})");
    drainUntil(*c_, 1);
    EXPECT_TRUE(c_->rebase.contains(mine));
    processor_->policy(R"({"rules":[]})");
    EXPECT_TRUE(c_->st->execSimple("UPDATE todos SET note = 'server', v = '2999-01-01T00:00:00Z' WHERE id = 20"));
    return mine;
  }
  TempDir dir_{"qvverdicts"};
  std::unique_ptr<Processor> processor_;
  std::unique_ptr<SyncClient> c_;
  std::unique_ptr<qv::testing::NatsServer> server_;
};

TEST_F(Verdicts, WireFormOfAWrite) {
  processor_->policy(R"({"rules":[{"silent":true}]})");
  int64_t now = 1'000'000;
  c_->wall_ms = [&] { return now; };
  const std::string id = write("todos", "insert", 1, R"({"title":"a","note":{"$bin":"AAEC"}})");
  auto got = processor_->awaitReceived(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].find("subject")->asString(), "mutation.alice.todos.insert");
  EXPECT_EQ(got[0].find("msgId")->asString(), id);
  EXPECT_EQ(json::toString(*got[0].find("payload")),
            R"({"key":{"id":1},"version":")" + queuedVersion(*c_, id) +
                R"(","client_id":"c1","data":{"title":"a","note":{"$bin":"AAEC"}}})");
  // The blob went out as MessagePack bin 8 of three bytes, not as a map.
  EXPECT_NE(got[0].find("hex")->asString().find("c403000102"), std::string::npos);

  // Inside the resend grace nothing goes out; after it the same id does, and
  // the stream's duplicate window drops it.
  now += 4999;
  EXPECT_EQ(c_->flushOutbox().value_or(9), 0u);
  now += 1;
  EXPECT_EQ(c_->flushOutbox().value_or(9), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(processor_->received().size(), 1u);
}

TEST_F(Verdicts, EveryStatus) {
  struct Case {
    int id;
    const char* op;
    const char* verdict;
    const char* row;      // the local row afterwards ("" none)
    bool queued;          // the outbox row stays
    const char* outcome;  // the outcome after "outcome": ("" none)
  };
  const Case cases[] = {
      {1, "insert", R"({"status":"accepted","reason":"ok"})", "1|mine|-", false, R"("applied","reason":"ok")"},
      {2, "update", R"({"status":"rejected","reason":"check","sqlstate":"23514","detail":"no"})", "2|before|-", false,
       R"("rejected","reason":"check","sqlstate":"23514","detail":"no")"},
      {3, "insert", R"({"status":"rejected"})", "", false, R"("rejected")"},
      {4, "update", R"({"status":"row_deleted"})", "", false, R"("deleted")"},
      {5, "insert", R"({"status":"stale"})", "5|mine|-", false, R"("lost","lostColumns":["title"])"},
      {6, "update", R"({"status":"stale"})", "6|mine|-", false, ""},
      {7, "update", R"({"status":"failed","reason":"db down"})", "7|mine|-", true, ""},
      {8, "update", R"({"status":"failed","reason":"rate_limited","retry_after_ms":2.5})", "8|mine|-", true, ""},
      {9, "update", R"({"status":"weird"})", "9|mine|-", false, ""},
      {10, "update", R"([1])", "10|mine|-", false, ""},
  };
  std::string rules;
  for (const Case& k : cases) {
    rules += std::string(rules.empty() ? "" : ",") + R"({"key":{"id":)" + std::to_string(k.id) + R"(},"verdict":)" +
             k.verdict + "}";
  }
  processor_->policy(R"({"rules":[)" + rules + "]}");
  std::vector<std::string> ids;
  for (const Case& k : cases) {
    if (k.id == 2) {
      ASSERT_TRUE(c_->st->execSimple("INSERT INTO todos (id, title) VALUES (2, 'before')"));
    }
    ids.push_back(write("todos", k.op, k.id, R"({"title":"mine"})"));
  }
  drainUntil(*c_, std::size(cases));
  const VerdictCounts& n = c_->verdict_counts;
  EXPECT_EQ((std::vector<uint64_t>{n.accepted, n.stale, n.rejected, n.row_deleted, n.failed, n.rate_limited, n.other}),
            (std::vector<uint64_t>{1, 2, 2, 1, 1, 1, 2}));
  // A retry_after_ms that is no integer counts as absent: one second.
  EXPECT_GE(c_->hold_until_ms, core::msNow() + 1000 - 10000);
  EXPECT_LE(c_->hold_until_ms, core::msNow() + 1000);

  auto outcomes = takeOutcomes(*c_);
  auto left = queued(*c_);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.verdict);
    auto row = rowsOf(*c_->st, "SELECT id, title, note FROM todos WHERE id = " + std::to_string(k.id));
    EXPECT_EQ(row, std::string(k.row).empty() ? std::vector<std::string>{} : std::vector<std::string>{k.row});
    EXPECT_EQ(std::find(left.begin(), left.end(), ids[i]) != left.end(), k.queued);
    const std::string prefix = "{\"msgId\":\"" + ids[i] + "\"";
    auto it =
        std::find_if(outcomes.begin(), outcomes.end(), [&](const std::string& o) { return o.starts_with(prefix); });
    if (std::string(k.outcome).empty()) {
      EXPECT_EQ(it, outcomes.end());
      continue;
    }
    ASSERT_NE(it, outcomes.end());
    EXPECT_TRUE(it->ends_with(std::string(R"(,"table":"todos","columns":["title"],"outcome":)") + k.outcome + "}"))
        << *it;
  }
  EXPECT_TRUE(c_->rebase.contains(ids[5]));
}

TEST_F(Verdicts, RevocationLiveAndStored) {
  for (auto [body, purge] : {std::pair{R"({"purge":true})", true}, {"{}", false}}) {
    SCOPED_TRACE(body);
    TempDir dir("qvrevoked");
    auto live = connectClient(clientOptions(Engine::sqlite, dir, server_->url(), purge ? "ann" : "bob"));
    ASSERT_TRUE(live);
    ASSERT_TRUE(live->probeRevoked());
    ASSERT_TRUE(live->subscribeVerdicts());
    peerPublish(server_->url(), std::string("mutation_ack.") + (purge ? "ann" : "bob") + ".revoked", body);
    auto r = live->drainVerdictsWith(5000, 5000);
    EXPECT_EQ(r.error(), Error(Code::Revoked));
    EXPECT_TRUE(live->isRevoked());
    EXPECT_EQ(live->purge_requested, purge);

    // Stored before a later client connects: its probe finds it.
    TempDir later_dir("qvrevoked");
    auto later = connectClient(clientOptions(Engine::sqlite, later_dir, server_->url(), purge ? "ann" : "bob"));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->probeRevoked().error(), Error(Code::Revoked));
    EXPECT_TRUE(later->isRevoked());
    EXPECT_EQ(later->purge_requested, purge);
  }
}

TEST_F(Verdicts, StaleUpdateRebasedThroughTheProcessor) {
  const std::string mine = staleEditUnderANewerRow();
  c_->rebase_due = true;
  c_->drainRebase();
  auto outcomes = takeOutcomes(*c_);
  ASSERT_EQ(outcomes.size(), 1u);
  const json::Value o = parse(outcomes[0]);
  EXPECT_EQ(o.find("outcome")->asString(), "rebased");
  auto got = processor_->awaitReceived(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].find("msgId")->asString(), o.find("rebasedAs")->asString());
  EXPECT_EQ(json::toString(*got[1].find("payload")->find("data")), R"({"title":"mine"})");
  EXPECT_EQ(todos(*c_), (std::vector<std::string>{"20|mine|server"}));
}

TEST_F(Verdicts, VerdictStoredWhileClosedSettlesOnTheNextFlush) {
  processor_->policy(R"({"rules":[{"silent":true}]})");
  const std::string id = write("notes", "insert", 30, R"({"body":"b"})");
  ASSERT_EQ(processor_->awaitReceived(1).size(), 1u);
  c_.reset();
  peerPublish(server_->url(), "mutation_ack.alice." + id, R"({"status":"accepted"})");
  auto reopened = SyncClient::init(clientOptions(Engine::sqlite, dir_, server_->url()));
  ASSERT_TRUE(reopened);
  c_ = std::move(*reopened);
  addTables(*c_);
  EXPECT_EQ(c_->flushOutbox().value_or(9), 0u);
  EXPECT_TRUE(queued(*c_).empty());
  auto outcomes = takeOutcomes(*c_);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(parse(outcomes[0]).find("outcome")->asString(), "applied");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(processor_->received().size(), 1u);
}

// No verdict can exist for a write this client queued and never sent: it goes
// out without a look-up (a verdict forged for it is not taken); once sent,
// the look-up is made again and finds what is stored.
TEST_F(Verdicts, AWriteNeverSentIsNotLookedUp) {
  processor_->policy(R"({"rules":[{"silent":true}]})");
  int64_t now = 1'000'000;
  c_->wall_ms = [&] { return now; };
  c_->hold_until_ms = now + 1;  // the write's own flush sends nothing
  const std::string id = write("notes", "insert", 40, R"({"body":"b"})");
  ASSERT_EQ(queued(*c_), (std::vector<std::string>{id}));
  peerPublish(server_->url(), "mutation_ack.alice." + id, R"({"status":"rejected"})");

  now += 1;
  EXPECT_EQ(c_->flushOutbox().value_or(9), 1u);
  ASSERT_EQ(processor_->awaitReceived(1).size(), 1u);
  EXPECT_EQ(queued(*c_), (std::vector<std::string>{id}));
  EXPECT_TRUE(takeOutcomes(*c_).empty());

  now += 5000;
  EXPECT_EQ(c_->flushOutbox().value_or(9), 0u);
  EXPECT_TRUE(queued(*c_).empty());
  auto outcomes = takeOutcomes(*c_);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(parse(outcomes[0]).find("outcome")->asString(), "rejected");
}

// ---- a settle or a rebase that meets a failure of the database ----

// Another session of the replica's database holding what the client must
// write: on SQLite the whole file (BEGIN EXCLUSIVE), on PostgreSQL the rows
// `lock` selects, FOR UPDATE. The client's own wait is cut short (a busy or a
// statement time-out), so that it meets the failure at once.
class HeldElsewhere {
 public:
  HeldElsewhere(SyncClient& c, const std::string& lock) : c_(c) {
    if (c.st->engine() == Engine::sqlite) {
      EXPECT_TRUE(c.st->execSimple("PRAGMA busy_timeout = 50"));
      auto other = storage::Storage::open(c.opts.db_path.c_str());
      EXPECT_TRUE(other);
      if (other) {
        other_ = std::move(*other);
        EXPECT_TRUE(other_->execSimple("BEGIN EXCLUSIVE"));
      }
      return;
    }
    EXPECT_TRUE(c.st->execSimple("SET statement_timeout = '300ms'"));
    auto other = storage::Storage::openPostgres(c.opts.db_url->c_str(), false);
    EXPECT_TRUE(other);
    if (other) other_ = std::move(*other);
    if (!other_) return;
    EXPECT_TRUE(other_->execSimple("BEGIN"));
    auto rows = other_->query(lock + " FOR UPDATE");
    EXPECT_TRUE(rows && !rows->empty()) << lock << ": " << other_->errMsg();
  }
  ~HeldElsewhere() { release(); }
  void release() {
    if (!other_) return;
    EXPECT_TRUE(other_->execSimple("ROLLBACK"));
    other_.reset();
    EXPECT_TRUE(c_.st->execSimple(c_.st->engine() == Engine::sqlite ? "PRAGMA busy_timeout = 3000"
                                                                    : "SET statement_timeout = 0"));
  }

 private:
  SyncClient& c_;
  std::unique_ptr<storage::Storage> other_;
};

class DatabaseFails : public Verdicts, public ::testing::WithParamInterface<Engine> {
 protected:
  Engine engine() const override { return GetParam(); }
  // Waits until the verdict of `id` is stored, and so on its way to the
  // client's subscription.
  void awaitVerdict(const std::string& id) {
    ASSERT_TRUE(qv::testing::waitUntil([&] {
      auto stored = c_->t->lastBySubject("VERDICTS", "mutation_ack.alice." + id);
      return stored && *stored;
    }));
  }
};

// A verdict whose effect meets a failure of the database (a lock held by
// another session) is not settled: no outcome, the write still queued, the
// row as the write left it, and the drain answers without an error. Once the
// lock goes, a later drain settles it and lists its outcome once.
TEST_P(DatabaseFails, AVerdictWaitsUntilItsSettleCanBeWritten) {
  const struct Case {
    int id;
    const char* op;
    const char* verdict;
    const char* lock;   // what another session holds on PostgreSQL
    const char* held;   // the local row while the verdict waits ("" none)
    const char* after;  // the local row once settled ("" none)
    const char* outcome;
  } cases[] = {
      {1, "update", R"({"status":"rejected","reason":"check"})", "SELECT id FROM todos WHERE id = 1", "1|mine|-",
       "1|before|-", "rejected"},
      {2, "update", R"({"status":"row_deleted"})", "SELECT id FROM todos WHERE id = 2", "2|mine|-", "", "deleted"},
      {3, "insert", R"({"status":"accepted"})", "SELECT msg_id FROM _quorvane_outbox", "3|mine|-", "3|mine|-",
       "applied"},
  };
  std::string rules;
  for (const Case& k : cases) {
    rules += std::string(rules.empty() ? "" : ",") + R"({"key":{"id":)" + std::to_string(k.id) + R"(},"verdict":)" +
             k.verdict + "}";
  }
  processor_->policy(R"({"rules":[)" + rules + "]}");
  auto row = [&](int id) {
    auto rows = rowsOf(*c_->st, "SELECT id, title, note FROM todos WHERE id = " + std::to_string(id));
    return rows.empty() ? std::string() : rows[0];
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.outcome);
    if (std::string_view(k.op) == "update") {
      ASSERT_TRUE(c_->st->execSimple("INSERT INTO todos (id, title) VALUES (" + std::to_string(k.id) + ", 'before')"));
    }
    const std::string id = write("todos", k.op, k.id, R"({"title":"mine"})");
    awaitVerdict(id);
    HeldElsewhere held(*c_, k.lock);
    for (int round = 0; round < 2; ++round) {
      auto drained = c_->drainVerdictsWith(300, 100);
      ASSERT_TRUE(drained) << drained.error().name();
      EXPECT_EQ(*drained, 0u);
    }
    EXPECT_TRUE(takeOutcomes(*c_).empty());
    held.release();
    EXPECT_EQ(queued(*c_), std::vector<std::string>{id});
    EXPECT_EQ(row(k.id), k.held);

    auto drained = c_->drainVerdictsWith(0, 1);
    ASSERT_TRUE(drained) << drained.error().name();
    EXPECT_EQ(*drained, 1u);
    EXPECT_EQ(c_->drainVerdictsWith(300, 100).value_or(9), 0u);
    auto outcomes = takeOutcomes(*c_);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(parse(outcomes[0]).find("outcome")->asString(), k.outcome) << outcomes[0];
    EXPECT_TRUE(queued(*c_).empty());
    EXPECT_EQ(row(k.id), k.after);
  }
  const VerdictCounts& n = c_->verdict_counts;
  EXPECT_EQ((std::vector<uint64_t>{n.accepted, n.rejected, n.row_deleted}), (std::vector<uint64_t>{1, 1, 1}));
}

// A write whose row stays locked holds up no other: the verdict that meets
// the lock again goes behind the others that wait.
TEST_P(DatabaseFails, AVerdictThatWaitsOnALockedRowHoldsUpNoOther) {
  if (GetParam() != Engine::postgres) GTEST_SKIP() << "a lock on one row";
  processor_->policy(R"({"rules":[{"verdict":{"status":"rejected"}}]})");
  std::vector<std::string> ids;
  for (int id : {1, 2}) {
    ASSERT_TRUE(c_->st->execSimple("INSERT INTO todos (id, title) VALUES (" + std::to_string(id) + ", 'before')"));
    ids.push_back(write("todos", "update", id, R"({"title":"mine"})"));
  }
  for (const std::string& id : ids) awaitVerdict(id);
  HeldElsewhere held(*c_, "SELECT id FROM todos WHERE id = 1");
  std::vector<std::string> outcomes;
  for (int drain = 0; drain < 5 && outcomes.empty(); ++drain) {
    ASSERT_TRUE(c_->drainVerdictsWith(300, 100));
    outcomes = takeOutcomes(*c_);
  }
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(parse(outcomes[0]).find("msgId")->asString(), ids[1]);
  EXPECT_EQ(todos(*c_), (std::vector<std::string>{"1|mine|-", "2|before|-"}));
  held.release();
  EXPECT_EQ(c_->drainVerdictsWith(0, 1).value_or(9), 1u);
  outcomes = takeOutcomes(*c_);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(parse(outcomes[0]).find("msgId")->asString(), ids[0]);
  EXPECT_EQ(todos(*c_), (std::vector<std::string>{"1|before|-", "2|before|-"}));
  EXPECT_TRUE(queued(*c_).empty());
}

// Every outcome a client lists, by message id; one listed twice fails the test.
class Listed {
 public:
  void take(SyncClient& c) {
    for (const std::string& o : takeOutcomes(c)) {
      const json::Value v = parse(o);
      EXPECT_TRUE(by_id.emplace(v.find("msgId")->asString(), v.find("outcome")->asString()).second)
          << "listed again: " << o;
    }
  }
  std::map<std::string, std::string> by_id;
};

// A verdict whose settle meets a row locked elsewhere holds up no later
// write: a flush leaves it waiting and sends the rest, whether a drain took
// the verdict first or the flush finds it on the verdicts stream. Once the
// lock goes, each write is settled once and the first is never sent again.
TEST_P(DatabaseFails, AFlushSendsTheWritesAfterAVerdictThatWaits) {
  if (GetParam() != Engine::postgres) GTEST_SKIP() << "a lock on one row";
  int64_t now = 1'000'000;
  c_->wall_ms = [&] { return now; };
  for (const bool drained : {true, false}) {
    SCOPED_TRACE(drained ? "taken by a drain" : "found by the flush");
    const int locked = drained ? 1 : 3, next = locked + 1;
    const size_t sent_before = processor_->received().size();
    processor_->policy(R"({"rules":[{"key":{"id":)" + std::to_string(locked) +
                       R"(},"verdict":{"status":"rejected"}}]})");
    for (int id : {locked, next}) {
      ASSERT_TRUE(c_->st->execSimple("INSERT INTO todos (id, title) VALUES (" + std::to_string(id) + ", 'before')"));
    }
    const std::string first = write("todos", "update", locked, R"({"title":"mine"})");
    awaitVerdict(first);
    HeldElsewhere held(*c_, "SELECT id FROM todos WHERE id = " + std::to_string(locked));
    if (drained) {
      ASSERT_TRUE(qv::testing::waitUntil([&] {
        EXPECT_TRUE(c_->drainVerdictsWith(0, 50));
        return c_->waiting_verdicts.contains(first);
      }));
    } else {
      now += 5000;  // past the resend grace: the flush looks the verdict up
    }
    const std::string second = write("todos", "update", next, R"({"title":"mine"})");
    Listed listed;
    for (int round = 0; round < 3; ++round) {
      auto flushed = c_->flush(100);
      ASSERT_TRUE(flushed) << flushed.error().name();
      listed.take(*c_);
    }
    auto got = processor_->awaitReceived(sent_before + 2);
    ASSERT_EQ(got.size(), sent_before + 2);
    EXPECT_EQ(got.back().find("msgId")->asString(), second);
    EXPECT_EQ(listed.by_id.count(first), 0u);

    held.release();
    ASSERT_TRUE(qv::testing::waitUntil([&] {
      EXPECT_TRUE(c_->flush(50));
      listed.take(*c_);
      return listed.by_id.size() == 2;
    }));
    EXPECT_EQ(listed.by_id, (std::map<std::string, std::string>{{first, "rejected"}, {second, "applied"}}));
    EXPECT_TRUE(c_->flush(100));
    listed.take(*c_);
    EXPECT_EQ(rowsOf(*c_->st, "SELECT id, title FROM todos WHERE id IN (" + std::to_string(locked) + ", " +
                                  std::to_string(next) + ") ORDER BY id"),
              (std::vector<std::string>{std::to_string(locked) + "|before", std::to_string(next) + "|mine"}));
    EXPECT_TRUE(queued(*c_).empty());
    EXPECT_EQ(processor_->received().size(), sent_before + 2);
  }
}

// A verdict left waiting for the database when the handle closes is settled
// by the next handle on the replica that only polls: once, with its outcome,
// the row as the server decided, the write not sent again.
TEST_P(DatabaseFails, AVerdictLeftWaitingAtCloseIsSettledByTheNextHandlesPolls) {
  processor_->policy(R"({"rules":[{"verdict":{"status":"rejected","reason":"check"}}]})");
  ASSERT_TRUE(c_->st->execSimple("INSERT INTO todos (id, title) VALUES (5, 'before')"));
  const std::string id = write("todos", "update", 5, R"({"title":"mine"})");
  awaitVerdict(id);
  {
    HeldElsewhere held(*c_, "SELECT id FROM todos WHERE id = 5");
    ASSERT_TRUE(qv::testing::waitUntil([&] {
      EXPECT_TRUE(c_->drainVerdictsWith(0, 50));
      return c_->waiting_verdicts.contains(id);
    }));
  }
  EXPECT_TRUE(takeOutcomes(*c_).empty());
  const Options options = c_->opts;
  c_.reset();

  c_ = connectClient(options);
  ASSERT_TRUE(c_);
  EXPECT_EQ(queued(*c_), std::vector<std::string>{id});
  Listed listed;
  EXPECT_TRUE(qv::testing::waitUntil([&] {
    auto polled = c_->poll(100);
    EXPECT_TRUE(polled) << polled.error().name();
    listed.take(*c_);
    return !listed.by_id.empty();
  }));
  for (int poll = 0; poll < 3; ++poll) {
    ASSERT_TRUE(c_->poll(100));
    listed.take(*c_);
  }
  EXPECT_EQ(listed.by_id, (std::map<std::string, std::string>{{id, "rejected"}}));
  EXPECT_EQ(todos(*c_), std::vector<std::string>{"5|before|-"});
  EXPECT_TRUE(queued(*c_).empty());
  EXPECT_EQ(c_->verdict_counts.rejected, 1u);
  EXPECT_EQ(processor_->received().size(), 1u);
}

// A held stale edit whose rebase meets a failure of the database (its read
// or its new write) stays held with no outcome; once the lock goes it is
// rebased, and the row shows it. A host write that meets the failure answers
// it and queues nothing.
TEST_P(DatabaseFails, ARebaseWaitsUntilItCanBeWritten) {
  const std::string mine = staleEditUnderANewerRow();
  const std::vector<std::string> before = queued(*c_);

  HeldElsewhere held(*c_, "SELECT id FROM todos WHERE id = 20");
  for (int round = 0; round < 2; ++round) {
    c_->rebase_due = true;
    c_->drainRebase();
    EXPECT_TRUE(c_->rebase.contains(mine));
    EXPECT_TRUE(takeOutcomes(*c_).empty());
  }
  json::Value key = parse(R"({"id":20})"), values = parse(R"({"note":"host"})");
  EXPECT_FALSE(c_->mutateAt("todos", "update", key, &values, std::nullopt));
  held.release();
  EXPECT_EQ(queued(*c_), before);
  EXPECT_EQ(todos(*c_), (std::vector<std::string>{"20|t|server"}));

  c_->drainRebase();
  EXPECT_FALSE(c_->rebase.contains(mine));
  auto outcomes = takeOutcomes(*c_);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(parse(outcomes[0]).find("outcome")->asString(), "rebased") << outcomes[0];
  EXPECT_EQ(todos(*c_), (std::vector<std::string>{"20|mine|server"}));
  EXPECT_EQ(queued(*c_).size(), before.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, DatabaseFails, ::testing::Values(Engine::sqlite, Engine::postgres),
                         [](const auto& info) { return std::string(storage::testing::engineName(info.param)); });

// Clients must not hold publish permission on the acknowledgement subjects:
// then a client cannot forge a verdict or a revocation for itself or others.
TEST(OperatorMode, ClientWithoutAckPermissionCannotFakeAVerdict) {
  TempDir trust("qvtrust");
  std::string output;
  ASSERT_TRUE(jetstream::testing::runPeer("mutation_processor.mjs", {"operator", trust.path(), "alice"}, &output))
      << output;
  const json::Value t = parse(qv::testing::readFile(trust.file("trust.json")));
  qv::testing::NatsServerOptions options;
  auto field = [&](const char* name) { return t.find(name)->asString(); };
  options.config = "operator: \"" + field("operator_jwt") + "\"\nsystem_account: " + field("system_pub") +
                   "\nresolver: MEMORY\nresolver_preload: {\n  " + field("account_pub") + ": \"" +
                   field("account_jwt") + "\"\n  " + field("system_pub") + ": \"" + field("system_jwt") + "\"\n}\n";
  auto server = qv::testing::NatsServer::start(options);
  Processor processor(server->url(), trust.file("processor.creds"));
  processor.policy(R"({"rules":[{"silent":true}]})");

  TempDir dir("qvoperator");
  Options o = clientOptions(Engine::sqlite, dir, server->url());
  o.creds_path = trust.file("alice.creds");
  auto c = connectClient(o);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->ensureOutbox());
  ASSERT_TRUE(c->subscribeVerdicts());
  json::Value key = parse(R"({"id":1})"), values = parse(R"({"title":"mine"})");
  auto id = c->mutateAt("todos", "insert", key, &values, std::nullopt);
  ASSERT_TRUE(id);
  ASSERT_EQ(processor.awaitReceived(1).size(), 1u);

  for (const std::string& subject : {"mutation_ack.alice." + *id, std::string("mutation_ack.alice.revoked")}) {
    ASSERT_TRUE(jetstream::testing::runPeer(
        "mutation_processor.mjs",
        {"core-publish", server->url(), subject, R"({"status":"rejected"})", trust.file("alice.creds")}, &output))
        << output;
    EXPECT_NE(output.find("ermission"), std::string::npos) << output;
  }
  EXPECT_EQ(c->drainVerdictsWith(300, 300).value_or(9), 0u);
  EXPECT_FALSE(c->isRevoked());
  EXPECT_EQ(todos(*c), (std::vector<std::string>{"1|mine|-"}));
  EXPECT_EQ(queued(*c), (std::vector<std::string>{*id}));

  // The processor's own verdict still arrives.
  ASSERT_TRUE(jetstream::testing::runPeer("mutation_processor.mjs",
                                          {"publish", server->url(), "mutation_ack.alice." + *id,
                                           R"({"status":"accepted"})", trust.file("processor.creds")},
                                          &output))
      << output;
  EXPECT_EQ(c->drainVerdictsWith(5000, 5000).value_or(9), 1u);
  c.reset();
}

}  // namespace
}  // namespace qv::client

// Whether a write was ever handed to a publish decides what becomes of it
// when its table is reset or its tenant left before its verdict: through the
// exported functions against a real nats-server, with the server side (the
// processor's verdicts, change events, descriptors, chains) played by the
// JavaScript client. A write that never left the process is lost at once,
// in this process or a later one; one that may have been sent keeps the
// outcome its verdict gives, or is listed lost once no verdict can come any
// more. Each test counts what a host that only polls is told: one outcome
// per write, and nothing left pending.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <map>

#include "capi/handle_table.h"
#include "capi/sync_box.h"
#include "client/writes/writes_deployment.h"
#include "storage/storage.h"

namespace qv::client::testing {
namespace {

const std::string kVersioned =
    R"({"pk_columns":["id"],"version_column":"v","sqlite":{"columns":[{"name":"id","type":"INTEGER"},)"
    R"({"name":"title","type":"TEXT"},{"name":"v","type":"TEXT"}]}})";
// A duplicate window of 2 s on the mutation stream: a waiting write's verdict
// can no longer come 2 s after it began to wait.
const char* const kShortWindow = R"(,"duplicate_window":2000000000)";

using Outcomes = std::map<std::string, std::vector<json::Value>>;

// The cases of a table are named by their `name`.
template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

class SentWrites : public WritesDeployment {
 protected:
  // todos (public) and notes (of tenants acme and globex, both p's), the
  // verdicts stream, and the mutation stream with `mutations` as the rest of
  // its configuration (none: no mutation stream).
  void deploy(const char* mutations, const std::string& todos = descriptor(false)) {
    std::string streams =
        R"({"name":"CDC_PUBLIC","subjects":["cdc._default.>","cdc.todos.>"]},)"
        R"({"name":"CDC_acme","subjects":["cdc.acme.>"]},{"name":"CDC_globex","subjects":["cdc.globex.>"]},)"
        R"({"name":"VERDICTS","subjects":["mutation_ack.>"],"allow_direct":true})";
    if (mutations != nullptr)
      streams += R"(,{"name":"MUTATIONS","subjects":["mutation.>"])" + std::string(mutations) + "}";
    setup(R"({"streams":[)" + streams + R"(],"kv":{"schemas":{"todos":)" + todos + R"(,"notes":)" + descriptor(true) +
          R"(},"tenants":{"p":["acme","globex"]},"live":{},"generations":{}}})");
  }
  // qv_client_leave of the library the host loaded; its reply.
  json::Value leave(uint64_t h, const char* tenant_name) {
    using Leave = char* (*)(uint64_t, const char*);
    auto fn = reinterpret_cast<Leave>(dlsym(host().lib, "qv_client_leave"));
    EXPECT_NE(fn, nullptr) << dlerror();
    return fn != nullptr ? parsed(host().take(fn(h, tenant_name))) : json::Value();
  }
  void addMutations(const char* rest = "") {
    setup(R"({"streams":[{"name":"MUTATIONS","subjects":["mutation.>"])" + std::string(rest) + "}]}");
  }
  uint64_t mutationsStored() { return static_cast<uint64_t>(peer({"info", "MUTATIONS"}).find("last_seq")->asInt()); }

  // A client of todos on a replica of its own, caught up with rows 1 to 3;
  // the stream sequence of the last.
  uint64_t todosCaughtUp(uint64_t& h, const std::string& opts) {
    chain(1, 0);
    h = connect(opts);
    sync(h);
    const uint64_t last = rows("cdc.todos.row", "todos", 1, 3).back();
    EXPECT_TRUE(caughtUp(h, "todos"));
    return last;
  }

  // Runs SQL on the replica of `opts` while no handle has it open, as an
  // older library (or a test of one) would have left it.
  void onReplica(const std::string& opts, const std::string& sql) {
    auto st = storage::Storage::open(parsed(opts).find("dbPath")->asString().c_str());
    ASSERT_TRUE(st);
    auto r = (*st)->execSimple(sql);
    ASSERT_TRUE(r) << sql << ": " << (*st)->errMsg();
  }

  // The outcomes listed until nothing is pending, then by three more polls:
  // `id` has exactly one, which is returned.
  json::Value onlyOutcome(uint64_t h, const std::string& id) {
    Outcomes seen = settle(h, std::chrono::seconds(30));
    for (int i = 0; i < 3; ++i) {
      const json::Value r = poll(h, 100);
      for (const json::Value& o : r.find("outcomes")->asArray()) seen[o.find("msgId")->asString()].push_back(o);
    }
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[id].size(), 1u);
    return seen[id].empty() ? json::Value() : seen[id].front();
  }
};

void expectOutcome(const json::Value& o, const char* outcome, const char* reason = nullptr) {
  ASSERT_TRUE(o.isObject()) << jsonText(o);
  EXPECT_EQ(o.find("outcome")->asString(), outcome) << jsonText(o);
  if (reason != nullptr) {
    ASSERT_NE(o.find("reason"), nullptr) << jsonText(o);
    EXPECT_EQ(o.find("reason")->asString(), reason) << jsonText(o);
  }
}

// A write queued while no stream took mutations, or while the server was
// down, and the process closed: the next process, finding its table re-keyed,
// lists it lost at once. The mutation stream never saw it.
struct Unsent {
  const char* name;
  bool server_down;
};
void PrintTo(const Unsent& u, std::ostream* os) { *os << u.name; }

class NeverSent : public SentWrites, public ::testing::WithParamInterface<Unsent> {};

TEST_P(NeverSent, IsLostWithItsTablesReasonByTheNextProcess) {
  const bool down = GetParam().server_down;
  deploy(down ? "" : nullptr);
  const std::string opts = options("p", R"(["todos"])");
  uint64_t h = 0;
  const uint64_t last_seq = todosCaughtUp(h, opts);
  if (down) {
    server_->stop();
    // The client knows: a write now is not handed to a publish.
    ASSERT_TRUE(waitUntil([&] { return poll(h, 0).find("error") != nullptr; }));
  }
  const std::string id = write(h, "todos", "insert", R"({"id":7})", R"({"title":"v7"})");
  if (!down) {
    EXPECT_EQ(poll(h, 0).find("pending")->asInt(), 1);
  }
  close(h);
  if (down) {
    server_->restart();
  } else {
    addMutations();
  }
  rekeyTodos(last_seq);

  h = connect(opts);
  sync(h);
  expectOutcome(onlyOutcome(h, id), "lost", "table_rekeyed");
  EXPECT_EQ(mutationsStored(), 0u);
  ASSERT_TRUE(caughtUp(h, "todos"));
  EXPECT_EQ(replica(h, "todos"), expected("todos"));
}

INSTANTIATE_TEST_SUITE_P(Cases, NeverSent,
                         ::testing::Values(Unsent{"NoMutationStream", false}, Unsent{"ServerDown", true}),
                         caseName<Unsent>);

// A write that may have been sent waits for its verdict when its table is
// re-keyed; once no verdict can come any more (2 s after it began to wait,
// the mutation stream's duplicate window) and none is stored, it is listed
// lost. Also for a write that an older library left waiting (no time
// recorded) and for one an older replica queued (no record of whether it
// was sent: it may have been).
enum class Origin { sent, older_waiting_row, older_replica };
struct Waiting {
  const char* name;
  Origin origin;
};
void PrintTo(const Waiting& w, std::ostream* os) { *os << w.name; }

class VerdictBound : public SentWrites, public ::testing::WithParamInterface<Waiting> {};

TEST_P(VerdictBound, AWriteWhoseVerdictCanNoLongerComeIsListedLost) {
  const Origin origin = GetParam().origin;
  deploy(origin == Origin::older_replica ? nullptr : kShortWindow);
  const std::string opts = options("p", R"(["todos"])");
  uint64_t h = 0;
  const uint64_t last_seq = todosCaughtUp(h, opts);
  const std::string id = write(h, "todos", "insert", R"({"id":7})", R"({"title":"v7"})");
  if (origin == Origin::older_replica) {
    close(h);
    onReplica(opts, "DROP TABLE _qvx_unsent");
    addMutations(kShortWindow);
    rekeyTodos(last_seq);
    h = connect(opts);
    sync(h);
  } else {
    EXPECT_EQ(mutationsStored(), 1u);
    rekeyTodos(last_seq);
    // It waits: no outcome yet.
    ASSERT_TRUE(waitUntil([&] {
      json::Value r = poll(h, 100);
      const json::Value* listed = r.find("outcomes");
      EXPECT_TRUE(listed == nullptr || listed->asArray().empty()) << jsonText(r);
      return todosRekeyed(h);
    }));
    EXPECT_EQ(poll(h, 0).find("pending")->asInt(), 1);
    if (origin == Origin::older_waiting_row) {
      close(h);
      onReplica(opts, "ALTER TABLE _qvx_unsettled DROP COLUMN parked_at");
      h = connect(opts);
      sync(h);
    }
  }
  expectOutcome(onlyOutcome(h, id), "lost", "no_verdict");
  ASSERT_TRUE(caughtUp(h, "todos"));
  EXPECT_EQ(replica(h, "todos"), expected("todos"));
}

INSTANTIATE_TEST_SUITE_P(Cases, VerdictBound,
                         ::testing::Values(Waiting{"Sent", Origin::sent},
                                           Waiting{"LeftWaitingByAnOlderLibrary", Origin::older_waiting_row},
                                           Waiting{"QueuedByAnOlderReplica", Origin::older_replica}),
                         caseName<Waiting>);

// A write to a row of globex, then qv_client_leave(h, "globex"): a write the
// mutation stream took gets its verdict's outcome, whether the verdict came
// before the leave (not yet settled) or after it; only one never sent is
// lost. The local rows go with the tenant.
struct Leaving {
  const char* name;
  bool stream;         // the mutation stream takes the write
  bool verdict_first;  // its verdict is published before the leave
  const char* verdict;
  const char* outcome;
};
void PrintTo(const Leaving& l, std::ostream* os) { *os << l.name; }

class TenantLeave : public SentWrites, public ::testing::WithParamInterface<Leaving> {};

TEST_P(TenantLeave, ASentWriteOfTheTenantKeepsItsVerdictsOutcome) {
  const Leaving& l = GetParam();
  deploy(l.stream ? "" : nullptr);
  uint64_t h = connect(options("p", R"(["notes"])"));
  sync(h);
  rows("cdc.acme.notes.row", "notes", 1, 1, "a", "acme");
  rows("cdc.globex.notes.row", "notes", 2, 2, "g", "globex");
  ASSERT_TRUE(caughtUp(h, "notes"));

  const std::string id = write(h, "notes", "insert", R"({"id":7})", R"({"title":"g7","tenant":"globex"})");
  if (l.stream) {
    EXPECT_EQ(mutationsStored(), 1u);
  }
  if (l.verdict_first) verdict(id, l.verdict);
  json::Value left = leave(h, "globex");
  EXPECT_EQ(left.find("error"), nullptr) << jsonText(left);
  if (l.stream && !l.verdict_first) verdict(id, l.verdict);

  expectOutcome(onlyOutcome(h, id), l.outcome, l.stream ? nullptr : "tenant_left");
  EXPECT_EQ(replica(h, "notes"), (std::map<int64_t, std::string>{{1, "a1"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TenantLeave,
    ::testing::Values(Leaving{"AcceptedAfterTheLeave", true, false, R"({"status":"accepted"})", "applied"},
                      Leaving{"AcceptedBeforeTheLeave", true, true, R"({"status":"accepted"})", "applied"},
                      Leaving{"RejectedAfterTheLeave", true, false, R"({"status":"rejected"})", "rejected"},
                      Leaving{"NeverSent", false, false, nullptr, "lost"}),
    caseName<Leaving>);

// Reaches inside the client: a wake at a chosen point of a poll.
class LinkedSentWrites : public SentWrites {
 protected:
  bool linked() const override { return true; }
  SyncClient& client(uint64_t h) { return *dynamic_cast<capi::SyncBox&>(*capi::clients().get(h)).c; }
};

// A stale edit is rebased by the poll that brings the newer row. A wake
// during that poll ends its requests, so the rebased write's publish is
// refused before it goes out: that write was never sent, and when todos is
// re-keyed it is lost at once instead of waiting for a verdict.
TEST_F(LinkedSentWrites, ARebasedWriteWhosePublishAWakeRefusedCountsAsNeverSent) {
  deploy("", kVersioned);
  chain(1, 0);
  uint64_t h = connect(options("p", R"(["todos"])"));
  sync(h);
  auto row7 = [&](const std::string& op, const std::string& version) {
    return publish(R"([{"subject":"cdc.todos.row","events":{"table":"todos","operation":")" + op +
                   R"(","data":{"id":7,"title":"v7","v":")" + version + R"("}}}])")
        .back();
  };
  row7("INSERT", "2024-01-01T00:00:00.000000Z");
  ASSERT_TRUE(caughtUp(h, "todos"));

  const std::string edit = write(h, "todos", "update", R"({"id":7})", R"({"title":"mine"})");
  verdict(edit, R"({"status":"stale"})");
  Outcomes seen;
  auto count = [&](const json::Value& r) {
    for (const json::Value& o : r.find("outcomes")->asArray()) seen[o.find("msgId")->asString()].push_back(o);
  };
  // Held for a rebase, its local change undone.
  ASSERT_TRUE(waitUntil([&] {
    json::Value r = poll(h, 100);
    count(r);
    return r.find("pending")->asInt() == 0;
  }));
  ASSERT_TRUE(noPullOpen("CDC_PUBLIC"));

  client(h).after_pull_for_test = [&](size_t delivered) {
    if (delivered > 0) client(h).wake();
  };
  const uint64_t last_seq = row7("UPDATE", "2099-01-01T00:00:00.000000Z");
  ASSERT_TRUE(waitUntil([&] {
    count(poll(h, 1000));
    return !seen[edit].empty();
  }));
  client(h).after_pull_for_test = nullptr;
  ASSERT_EQ(seen[edit].size(), 1u);
  expectOutcome(seen[edit][0], "rebased");
  const std::string again = seen[edit][0].find("rebasedAs")->asString();
  EXPECT_EQ(mutationsStored(), 1u) << "the rebased write went out";

  rekeyTodos(last_seq);
  const json::Value o = onlyOutcome(h, again);
  expectOutcome(o, "lost", "table_rekeyed");
  ASSERT_TRUE(caughtUp(h, "todos"));
  EXPECT_EQ(replica(h, "todos"), expected("todos"));
}

}  // namespace
}  // namespace qv::client::testing

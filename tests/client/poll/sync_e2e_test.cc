// The one-shot sync and the reply documents, end to end: the client loaded
// with dlopen and driven through its exported functions, the deployment
// played by the JavaScript client (tests/peer/deployment_peer.mjs).
#include <gtest/gtest.h>
#include <unistd.h>

#include "client/poll/deployment_fixture.h"
#include "jetstream/stderr_capture.h"

namespace qv::client::testing {
namespace {

using jetstream::testing::StderrCapture;

constexpr const char* kEmptyPoll =
    R"({"applied":0,"outcomes":[],"pending":0,"settled":0,"changed_tables":[],"seeded":[],"unseeded":[],)"
    R"("requests":[],"unreadable":[],"gapped":[]})";

class Sync : public Deployment {};

TEST_F(Sync, PollsBeforeAndAfterTheFirstSyncAnswerTheEmptyDocument) {
  deployment("{}", "{}");
  uint64_t h = connect(options("alice", "[]"));
  // Before the first sync the outbox does not exist: "pending" is 0.
  EXPECT_EQ(host().take(host().poll(h, 0)), kEmptyPoll);
  EXPECT_EQ(host().take(host().sync(h)),
            R"({"tenant":"_default","tenants":[],"principal":"alice","first":true,"unseeded":[],"unreadable":[]})");
  EXPECT_EQ(host().take(host().poll(h, 50)), kEmptyPoll);
  EXPECT_EQ(host().take(host().sync(h)),
            R"({"tenant":"_default","tenants":[],"principal":"alice","first":false,"unseeded":[],"unreadable":[]})");
  EXPECT_EQ(host().take(host().flush(h, 0)),
            R"({"sent":0,"settled":0,"verdicts":{"accepted":0,"stale":0,"rejected":0,"row_deleted":0,"failed":0,)"
            R"("rate_limited":0,"other":0}})");
}

TEST_F(Sync, TenantEntryForms) {
  struct Case {
    const char* name;
    std::string entry;  // the tenants bucket value (see deployment_peer.mjs), or empty for none
    const char* tenant;
    const char* tenants;
    const char* line;
  };
  const Case cases[] = {
      {"one name in blanks", R"(" acme\n")", "acme", R"(["acme"])", "tenant: p -> acme"},
      {"array, reversed, repeated, empty, number", R"("[\"zeta\",\"alpha\",\"\",\"zeta\",7]")", "alpha",
       R"(["alpha","zeta"])", "tenant: p -> 2 membership(s): alpha zeta"},
      {"the same inside a MessagePack string", R"({"$mp":"[\"zeta\",\"alpha\",\"\",\"zeta\",7]"})", "alpha",
       R"(["alpha","zeta"])", "tenant: p -> 2 membership(s): alpha zeta"},
      {"empty array", R"("[]")", "_default", "[]", "tenant: p -> 0 membership(s):\n"},
      {"blank text", R"(" \t\r\n")", "_default", "[]", "tenant: p -> 0 membership(s):\n"},
      {"no entry, tables configured", "", "_default", "[]",
       "tenant: p has no mapping ($KV.tenants.p) \xe2\x80\x94 revoked, or never enrolled"},
  };
  deployment("{}", "{}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.entry.empty()) {
      peer({"kv-delete", "tenants", "p"});
    } else {
      peer({"kv-put", "tenants", "p", c.entry});
    }
    uint64_t h = connect(options("p", R"(["todos"])"));
    StderrCapture err;
    json::Value reply = sync(h);
    const std::string log = err.text();
    EXPECT_EQ(jsonText(*reply.find("tenant")), std::string("\"") + c.tenant + "\"") << jsonText(reply);
    EXPECT_EQ(jsonText(*reply.find("tenants")), c.tenants);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    close(h);
  }
}

// Tenant streams the client cannot read are set aside, as the poll sets them
// aside: one that does not exist (the seeding pass finds out), one whose
// consumer limit is reached (the drain finds out). Every sync drains the
// other streams and lists those tenants.
TEST_F(Sync, TenantStreamsThatCannotBeReadAreSetAsideAndListed) {
  deployment(R"({"todos":)" + descriptor(true) + "}", R"({"p":"[\"acme\",\"beta\",\"gamma\"]"})",
             R"(,{"name":"CDC_beta","subjects":["cdc.beta.>"],"max_consumers":1},)"
             R"({"name":"CDC_gamma","subjects":["cdc.gamma.>"]})");
  peer({"add-consumer", "CDC_beta", "other"});
  rows("cdc.beta.todos.x", "todos", 1, 2, "b", "beta");
  rows("cdc.gamma.todos.x", "todos", 1, 3, "g", "gamma");
  uint64_t h = connect(options("p", R"(["todos"])"));
  for (const char* first : {"true", "false"}) {
    SCOPED_TRACE(first);
    StderrCapture err;
    json::Value reply = sync(h);
    ASSERT_EQ(reply.find("error"), nullptr) << jsonText(reply);
    EXPECT_EQ(jsonText(*reply.find("first")), first);
    EXPECT_EQ(jsonText(*reply.find("unreadable")), R"(["acme","beta"])");
    auto want = expected("todos");
    std::erase_if(want, [](const auto& row) { return row.second[0] == 'b'; });
    EXPECT_EQ(replica(h, "todos"), want);
    // The steps after the drain ran too.
    if (std::string_view(first) == "true") {
      EXPECT_NE(err.text().find("p: connected in "), std::string::npos);
    }
  }
  EXPECT_EQ(jsonText(*poll(h).find("unreadable")), R"(["acme","beta"])");
}

TEST_F(Sync, AMalformedTenantListFailsUntilMended) {
  deployment("{}", R"({"p":"[\"a\","})");
  uint64_t h = connect(options("p", "[]"));
  EXPECT_EQ(host().take(host().sync(h)), R"({"error":"TenantListMalformed"})");
  // The first-pass steps run again once the entry reads.
  peer({"kv-put", "tenants", "p", R"("[\"a\"]")"});
  json::Value reply = sync(h);
  EXPECT_EQ(jsonText(*reply.find("tenants")), R"(["a"])");
  EXPECT_EQ(jsonText(*reply.find("first")), "true");
}

TEST_F(Sync, TheStartupReportListsEveryMarkOnce) {
  deployment("{}", R"({"p":"acme"})");
  uint64_t h = connect(options("p", "[]"));
  StderrCapture err;
  sync(h);
  sync(h);
  const std::string log = err.text();
  EXPECT_EQ(occurrences(log, "p: connected in "), 1u) << log;
  const size_t at = log.find("p: connected in ");
  ASSERT_NE(at, std::string::npos);
  const std::string line = log.substr(at, log.find('\n', at) - at);
  size_t from = 0;
  for (const char* mark : {": db ", " grammar ", " dial ", " tenant ", " revoked? ", " outbox ", " verdicts ",
                           " schemas ", " seed ", " cdc ", " heartbeat "}) {
    const size_t found = line.find(mark, from);
    EXPECT_NE(found, std::string::npos) << mark << " in " << line;
    EXPECT_EQ(occurrences(line, mark), 1u) << mark;
    if (found != std::string::npos) from = found;
  }
  EXPECT_EQ(occurrences(line, " \xc2\xb7 "), 10u) << line;
}

TEST_F(Sync, ARevocationMarkerFailsTheFirstPassAndAPurgeDeletesTheReplica) {
  deployment("{}", "{}");
  struct Case {
    const char* body;
    bool purge;
  };
  for (const Case& c : {Case{"{}", false}, Case{R"({"purge":true})", true}}) {
    SCOPED_TRACE(c.body);
    peer({"send", "mutation_ack.p.revoked", c.body});
    const std::string db = dir_.file(std::string("r") + (c.purge ? "1" : "0") + ".db");
    uint64_t h = connect(options("p", "[]", R"("dbPath":")" + db + "\""));
    ASSERT_EQ(::access(db.c_str(), F_OK), 0);
    EXPECT_EQ(host().take(host().sync(h)), R"({"error":"Revoked"})");
    EXPECT_EQ(host().revoked(h), 1);
    EXPECT_EQ(::access(db.c_str(), F_OK) == 0, !c.purge);
    // Every later call answers Revoked, the purged handle too.
    EXPECT_EQ(host().take(host().poll(h, 0)), R"({"error":"Revoked"})");
    EXPECT_EQ(host().take(host().flush(h, 0)), R"({"error":"Revoked"})");
    EXPECT_EQ(host().take(host().sync(h)), R"({"error":"Revoked"})");
    close(h);
    peer({"purge-below", "VERDICTS", "1000000"});
  }
}

TEST_F(Sync, StampsRiseWithinAMicrosecondAndAfterAGivenVersion) {
  deployment(R"({"todos":)" + descriptor(false) + "}", "{}");
  uint64_t h = connect(options("p", R"(["todos"])"));
  sync(h);
  auto stamp = [&] {
    json::Value s = parsed(host().take(host().stamp(h)));
    EXPECT_NE(s.find("stamp"), nullptr) << jsonText(s);
    return s.find("stamp") != nullptr ? s.find("stamp")->asString() : std::string();
  };
  std::string last;
  for (int i = 0; i < 50; ++i) {
    const std::string next = stamp();
    EXPECT_GT(next, last);
    last = next;
  }
  // A given text that is no version (a quote in it, and sorting above every
  // time) is sent, yet later stamps stay on the clock.
  for (const char* given : {"zzz\"", "9999"}) {
    json::Value m =
        parsed(host().take(host().mutate_at(h, "todos", "insert", R"({"id":1})", R"({"title":"a"})", given)));
    EXPECT_NE(m.find("msgId"), nullptr) << jsonText(m);
    const std::string next = stamp();
    EXPECT_GT(next, last);
    EXPECT_EQ(next.substr(0, 2), "20") << next;
    last = next;
  }
  // A real version ahead of the clock lifts every later stamp.
  host().take(host().mutate_at(h, "todos", "insert", R"({"id":1})", R"({"title":"b"})", "2999-01-01T00:00:00.5Z"));
  EXPECT_GT(stamp(), "2999-01-01T00:00:00.5Z");
  EXPECT_EQ(host().take(host().stamp(0)), R"({"error":"UnknownHandle"})");
}

}  // namespace
}  // namespace qv::client::testing

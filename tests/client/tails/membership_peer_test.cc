// Tenant membership at run time against a real nats-server: a join checks
// the tenant's stream and routes the tenant-scoped tables to it, a leave
// takes the tenant's rows, bookkeeping, held events, queued writes, edits
// held for a rebase and tail out of the replica and leaves the other
// tenant's alone; a queued write that may have been sent waits for its
// verdict.
#include <algorithm>
#include <tuple>

#include "client/names.h"
#include "client/tails/tails_fixture.h"

namespace qv::client::testing {
namespace {

using Names = std::vector<std::string>;

class Membership : public TailsTest {
 protected:
  static std::string orderEvent(const std::string& tenant_name, int id, const std::string& name) {
    return R"({"table":"orders","operation":"INSERT","data":{"id":)" + std::to_string(id) + R"(,"tenant":")" +
           tenant_name + R"(","name":")" + name + R"("}})";
  }
  SyncClient& deployed() {
    peer("[" + bucketOp("schemas") + "," +
         putOp("orders", desc({{"id", "INTEGER", "bigint"}, {"tenant", "TEXT", "text"}, {"name", "TEXT", "text"}},
                              R"("pk_columns":["id"],"tenant_column":"tenant")")) +
         "," + streamOp("CDC_PUBLIC", R"("cdc._default.>")") + "," + streamOp("CDC_acme", R"("cdc.acme.>")") + "," +
         streamOp("CDC_beta", R"("cdc.beta.>")") + "]");
    SyncClient& c = client({"orders"});
    EXPECT_TRUE(c.syncSchemas());
    return c;
  }
  static size_t tailsOn(SyncClient& c, const std::string& stream) {
    return static_cast<size_t>(
        std::count_if(c.tails.begin(), c.tails.end(), [&](const Tail& t) { return t.stream == stream; }));
  }
  static uint64_t count(SyncClient& c, const std::string& sql) {
    auto r = rows(c, sql);
    return r.empty() ? 0 : std::stoull(r[0]);
  }
};

TEST_F(Membership, JoinChecksTheNameAndTheStreamThenRoutesAndDelivers) {
  SyncClient& c = deployed();
  EXPECT_TRUE(c.tenants.empty());
  StderrCapture log;
  struct Case {
    const char* tenant;
    const char* error;
  };
  for (const Case& k : {Case{"", "TenantMalformed"}, Case{"a.b", "TenantMalformed"}, Case{"a b", "TenantMalformed"},
                        Case{"x>", "TenantMalformed"}, Case{"zed", "JoinRefused"}}) {
    auto r = c.join(k.tenant);
    ASSERT_FALSE(r) << k.tenant;
    EXPECT_STREQ(r.error().name(), k.error) << k.tenant;
  }
  EXPECT_TRUE(
      log.contains("tenant: join zed refused \xe2\x80\x94 CDC_zed is not readable with these credentials "
                   "(StreamNotFound)"));
  EXPECT_TRUE(c.tenants.empty());

  ASSERT_TRUE(c.join("beta"));
  ASSERT_TRUE(c.join("acme"));
  ASSERT_TRUE(c.join("acme"));  // already a member: nothing changes
  EXPECT_EQ(c.tenants, (Names{"acme", "beta"}));
  EXPECT_EQ(c.tenant, "acme");
  EXPECT_FALSE(c.tenant_missing);
  EXPECT_EQ(c.states.find("orders")->routes, (Names{"CDC_acme", "CDC_beta"}));
  EXPECT_TRUE(log.contains("tenant: joined acme (2 membership(s))"));

  publish("cdc.acme.orders.x", {orderEvent("acme", 1, "a1")});
  publish("cdc.beta.orders.x", {orderEvent("beta", 2, "b2")});
  ASSERT_TRUE(waitUntil([&] {
    pullAndApply(c, 200);
    return count(c, "SELECT count(*) FROM orders") == 2;
  }));
}

TEST_F(Membership, LeaveTakesOneTenantOutAndKeepsTheOther) {
  SyncClient& c = deployed();
  ASSERT_TRUE(c.join("acme"));
  ASSERT_TRUE(c.join("beta"));
  publish("cdc.acme.orders.x", {orderEvent("acme", 1, "a1"), orderEvent("acme", 3, "a3")});
  publish("cdc.beta.orders.x", {orderEvent("beta", 2, "b2")});
  ASSERT_TRUE(waitUntil([&] {
    pullAndApply(c, 200);
    return count(c, "SELECT count(*) FROM orders") == 3;
  }));
  ASSERT_EQ(tailsOn(c, "CDC_acme"), 1u);
  // Bookkeeping of both tenants: generations, a held event and a queued write each.
  for (const char* t : {"acme", "beta"}) {
    ASSERT_TRUE(c.st->execSimple(
        std::string("INSERT INTO _qvx_generations (tbl, tenant, watermark) VALUES ('orders', '") + t + "', 'w')"));
    ASSERT_TRUE(c.holdEvent("orders", json::parse(orderEvent(t, 9, "held")).value(), "fk"));
  }
  ASSERT_TRUE(c.ensureOutbox());
  ASSERT_TRUE(
      c.st->execSimple(R"(INSERT INTO _quorvane_outbox (msg_id, subject, payload, tbl, row_id, created_at) VALUES )"
                       R"(('m1', 's', '{"key":{"id":1},"data":{"tenant":"acme","name":"x"}}', 'orders', '1', 1), )"
                       R"(('m2', 's', '{"key":{"id":2},"data":{"tenant":"beta","name":"y"}}', 'orders', '2', 1), )"
                       R"(('m3', 's', '{"key":{"id":3}}', 'orders', '3', 1))"));
  ASSERT_TRUE(
      c.st->execSimple(R"(UPDATE _quorvane_outbox SET before = '{"id":3,"tenant":"acme"}' WHERE msg_id = 'm3')"));
  // m1 was never handed to a publish; m3 may have been sent. Read as a new
  // process reads them.
  ASSERT_TRUE(c.st->execSimple("INSERT INTO _qvx_unsent (msg_id) VALUES ('m1')"));
  c.outbox_sends.loaded = false;
  ASSERT_TRUE(c.loadUnsent());
  // Edits held for a rebase: r1 of acme, r2 of acme written again already
  // (as m9, queued no more), r3 of beta.
  for (const auto& [id, tenant_name, written] :
       {std::tuple{"r1", "acme", false}, std::tuple{"r2", "acme", true}, std::tuple{"r3", "beta", false}}) {
    Rebase entry{"orders",
                 R"({"id":1})",
                 R"({"name":"x"})",
                 std::string(R"({"id":1,"tenant":")") + tenant_name + "\"}",
                 "2024-01-01T00:00:00.000000",
                 std::string("v-") + id,
                 std::nullopt};
    if (written) entry.rebased_as = "m9";
    ASSERT_TRUE(c.keepRebase(*c.st, id, entry));
    c.rebase.put(id, entry);
  }

  StderrCapture log;
  ASSERT_TRUE(c.leave("nobody"));  // not a member: nothing changes
  EXPECT_EQ(c.tenants, (Names{"acme", "beta"}));
  ASSERT_TRUE(c.leave("acme"));
  EXPECT_EQ(c.tenants, Names{"beta"});
  EXPECT_EQ(c.tenant, "beta");
  EXPECT_TRUE(log.contains("tenant: left acme (1 membership(s) left)"));
  EXPECT_EQ(rows(c, "SELECT id, tenant FROM orders ORDER BY id"), Names{"2|beta"});
  EXPECT_EQ(rows(c, "SELECT tenant FROM _qvx_generations"), Names{"beta"});
  EXPECT_EQ(count(c, "SELECT count(*) FROM _qvx_inbox WHERE ev LIKE '%acme%'"), 0u);
  EXPECT_EQ(count(c, "SELECT count(*) FROM _qvx_inbox"), 1u);
  EXPECT_EQ(rows(c, "SELECT msg_id FROM _quorvane_outbox"), Names{"m2"});
  // The write that may stand on the server waits for its verdict.
  EXPECT_EQ(rows(c, "SELECT msg_id, reason FROM _qvx_unsettled"), Names{"m3|tenant_left"});
  EXPECT_EQ(c.unsettled.ids.size(), 1u);
  EXPECT_EQ(count(c, "SELECT count(*) FROM _qvx_unsent"), 0u);
  // The held edit not written yet goes; one written waits only to keep its outcome.
  EXPECT_EQ(rows(c, "SELECT msg_id FROM _qvx_rebase ORDER BY msg_id"), (Names{"r2", "r3"}));
  EXPECT_FALSE(c.rebase.contains("r1"));
  EXPECT_EQ(c.rebase.size(), 2u);
  // Each discarded write never sent is reported lost, once.
  EXPECT_EQ(c.takeOutcomes(),
            (Names{R"({"msgId":"m1","version":"","table":"orders","columns":["tenant","name"],"outcome":"lost",)"
                   R"("reason":"tenant_left","lostColumns":["tenant","name"]})",
                   R"({"msgId":"r1","version":"v-r1","table":"orders","columns":["name"],"outcome":"lost",)"
                   R"("reason":"tenant_left","lostColumns":["name"]})"}));
  EXPECT_EQ(count(c, "SELECT count(*) FROM _qvx_stream_seq WHERE stream = 'CDC_acme'"), 0u);
  EXPECT_GT(count(c, "SELECT count(*) FROM _qvx_stream_seq WHERE stream = 'CDC_beta'"), 0u);
  EXPECT_EQ(c.states.find("orders")->routes, Names{"CDC_beta"});
  EXPECT_EQ(tailsOn(c, "CDC_acme"), 0u);
  EXPECT_EQ(tailsOn(c, "CDC_beta"), 1u);

  // The left tenant's later events no longer arrive; the other's do.
  publish("cdc.acme.orders.x", {orderEvent("acme", 5, "late")});
  publish("cdc.beta.orders.x", {orderEvent("beta", 6, "b6")});
  ASSERT_TRUE(waitUntil([&] {
    pullAndApply(c, 200);
    return count(c, "SELECT count(*) FROM orders") == 2;
  }));
  EXPECT_EQ(rows(c, "SELECT id FROM orders ORDER BY id"), (Names{"2", "6"}));

  ASSERT_TRUE(c.leave("beta"));
  EXPECT_TRUE(c.tenants.empty());
  EXPECT_TRUE(c.tenant_missing);
  EXPECT_EQ(c.tenant, c.open_tenant);
}

// Names from the host or the server are cut in log lines: a 16 MiB tenant
// name given to a join, or a long one in the tenants bucket, makes lines of a
// few hundred bytes (it made lines of twice its size).
TEST_F(Membership, LongNamesAreCutInLogLines) {
  SyncClient& c = deployed();
  const std::string joined(16 << 20, 'j');
  const std::string listed(512 << 10, 'l');
  peer("[" + bucketOp("tenants") + "," + putOp("ann", listed, "tenants") + "]");
  std::string text;
  {
    StderrCapture log;
    EXPECT_FALSE(c.join(joined));
    ASSERT_TRUE(c.resolveTenant());
    text = log.text();
  }
  const std::string cut = "\xe2\x80\xa6";
  EXPECT_NE(
      text.find("tenant: join " + std::string(kLogNameMax, 'j') + cut + "(16777216 bytes) refused \xe2\x80\x94 CDC_" +
                std::string(kLogNameMax - 4, 'j') + cut + "(16777220 bytes) is not readable"),
      std::string::npos)
      << text.substr(0, 2000);
  EXPECT_NE(text.find("tenant: ann -> " + std::string(kLogNameMax, 'l') + cut + "(524288 bytes)\n"), std::string::npos)
      << text.substr(0, 2000);
  size_t longest = 0;
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    longest = std::max(longest, end - at);
  }
  EXPECT_LT(longest, 1024u);
}

}  // namespace
}  // namespace qv::client::testing

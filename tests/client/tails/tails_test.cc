// The tails' decisions without a server: which streams and filter subjects,
// consumer names, the idle-check verdicts and the hole search over reported
// numbers, dark streams on an injected clock, and delivery admission over
// deliveries made by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/offline_client.h"
#include "client/switches.h"
#include "client/sync_client.h"
#include "client/tails/consumer_name.h"
#include "client/tails/health.h"
#include "client/tails/switch_on.h"
#include "jetstream/stderr_capture.h"
#include "nats/connection.h"
#include "support/temp_dir.h"

namespace qv::client::testing {
namespace {

using jetstream::testing::StderrCapture;
using Kind = TailHealth::Kind;
using Names = std::vector<std::string>;

const bool kNoColour = (::setenv("NO_COLOR", "1", 1), true);

TEST(TailHealthJudge, VerdictsOverTheReportedNumbers) {
  struct Case {
    const char* what;
    std::optional<StreamRange> stream;
    std::optional<ConsumerCounts> consumer;
    uint64_t pos;
    int64_t idle_ms;
    TailHealth want;
  };
  const Case cases[] = {
      {"pending and idle 30 s", StreamRange{1, 100}, ConsumerCounts{3, 0, 0, 0}, 50, 30000, {Kind::deaf, 3}},
      {"ack-pending and idle 30 s", StreamRange{1, 100}, ConsumerCounts{0, 2, 0, 0}, 50, 30000, {Kind::deaf, 2}},
      {"pending, idle 24999 ms", StreamRange{1, 100}, ConsumerCounts{3, 0, 0, 0}, 50, 24999, {Kind::fine, 50}},
      {"idle exactly 25 s", StreamRange{1, 100}, ConsumerCounts{3, 0, 0, 0}, 50, 25000, {Kind::deaf, 3}},
      {"at the stream's end", StreamRange{1, 100}, ConsumerCounts{0, 0, 0, 0}, 100, 0, {Kind::fine, 100}},
      {"pruned past the position", StreamRange{50, 100}, ConsumerCounts{0, 0, 0, 0}, 10, 0, {Kind::pruned, 50}},
      {"nothing delivered, caught up", StreamRange{1, 100}, ConsumerCounts{0, 0, 0, 0}, 60, 0, {Kind::fine, 100}},
      {"caught up on another server's copy",
       StreamRange{1, 100},
       ConsumerCounts{0, 0, 0, 0, false},
       60,
       0,
       {Kind::fine, 60}},
      {"pruned, seen from another server",
       StreamRange{50, 100},
       ConsumerCounts{0, 0, 0, 0, false},
       10,
       0,
       {Kind::pruned, 50}},
      {"delivered beyond the position", StreamRange{1, 100}, ConsumerCounts{0, 0, 7, 80}, 60, 0, {Kind::fine, 60}},
      {"pending, 1 s idle", StreamRange{1, 100}, ConsumerCounts{5, 0, 0, 0}, 60, 1000, {Kind::fine, 60}},
      {"stream info failed", std::nullopt, std::nullopt, 60, 99999, {Kind::fine, 60}},
      {"consumer info failed", StreamRange{1, 100}, std::nullopt, 60, 0, {Kind::gone, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judgeHealth(c.stream, c.consumer, c.pos, c.idle_ms), c.want) << c.what;
  }
}

TEST(TailHealthJudge, HoleSearchAsksForTheFirstSequenceOnce) {
  struct Case {
    const char* what;
    uint64_t position;
    std::vector<uint64_t> seqs;
    uint64_t first_seq;
    std::optional<size_t> want;
    int requests;
  };
  const Case cases[] = {
      {"13 pruned", 10, {11, 12, 15}, 14, 2, 1},
      {"13 still held", 10, {11, 12, 15}, 13, std::nullopt, 1},
      {"hole before the first", 10, {14, 15}, 12, 0, 1},
      {"three jumps the stream holds", 10, {12, 14, 16}, 1, std::nullopt, 1},
      {"no position", 0, {5, 6}, 1, std::nullopt, 0},
      {"stream info failed", 10, {11, 13, 20}, UINT64_MAX, 1, 1},
      {"no jump", 10, {11, 12, 13}, 1, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    int requests = 0;
    auto got = holeIndex(
        c.seqs.size(), [&](size_t i) { return c.seqs[i]; }, c.position,
        [&] {
          ++requests;
          return c.first_seq;
        });
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(requests, c.requests) << c.what;
  }
}

TEST(ConsumerNames, RandomHexThenTheProcessNumber) {
  const uint8_t zeros[6] = {};
  const uint8_t mixed[6] = {0x01, 0xab, 0xff, 0x10, 0x00, 0x9c};
  EXPECT_EQ(consumerName(zeros, 0), "qvx000000000000x0");
  EXPECT_EQ(consumerName(mixed, 42), "qvx01abff10009cx42");
  EXPECT_EQ(consumerName(mixed, 4294967295u).size(), kConsumerNameMax);
  // Two draws in one process differ in their number even with equal bytes.
  const uint32_t a = nextConsumerNumber();
  const uint32_t b = nextConsumerNumber();
  EXPECT_NE(consumerName(zeros, a), consumerName(zeros, b));
}

class OfflineTails : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = offlineClient(storage::Engine::sqlite, dir_);
    ASSERT_TRUE(c_);
    ASSERT_TRUE(c_->ensureBookkeeping());
    c_->wall_ms = [this] { return now_; };
  }

  // A table state read from `routes` (and, when tenant-scoped, the public
  // stream as its shared route).
  void table(const std::string& name, Names routes, bool scoped = false) {
    TableState s;
    s.pk = {"id"};
    s.cols = {"id"};
    s.routes = std::move(routes);
    if (scoped) {
      s.tenant_col = "tenant";
      s.shared_route = "CDC_PUBLIC";
    }
    c_->states.put(name, std::move(s));
  }

  // A delivery of `stream` by `consumer` with its sequences, as its
  // acknowledgement subject carries them.
  jetstream::JetStreamMessage delivery(const std::string& stream, const std::string& consumer, uint64_t sseq,
                                       uint64_t cseq) {
    auto raw = *nats::Message::create();
    EXPECT_TRUE(raw->setReply("$JS.ACK." + stream + "." + consumer + ".1." + std::to_string(sseq) + "." +
                              std::to_string(cseq) + ".0.0"));
    return std::move(*jetstream::JetStreamMessage::create(unconnected_, std::move(raw)));
  }
  std::vector<jetstream::JetStreamMessage> batch(const std::string& consumer,
                                                 std::vector<std::pair<uint64_t, uint64_t>> seqs) {
    std::vector<jetstream::JetStreamMessage> out;
    for (auto [sseq, cseq] : seqs) out.push_back(delivery("CDC_PUBLIC", consumer, sseq, cseq));
    return out;
  }
  static std::vector<uint64_t> streamSeqs(const std::vector<jetstream::JetStreamMessage>& list) {
    std::vector<uint64_t> out;
    for (const auto& m : list) out.push_back(m.metadata.sequence.stream);
    return out;
  }

  qv::testing::TempDir dir_{"qvtailsunit"};
  std::unique_ptr<SyncClient> c_;
  int64_t now_ = 1'000'000;
  nats::ConnectionOptions options_;
  nats::Connection unconnected_{options_};
};

TEST_F(OfflineTails, StreamsPublicFirstEachOnce) {
  EXPECT_EQ(c_->cdcStreams().value(), Names{});
  c_->tenants = {"acme", "zed"};
  table("orders", {"CDC_acme", "CDC_zed"}, true);
  table("items", {"CDC_PUBLIC"});
  table("notes", {"CDC_acme"}, true);
  table("local", {});
  // The public stream comes first (orders' shared route), then the tenants'
  // streams in table order, each once.
  EXPECT_EQ(c_->cdcStreams().value(), (Names{"CDC_PUBLIC", "CDC_acme", "CDC_zed"}));
}

TEST_F(OfflineTails, FilterSubjectsTableByTable) {
  c_->tenants = {"_default", "acme"};
  table("orders", {"CDC_PUBLIC", "CDC_acme"}, true);
  table("items", {"CDC_PUBLIC"});
  table("prices", {"CDC_PUBLIC"});
  table("local", {});
  struct Case {
    const char* stream;
    Names want;
  };
  const Case cases[] = {
      // The open tenant is also one of the client's tenants: its subject once.
      {"CDC_PUBLIC", {"cdc._default.orders.>", "cdc.items.>", "cdc.prices.>"}},
      {"CDC_acme", {"cdc.acme.orders.>"}},
      // No table reads it: a consumer with no filter at all.
      {"CDC_other", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c_->cdcFilters(c.stream).value(), c.want) << c.stream;
}

TEST_F(OfflineTails, TenantsThatAreNoSubjectTokenAreLeftOutOnce) {
  c_->tenants = {"acme", "a.b", "*", "", "tab\tx"};
  StderrCapture log;
  auto routes = c_->routesFor(true);
  ASSERT_TRUE(routes);
  EXPECT_EQ(*routes, Names{"CDC_acme"});
  table("orders", *routes, true);
  EXPECT_EQ(c_->cdcFilters("CDC_acme").value(), Names{"cdc.acme.orders.>"});
  // A wildcard tenant would read every tenant's changes of the table.
  EXPECT_EQ(c_->cdcFilters("CDC_*").value(), Names{});
  const std::string text = log.text();
  for (const char* name : {"'a.b'", "'*'", "''", "'tab?x'"}) {
    const std::string line = std::string("tenant ") + name + " is not a single subject token";
    const size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << line << " more than once";
  }
}

TEST_F(OfflineTails, DarkStreamsBackOffAndComeBack) {
  StderrCapture log;
  const int64_t t0 = now_;
  c_->markDark("CDC_acme", Error(jetstream::Error::StreamNotFound));
  ASSERT_NE(c_->dark.find("CDC_acme"), nullptr);
  EXPECT_EQ(c_->dark.find("CDC_acme")->retry_at_ms, t0 + 5000);
  now_ = t0 + 4999;
  EXPECT_TRUE(c_->isDark("CDC_acme"));
  now_ = t0 + 5000;
  EXPECT_FALSE(c_->isDark("CDC_acme"));
  // Each further failure right at the retry time doubles, up to 60 s.
  for (int64_t want : {10000, 20000, 40000, 60000, 60000}) {
    now_ = c_->dark.find("CDC_acme")->retry_at_ms;
    c_->markDark("CDC_acme", Error(jetstream::Error::StreamNotFound));
    EXPECT_EQ(c_->dark.find("CDC_acme")->backoff_ms, want);
    EXPECT_EQ(c_->dark.find("CDC_acme")->retry_at_ms, now_ + want);
  }
  const std::string warning = "CDC_acme: unreadable (StreamNotFound) \xe2\x80\x94 set aside, the other streams go on";
  std::string text = log.text();
  EXPECT_NE(text.find(warning), std::string::npos);
  EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos) << "warned again";

  c_->reseed_pending = false;
  c_->clearDark("CDC_acme");
  EXPECT_TRUE(c_->dark.empty());
  EXPECT_TRUE(c_->reseed_pending);
  EXPECT_TRUE(log.contains("CDC_acme: readable again \xe2\x80\x94 back in the tail"));
  // Forgotten: the next failure starts at 5 s with a new warning.
  c_->markDark("CDC_acme", Error(jetstream::Error::Timeout));
  EXPECT_EQ(c_->dark.find("CDC_acme")->backoff_ms, 5000);
  EXPECT_TRUE(log.contains("CDC_acme: unreadable (Timeout)"));

  // Never dark: nothing, no line.
  c_->reseed_pending = false;
  const size_t before = log.text().size();
  c_->clearDark("CDC_other");
  EXPECT_FALSE(c_->reseed_pending);
  EXPECT_EQ(log.text().size(), before);
}

TEST_F(OfflineTails, UnreadableTenantsInTheOrderSetAside) {
  EXPECT_EQ(c_->unreadableTenants().value(), Names{});
  const Error e(jetstream::Error::StreamNotFound);
  c_->markDark("CDC_acme", e);
  c_->markDark("CDC_PUBLIC", e);
  c_->markDark("ORDERS", e);
  c_->markDark("CDC_acme", e);  // twice without a success: listed once
  now_ += 600000;               // due for a retry still counts
  EXPECT_EQ(c_->unreadableTenants().value(), (Names{"acme", "_default", "ORDERS"}));
}

TEST_F(OfflineTails, AdmissionFollowsOneConsumer) {
  ASSERT_TRUE(c_->persistSeq("CDC_PUBLIC", 10));
  SwitchOn trace("QV_TAIL_TRACE", "");
  StderrCapture log;
  // Sequences after the position are kept in order; cseq follows.
  auto first = batch("A", {{11, 1}, {12, 2}, {13, 3}});
  auto kept = c_->admit("CDC_PUBLIC", "A", first);
  ASSERT_TRUE(kept);
  EXPECT_EQ(streamSeqs(*kept), (std::vector<uint64_t>{11, 12, 13}));
  EXPECT_EQ(c_->flowFor("CDC_PUBLIC").value()->cseq, 3u);

  // A redelivery at or below the position is not kept; a straggler of a
  // replaced consumer is skipped and leaves cseq alone.
  auto mixed = batch("A", {{10, 4}, {14, 5}});
  mixed.push_back(delivery("CDC_PUBLIC", "OLD", 15, 9));
  kept = c_->admit("CDC_PUBLIC", "A", mixed);
  ASSERT_TRUE(kept);
  EXPECT_EQ(streamSeqs(*kept), (std::vector<uint64_t>{14}));
  EXPECT_EQ(c_->flowFor("CDC_PUBLIC").value()->cseq, 5u);
  EXPECT_TRUE(log.contains(
      "trace: CDC_PUBLIC: 1 redelivery(ies) acked, not applied; 1 straggler(s) of a dropped consumer left (position "
      "10)"));

  // A jump: what came before is kept, the gap is set, nothing after.
  auto jump = batch("A", {{16, 6}, {17, 8}, {18, 9}});
  kept = c_->admit("CDC_PUBLIC", "A", jump);
  ASSERT_TRUE(kept);
  EXPECT_EQ(streamSeqs(*kept), (std::vector<uint64_t>{16}));
  EXPECT_TRUE(c_->flowFor("CDC_PUBLIC").value()->gap);
  EXPECT_TRUE(
      log.contains("CDC_PUBLIC: delivery lost in transit on A (consumer seq 8 after 6) \xe2\x80\x94 applying up to the "
                   "gap, then recreating the consumer from the position"));
  // Gapped: the same consumer gets nothing admitted until a reset.
  auto more = batch("A", {{19, 10}});
  EXPECT_TRUE(c_->admit("CDC_PUBLIC", "A", more).value().empty());
  c_->resetFlow("CDC_PUBLIC");
  auto fresh = batch("B", {{17, 1}});
  EXPECT_EQ(streamSeqs(c_->admit("CDC_PUBLIC", "B", fresh).value()), (std::vector<uint64_t>{17}));
}

TEST_F(OfflineTails, AdmissionOfANewFlow) {
  // A first consumer sequence of 2 is a loss, reported after 0.
  StderrCapture log;
  auto late = batch("A", {{1, 2}});
  EXPECT_TRUE(c_->admit("CDC_PUBLIC", "A", late).value().empty());
  EXPECT_TRUE(log.contains("(consumer seq 2 after 0)"));
  // An empty batch from a new name still resets the flow.
  std::vector<jetstream::JetStreamMessage> none;
  EXPECT_TRUE(c_->admit("CDC_PUBLIC", "B", none).value().empty());
  Flow& f = *c_->flowFor("CDC_PUBLIC").value();
  EXPECT_EQ(f.consumer, "B");
  EXPECT_FALSE(f.gap);
  // resetFlow makes no flow for a stream that has none.
  c_->resetFlow("CDC_never");
  EXPECT_EQ(c_->flows.find("CDC_never"), nullptr);
}

TEST_F(OfflineTails, DropSwitchDiscardsEveryNthDelivery) {
  std::vector<jetstream::JetStreamMessage> list = batch("A", {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}});
  StderrCapture log;
  auto kept = [&] {
    SwitchOn drop("QV_TEST_DROP_DELIVERY", "3");
    return c_->admit("CDC_PUBLIC", "A", list);
  }();
  ASSERT_TRUE(kept);
  // The process-wide count decides which of the first three goes; the next
  // delivery of the consumer then shows the loss.
  ASSERT_LE(kept->size(), 2u);
  std::vector<uint64_t> prefix;
  for (uint64_t s = 1; s <= kept->size(); ++s) prefix.push_back(s);
  EXPECT_EQ(streamSeqs(*kept), prefix);
  EXPECT_TRUE(c_->flowFor("CDC_PUBLIC").value()->gap);
  const std::string dropped = std::to_string(kept->size() + 1);
  EXPECT_TRUE(log.contains("test: delivery of seq " + dropped + " (consumer seq " + dropped +
                           ") discarded as lost in transit"));
  EXPECT_TRUE(log.contains("(consumer seq " + std::to_string(kept->size() + 2) + " after " +
                           std::to_string(kept->size()) + ")"));
}

}  // namespace
}  // namespace qv::client::testing

// The one-shot drain against a real nats-server, the stream and its events
// made by the official JavaScript client: a drain to the stream's end, lost
// deliveries, a consumer the server loses, holes the stream pruned, and a
// jump in the sequence whose cause cannot be read.
#include "client/switches.h"
#include "client/tails/switch_on.h"
#include "client/tails/tails_fixture.h"
#include "support/delay_proxy.h"

namespace qv::client::testing {
namespace {

constexpr const char* kStream = "CDC_PUBLIC";

class Drain : public TailsTest {
 protected:
  // The schemas bucket with "items", and the public stream over "cdc.>"
  // keeping at most `max_msgs` messages (0: no limit).
  void deployment(int max_msgs = 0) {
    std::string stream = streamOp(kStream, R"("cdc.>")");
    if (max_msgs > 0) stream.insert(stream.size() - 1, R"(,"max_msgs":)" + std::to_string(max_msgs));
    peer("[" + bucketOp("schemas") + "," + putOp("items", tableDesc({"name"})) + "," + stream + "]");
  }
  SyncClient& synced() {
    SyncClient& c = client({"items"});
    auto r = c.syncSchemas();
    EXPECT_TRUE(r) << (r ? "" : r.error().name());
    return c;
  }
  // Publishes items ids first..last; answers their rows as "id|name;" text.
  std::string items(int first, int last) {
    std::vector<std::string> bodies;
    std::string want;
    for (int id = first; id <= last; ++id) {
      bodies.push_back(upsert("items", id, "v" + std::to_string(id)));
      want += std::to_string(id) + "|v" + std::to_string(id) + ";";
    }
    EXPECT_EQ(publish("cdc.items.x", bodies).size(), bodies.size());
    return want;
  }
  static std::string rowsText(SyncClient& c) {
    std::string out;
    for (const std::string& r : rows(c, "SELECT id, name FROM items ORDER BY id")) out += r + ";";
    return out;
  }
  static uint64_t position(SyncClient& c) { return c.storedSeq(kStream).value(); }
};

// 250 events in fetches of at most 100, then events of a table the client does
// not follow: the position ends at the stream's last sequence. A second drain
// finds nothing pending and ends at once.
TEST_F(Drain, ToTheStreamsEnd) {
  deployment();
  SyncClient& c = synced();
  const std::string want = items(1, 250);
  std::vector<std::string> others;
  for (int id = 1; id <= 5; ++id) others.push_back(upsert("other", id, "o"));
  publish("cdc.other.x", others);
  StderrCapture log;
  ASSERT_TRUE(c.drainStream(kStream));
  EXPECT_EQ(rowsText(c), want);
  EXPECT_EQ(position(c), 255u);
  EXPECT_TRUE(log.contains("info(libqv): CDC_PUBLIC: drained to seq 255\n")) << log.text();
  EXPECT_FALSE(log.contains("warning")) << log.text();

  StderrCapture again;
  ASSERT_TRUE(c.drainStream(kStream));
  EXPECT_TRUE(again.contains("info(libqv): CDC_PUBLIC: drained to seq 255\n")) << again.text();
}

// Every 7th delivery is discarded as lost: the drain recreates its consumer
// from the position and ends with the rows a drain without losses gives.
TEST_F(Drain, LostDeliveriesRecreateTheConsumer) {
  deployment();
  const std::string want = items(1, 250);
  StderrCapture log;
  std::string lossy;
  {
    SwitchOn drop("QV_TEST_DROP_DELIVERY", "7");
    SyncClient& c = synced();
    ASSERT_TRUE(c.drainStream(kStream));
    lossy = rowsText(c);
    EXPECT_EQ(position(c), 250u);
  }
  EXPECT_TRUE(log.contains("discarded as lost in transit")) << log.text();
  EXPECT_TRUE(log.contains("CDC_PUBLIC: recreating the drain's consumer from position ")) << log.text();
  SyncClient& plain = synced();
  ASSERT_TRUE(plain.drainStream(kStream));
  EXPECT_EQ(rowsText(plain), want);
  EXPECT_EQ(lossy, want);
}

// The server loses the drain's consumer after a batch: once per run a new one
// takes over from the position; the second loss ends the drain.
TEST_F(Drain, ALostConsumerIsSurvivedOnce) {
  deployment();
  // Enough batches that the second consumer is lost before the end too.
  const std::string want = items(1, 500);
  struct Case {
    int deletions;
    bool ok;
  };
  for (const Case& k : {Case{1, true}, Case{2, false}}) {
    SCOPED_TRACE(k.deletions);
    SyncClient& c = synced();
    // Each consumer once: a batch the lost consumer had sent already may
    // still arrive after its loss.
    int deleted = 0;
    std::string last;
    c.drain_batch_for_test = [&](std::string_view consumer) {
      if (deleted == k.deletions || consumer == last) return;
      ++deleted;
      last = consumer;
      peer(R"([{"op":"delete-consumer","stream":"CDC_PUBLIC","name":")" + last + R"("}])");
    };
    auto r = c.drainStream(kStream);
    if (k.ok) {
      ASSERT_TRUE(r) << r.error().name();
      EXPECT_EQ(rowsText(c), want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Error(jetstream::Error::NoResponders));
      EXPECT_EQ(want.substr(0, rowsText(c).size()), rowsText(c));  // what was applied stays
    }
  }
}

// The stream keeps only its last 100 messages while the client stands at 10:
// the run ends at the hole, the tables are re-seeded and the drain runs again.
TEST_F(Drain, PrunedHolesReseedAndDrainAgain) {
  deployment(100);
  items(1, 250);
  struct Case {
    const char* what;
    uint64_t seeded_to;  // the position the seeding pass stores; 0: none
    int passes;
  };
  for (const Case& k : {Case{"a seeding pass heals it", 200, 1}, Case{"pruned three times", 0, 2}}) {
    SCOPED_TRACE(k.what);
    SyncClient& c = synced();
    ASSERT_TRUE(c.persistSeq(kStream, 10));
    int passes = 0;
    c.seeding_pass_for_test = [&](std::vector<std::string>*) -> Res<void> {
      ++passes;
      if (k.seeded_to != 0) return c.persistSeq(kStream, k.seeded_to);
      return {};
    };
    StderrCapture log;
    ASSERT_TRUE(c.drainStream(kStream));
    EXPECT_EQ(passes, k.passes);
    const std::string text = log.text();
    EXPECT_TRUE(
        log.contains("warning(libqv): CDC_PUBLIC: 140 message(s) pruned under the drain (position 10, "
                     "delivered 151)\n"))
        << text;
    EXPECT_TRUE(
        log.contains("info(libqv): CDC_PUBLIC: re-seeding the tables routed to it, then draining again (1/3)\n"))
        << text;
    if (k.seeded_to != 0) {
      EXPECT_TRUE(log.contains("info(libqv): CDC_PUBLIC: drained to seq 250\n")) << text;
      EXPECT_EQ(rowsText(c).substr(0, 10), "201|v201;2");
      EXPECT_EQ(position(c), 250u);
    } else {
      EXPECT_TRUE(log.contains("(2/3)\n")) << text;
      EXPECT_TRUE(
          log.contains("warning(libqv): CDC_PUBLIC: pruned under the drain three times \xe2\x80\x94 this "
                       "client applies slower than the stream prunes; the live tail continues from the "
                       "chain's cutoff\n"))
          << text;
      EXPECT_EQ(position(c), 10u);
    }
  }
}

// A jump in the sequence (events of a table not followed) while the
// stream's start cannot be read, its information left unanswered: that says
// nothing of a hole. The run applies what came before the jump and ends
// without a re-seed; the next one applies the rest.
TEST_F(Drain, AJumpWhoseStartCannotBeReadIsNoHole) {
  deployment();
  std::string want = items(1, 2);
  publish("cdc.other.x", {upsert("other", 1, "o")});
  const std::string rest = items(3, 4);
  qv::testing::DelayProxy slow(server_->port());
  SyncClient& c = client({"items"}, [&](Options& o) { o.url = slow.url(); });
  ASSERT_TRUE(c.syncSchemas());
  int passes = 0;
  c.seeding_pass_for_test = [&](std::vector<std::string>*) -> Res<void> {
    ++passes;
    return {};
  };
  slow.delayAnswers("$JS.API.STREAM.INFO", std::chrono::seconds(6), 1);
  StderrCapture log;
  ASSERT_TRUE(c.drainStream(kStream));
  EXPECT_EQ(slow.delayed(), 1u);
  EXPECT_EQ(passes, 0) << log.text();
  EXPECT_FALSE(log.contains("pruned")) << log.text();
  EXPECT_EQ(rowsText(c), want);
  EXPECT_EQ(position(c), 2u);

  ASSERT_TRUE(c.drainStream(kStream));
  EXPECT_EQ(rowsText(c), want + rest);
  EXPECT_EQ(position(c), 5u);
  EXPECT_EQ(passes, 0);
}

}  // namespace
}  // namespace qv::client::testing

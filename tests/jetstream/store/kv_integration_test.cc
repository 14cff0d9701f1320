// Key-value reads, listings and watches against a real server, with the
// entries written straight into the bucket's stream (markers included), and
// through a proxy that cuts the client off or holds the server's answers.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "jetstream/kv.h"
#include "jetstream/kv_watch.h"
#include "jetstream/store/cut_proxy.h"
#include "jetstream/store/store_fixture.h"
#include "nats/connection.h"
#include "nats/subscription.h"

namespace qv::jetstream::testing {
namespace {

class KVTest : public StoreTest {
 protected:
  // A bucket's stream as the official clients make it.
  void makeBucket(const std::string& bucket, int64_t history = 1) {
    StreamConfig c;
    c.name = "KV_" + bucket;
    c.subjects = {"$KV." + bucket + ".>"};
    c.max_msgs_per_subject = history;
    c.discard = DiscardPolicy::new_;
    c.allow_direct = true;
    c.allow_rollup_hdrs = true;
    c.deny_delete = true;
    auto info = t_->js().addStream(c);
    ASSERT_TRUE(info) << errorName(info.error());
  }
  void put(const std::string& bucket, const std::string& key, std::string_view value,
           std::optional<std::pair<std::string, std::string>> header = std::nullopt) {
    auto msg = t_->conn().newMsg();
    ASSERT_TRUE(msg);
    ASSERT_TRUE((*msg)->setSubject("$KV." + bucket + "." + key));
    ASSERT_TRUE((*msg)->setPayload(value, true));
    if (header) {
      ASSERT_TRUE((*msg)->headerSet(header->first, header->second));
    }
    auto ack = t_->js().publishMsg(**msg);
    ASSERT_TRUE(ack) << errorName(ack.error());
  }
  std::unique_ptr<Transport> throughProxy(const CutProxy& proxy) {
    ConnectOptions o = options();
    o.url = proxy.url();
    auto t = Transport::connect(o);
    EXPECT_TRUE(t) << errorName(t.error());
    return t ? std::move(*t) : nullptr;
  }
  static bool waitForStatus(Transport& t, nats::ConnectionStatus status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (t.conn().getStatus() != status) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  void del(const std::string& bucket, const std::string& key) {
    put(bucket, key, "", std::make_pair(std::string("KV-Operation"), std::string("DEL")));
  }
};

using Op = std::pair<std::string, std::string>;

TEST_F(KVTest, GetReadsValuesAndTellsAbsenceApart) {
  const std::string bucket = uniqueName("get");
  makeBucket(bucket);
  put(bucket, "a/b=c_d-e.F9", "old");
  put(bucket, "a/b=c_d-e.F9", "v1");
  put(bucket, "empty", "");
  put(bucket, "deleted", "x");
  del(bucket, "deleted");
  put(bucket, "purged", "", Op("KV-Operation", "PURGE"));
  put(bucket, "aged", "", Op("Nats-Marker-Reason", "MaxAge"));
  put(bucket, "removed", "", Op("Nats-Marker-Reason", "Remove"));

  struct Case {
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"a/b=c_d-e.F9", std::string("v1")}, {"empty", std::string()},  // an empty value is a value
      {"deleted", std::nullopt},           {"purged", std::nullopt}, {"aged", std::nullopt}, {"removed", std::nullopt},
      {"missing", std::nullopt},           {"_kvx", std::nullopt},   {"a..b", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = t_->kvGet(bucket, c.key);
    ASSERT_TRUE(got) << c.key << ": " << errorName(got.error());
    EXPECT_EQ(*got, c.value) << c.key;
  }
  // An operation the reader does not know is an unreadable entry.
  put(bucket, "lower", "", Op("KV-Operation", "del"));
  auto lower = t_->kvGet(bucket, "lower");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error(), StoreCode::InvalidOperation);
  EXPECT_EQ(t_->kvGet("a.b", "k").error(), StoreCode::InvalidKVBucketName);
}

TEST_F(KVTest, GetFailuresAreErrorsNotAbsence) {
  // No stream behind the bucket: nobody answers.
  auto none = t_->kvGet(uniqueName("nobucket"), "k");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), Error::NoResponders);

  // An answer that is not a stored entry of the bucket.
  const std::string fake = uniqueName("fake");
  auto responder = t_->conn().subscribe("$JS.API.DIRECT.GET.KV_" + fake + ".>", [this](nats::MessagePtr m) {
    if (m->reply) (void)t_->conn().publish(*m->reply, "garbage");
    return Result<void, nats::Error>();
  });
  ASSERT_TRUE(responder);
  auto garbage = t_->kvGet(fake, "k");
  (*responder)->deinit();
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), Error::InvalidSubject);

  // A closed connection.
  t_->conn().close();
  auto closed = t_->kvGet(fake, "k");
  ASSERT_FALSE(closed);
  EXPECT_NE(errorName(closed.error()), std::string("NoResponders")) << errorName(closed.error());
}

TEST_F(KVTest, GetTimesOutAgainstAStalledServer) {
  auto own = qv::testing::NatsServer::start();
  ConnectOptions o = options();
  o.url = own->url();
  auto t = Transport::connect(o);
  ASSERT_TRUE(t);
  const std::string bucket = uniqueName("stall");
  {
    StreamConfig c;
    c.name = "KV_" + bucket;
    c.subjects = {"$KV." + bucket + ".>"};
    c.allow_direct = true;
    ASSERT_TRUE((*t)->js().addStream(c));
  }
  own->pause();
  auto got = (*t)->kvGet(bucket, "k");
  own->resume();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Error::Timeout);
}

TEST_F(KVTest, KeysListsLiveKeysAndEndsWithoutWaiting) {
  const std::string bucket = uniqueName("keys");
  makeBucket(bucket);
  std::set<std::string> expected = {"a", "b/c", "d=e", "f_g", "h.i"};
  for (const std::string& k : expected) put(bucket, k, "v");
  for (int i = 0; i < 300; ++i) {
    std::string k = "many." + std::to_string(i);
    put(bucket, k, "v");
    expected.insert(k);
  }
  put(bucket, "gone", "v");
  // The last current entry is a delete: the listing must still end at once.
  del(bucket, "gone");

  auto start = std::chrono::steady_clock::now();
  auto keys = t_->kvKeys(bucket);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(keys) << errorName(keys.error());
  EXPECT_EQ(std::set<std::string>(keys->begin(), keys->end()), expected);
  EXPECT_EQ(keys->size(), expected.size());
  EXPECT_LT(took, std::chrono::seconds(4));

  const std::string empty = uniqueName("empty");
  makeBucket(empty);
  auto none = t_->kvKeys(empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(t_->kvKeys(uniqueName("nobucket")).error(), StoreCode::BucketNotFound);
}

TEST_F(KVTest, WatchDeliversCurrentEntriesTheEndMarkerThenChanges) {
  struct Case {
    const char* label;
    WatchOptions options;
    std::vector<std::string> initial;  // "key=value", then the marker unless updates_only
  } cases[] = {
      {"latest", {}, {"a=2", "b=1"}},
      {"history", {true, false, false, false}, {"a=1", "a=2", "b=1"}},
      {"updates_only", {false, false, false, true}, {}},  // current values are not changes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string bucket = uniqueName("watch");
    makeBucket(bucket, 5);
    put(bucket, "a", "1");
    put(bucket, "a", "2");
    put(bucket, "b", "1");
    auto kv = kvBucket(t_->js(), bucket);
    ASSERT_TRUE(kv);
    auto w = kv->watchAll(c.options);
    ASSERT_TRUE(w) << errorName(w.error());
    std::vector<std::string> seen;
    for (size_t i = 0; i < c.initial.size(); ++i) {
      auto e = (*w)->next(TimeoutValue::duration(5'000'000'000));
      ASSERT_TRUE(e && *e);
      seen.push_back(std::string((*e)->key) + "=" + std::string((*e)->value));
    }
    EXPECT_EQ(seen, c.initial);
    if (!c.options.updates_only) {
      auto marker = (*w)->next(TimeoutValue::duration(5'000'000'000));
      ASSERT_TRUE(marker);
      EXPECT_FALSE(*marker);
    }
    auto quiet = (*w)->next(TimeoutValue::duration(50'000'000));
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error(), Error::Timeout);
    put(bucket, "c", std::string("new-") + c.label);
    auto live = (*w)->next(TimeoutValue::duration(5'000'000'000));
    ASSERT_TRUE(live && *live);
    EXPECT_EQ((*live)->key, "c");
    EXPECT_EQ((*live)->value, std::string("new-") + c.label);
    EXPECT_EQ((*live)->operation, KVOperation::PUT);
    del(bucket, "c");
    auto gone = (*w)->next(TimeoutValue::duration(5'000'000'000));
    ASSERT_TRUE(gone && *gone);
    EXPECT_EQ((*gone)->operation, KVOperation::DEL);
    EXPECT_TRUE((*gone)->isDeleted());
  }
}

// The listing's time-out must not cost the keys that came before it: the
// server's deliveries stop (held back by the proxy) part-way through. The
// server may send deliveries ahead of the consumer's answer, which passes
// them all; with 1,000 entries some usually come after it, and on a loaded
// machine, where the answer can come last, the listing is taken again.
TEST_F(KVTest, KeysReadBeforeATimeOutAreKept) {
  const std::string bucket = uniqueName("partial");
  makeBucket(bucket);
  std::set<std::string> all;
  for (int i = 0; i < 1000; ++i) {
    all.insert("k." + std::to_string(i));
    put(bucket, "k." + std::to_string(i), "v");
  }
  CutProxy proxy(server_->port());
  auto pt = throughProxy(proxy);
  auto kv = kvBucket(pt->js(), bucket);
  ASSERT_TRUE(kv);
  bool cut_short = false;
  for (int attempt = 0; attempt < 5 && !cut_short; ++attempt) {
    // The consumer's answer and some entries get through, then nothing.
    proxy.holdServer("consumer_create_response", 3000);
    auto keys = kv->keys(TimeoutValue::duration(300'000'000));
    proxy.release();
    ASSERT_TRUE(keys) << errorName(keys.error());
    EXPECT_FALSE(keys->empty());
    for (const std::string& k : *keys) EXPECT_TRUE(all.count(k)) << k;
    cut_short = keys->size() < all.size();
  }
  EXPECT_TRUE(cut_short) << "every listing got all the keys before the hold";
}

// The client is cut off while the server stays up. The watch's consumer must
// outlast the outage, and a consumer the server did drop must show after the
// reconnect as ConsumerNotFound rather than a watch that stays silent.
TEST_F(KVTest, WatchOutlastsAnOutageOrSaysItsConsumerIsGone) {
  const std::string bucket = uniqueName("outage");
  makeBucket(bucket);
  CutProxy proxy(server_->port());
  auto pt = throughProxy(proxy);
  auto kv = kvBucket(pt->js(), bucket);
  ASSERT_TRUE(kv);
  WatchOptions updates;
  updates.updates_only = true;
  auto kept = kv->watchAll(updates);
  auto dropped = kv->watchAll(updates);
  ASSERT_TRUE(kept && dropped);
  std::atomic<int64_t> skew{0};
  for (auto* w : {&*kept, &*dropped}) (*w)->setClockForTest([&skew] { return monotonicNowNs() + skew.load(); });

  // The server's default keeps a watch without subscriber for 5 s only.
  auto info = t_->js().getConsumerInfo("KV_" + bucket, (*kept)->sub->consumer_info.name);
  ASSERT_TRUE(info) << errorName(info.error());
  EXPECT_GE(info->config.inactive_threshold.value_or(0), uint64_t{600'000'000'000});

  proxy.cut();
  ASSERT_TRUE(waitForStatus(*pt, nats::ConnectionStatus::reconnecting));
  // What the server does to a consumer whose subscriber stayed away too long.
  ASSERT_TRUE(t_->js().sendRequest("CONSUMER.DELETE.KV_" + bucket + "." + (*dropped)->sub->consumer_info.name, ""));
  put(bucket, "k", "during");
  proxy.restore();
  ASSERT_TRUE(waitForStatus(*pt, nats::ConnectionStatus::connected));

  // Long silence on both (the clock moves on): each asks about its consumer.
  skew = 60'000'000'000;
  auto gone = (*dropped)->next(TimeoutValue::duration(100'000'000));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), Error::ConsumerNotFound);
  auto still_gone = (*dropped)->next(TimeoutValue::duration(100'000'000));
  ASSERT_FALSE(still_gone);
  EXPECT_EQ(still_gone.error(), Error::ConsumerNotFound);

  auto missed = (*kept)->next(TimeoutValue::duration(5'000'000'000));
  ASSERT_TRUE(missed && *missed) << (missed ? "marker" : errorName(missed.error()));
  EXPECT_EQ((*missed)->value, "during");
  skew = 120'000'000'000;
  auto quiet = (*kept)->next(TimeoutValue::duration(100'000'000));
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error(), Error::Timeout);
  put(bucket, "k", "after");
  auto after = (*kept)->next(TimeoutValue::duration(5'000'000'000));
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->value, "after");
}

}  // namespace
}  // namespace qv::jetstream::testing

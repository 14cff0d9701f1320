// Key-value reads, listings and watches against a real server, with the
// entries written straight into the bucket's stream (markers included).
#include <chrono>
#include <set>

#include "jetstream/kv.h"
#include "jetstream/kv_watch.h"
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
      {"updates_only", {false, false, false, true}, {"a=2", "b=1"}},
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

}  // namespace
}  // namespace qv::jetstream::testing

// Object put and get against a real server: sizes around the chunk size,
// replacement, failed puts, a lost metadata acknowledgement, tampered runs,
// and the transport's bucket cache.
#include <functional>
#include <thread>
#include <utility>

#include "jetstream/chunk_pull.h"
#include "jetstream/object_store.h"
#include "jetstream/store/cut_proxy.h"
#include "jetstream/store/store_fixture.h"
#include "nats/subscription.h"
#include "platform/sha256.h"

namespace qv::jetstream::testing {
namespace {

using ObjectStoreTest = StoreTest;

TEST_F(ObjectStoreTest, SizesAroundTheChunkSizeRoundTrip) {
  const std::string bucket = uniqueName("rt");
  const size_t sizes[] = {0, 1, 131071, 131072, 131073, 5u << 20, 24u << 20};
  uint32_t seed = 1;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string name = "obj/" + std::to_string(size);
    const std::string bytes = patternBytes(size, seed++);
    auto put = t_->objectPutBytes(bucket, name, bytes, 0);
    ASSERT_TRUE(put) << errorName(put.error());

    auto os = t_->objectStore(bucket);
    ASSERT_TRUE(os);
    auto info = (*os)->infoIncludingDeleted(name);
    ASSERT_TRUE(info) << errorName(info.error());
    EXPECT_EQ(info->size, size);
    EXPECT_EQ(info->chunks, (size + 131071) / 131072);
    EXPECT_EQ(info->digest, digestText(platform::sha256(bytes)));

    auto got = t_->objectGetBytes(bucket, name);
    ASSERT_TRUE(got) << errorName(got.error());
    EXPECT_TRUE(*got == bytes);

    auto pull = ObjectPull::open(*t_, bucket, name);
    ASSERT_TRUE(pull) << errorName(pull.error());
    auto all = (*pull)->readAll();
    ASSERT_TRUE(all) << errorName(all.error());
    EXPECT_TRUE(*all == bytes);
  }
}

// The consumer pushes without flow control: a reader that is late must not
// lose chunks of an object larger than the default 64 MiB pending limit.
TEST_F(ObjectStoreTest, ALateReaderOfAnObjectBeyondThePendingLimitLosesNothing) {
  const std::string bucket = uniqueName("late");
  const std::string bytes = patternBytes(72u << 20, 99);
  ASSERT_TRUE(t_->objectPutBytes(bucket, "big", bytes, 0));
  auto os = t_->objectStore(bucket);
  ASSERT_TRUE(os);
  auto result = (*os)->get("big");
  ASSERT_TRUE(result) << errorName(result.error());
  const nats::Subscription* sub = (*result)->subscriptionForTest();
  ASSERT_NE(sub, nullptr);
  // Let the chunks pile up unread until they stop arriving (the server may
  // pause for flow control); waiting much longer would let the server drop
  // the idle consumer, which is not what this test is about.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto last_growth = std::chrono::steady_clock::now();
  uint64_t seen = 0;
  while (sub->pending_bytes.load() < bytes.size() && sub->dropped_msgs.load() == 0 &&
         std::chrono::steady_clock::now() < deadline &&
         std::chrono::steady_clock::now() - last_growth < std::chrono::milliseconds(500)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    uint64_t now_pending = sub->pending_bytes.load();
    if (now_pending != seen) {
      seen = now_pending;
      last_growth = std::chrono::steady_clock::now();
    }
  }
  EXPECT_EQ(sub->dropped_msgs.load(), 0u);
  std::string got(bytes.size(), '\0');
  size_t at = 0;
  for (;;) {
    auto n = (*result)->read(got.data() + at, got.size() - at);
    ASSERT_TRUE(n) << errorName(n.error());
    if (*n == 0) break;
    at += *n;
  }
  EXPECT_EQ(at, bytes.size());
  EXPECT_TRUE(got == bytes);
  EXPECT_TRUE((*result)->verify());
}

TEST_F(ObjectStoreTest, ReplacingPurgesTheOldRunAfterTheNewMetadata) {
  const std::string bucket = uniqueName("replace");
  ASSERT_TRUE(t_->objectPutBytes(bucket, "x", patternBytes(300000, 7), 0));
  auto os = t_->objectStore(bucket);
  ASSERT_TRUE(os);
  auto first = (*os)->infoIncludingDeleted("x");
  ASSERT_TRUE(first);

  const std::string second = patternBytes(140000, 8);
  ASSERT_TRUE(t_->objectPutBytes(bucket, "x", second, 0));
  GetMsgOptions last;
  last.last_by_subj = (*os)->getChunkSubject(first->nuid);
  last.direct = true;
  auto old_chunk = t_->js().getMsg((*os)->stream_name, last);
  ASSERT_FALSE(old_chunk);
  EXPECT_EQ(old_chunk.error(), Error::MessageNotFound);
  // Two chunks and one metadata message are all that is left.
  auto stream = t_->js().getStreamInfo((*os)->stream_name);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->state.messages, 3u);
  auto got = t_->objectGetBytes(bucket, "x");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == second);
}

TEST_F(ObjectStoreTest, FailedPutKeepsThePreviousObjectAndLeavesNoChunks) {
  const std::string bucket = uniqueName("full");
  ObjectStoreConfig config;
  config.store_name = bucket;
  config.max_bytes = 1 << 20;
  ASSERT_TRUE(createStore(t_->js(), config));
  const std::string old_bytes = patternBytes(200000, 3);
  ASSERT_TRUE(t_->objectPutBytes(bucket, "x", old_bytes, 0));

  // The stream refuses new messages past 1 MiB: the third or so chunk fails.
  auto put = t_->objectPutBytes(bucket, "x", patternBytes(3 << 20, 4), 0);
  ASSERT_FALSE(put);
  auto got = t_->objectGetBytes(bucket, "x");
  ASSERT_TRUE(got) << errorName(got.error());
  EXPECT_TRUE(*got == old_bytes);
  auto stream = t_->js().getStreamInfo(objectStreamName(bucket));
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->state.messages, 3u);  // the old run and its metadata
}

// Hands out its bytes, then runs `at_end` once, just before the put
// publishes the metadata (every chunk has been acknowledged by then).
class BytesThen final : public ObjectSource {
 public:
  BytesThen(std::string_view bytes, std::function<void()> at_end) : bytes_(bytes), at_end_(std::move(at_end)) {}
  size_t read(char* out, size_t capacity) override {
    const size_t n = bytes_.read(out, capacity);
    if (n == 0 && at_end_) std::exchange(at_end_, nullptr)();
    return n;
  }

 private:
  SliceReader bytes_;
  std::function<void()> at_end_;
};

// The server stores the metadata but its acknowledgement never arrives in
// time: the run it names must not be purged. When the put can read the
// metadata back, it knows it succeeded; when it cannot, it fails and keeps
// the run.
TEST_F(ObjectStoreTest, MetadataWhoseAcknowledgementIsLostKeepsItsObject) {
  struct Case {
    const char* label;
    const char* release_on;  // the read-back gets its answer; empty: only after the put
  } cases[] = {{"read back", "DIRECT.GET"}, {"unconfirmed", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string bucket = uniqueName("lostack");
    ASSERT_TRUE(t_->objectPutBytes(bucket, "x", patternBytes(1000, 5), 0));
    CutProxy proxy(server_->port());
    ConnectOptions o = options();
    o.url = proxy.url();
    auto pt = Transport::connect(o);
    ASSERT_TRUE(pt);
    JetStreamOptions short_wait;
    short_wait.request_timeout = TimeoutValue::duration(500'000'000);
    auto os = ObjectStore::init(JetStream((*pt)->conn(), short_wait), bucket, 0);
    ASSERT_TRUE(os);

    const std::string bytes = patternBytes(200000, 6);
    BytesThen source(bytes, [&] { proxy.holdServer("", 0, c.release_on); });
    auto put = os->put(ObjectMeta{"x", std::nullopt, std::nullopt}, source);
    proxy.release();
    if (*c.release_on != '\0') {
      ASSERT_TRUE(put) << errorName(put.error());
    } else {
      ASSERT_FALSE(put);
      EXPECT_EQ(put.error(), Error::Timeout);
    }
    auto got = t_->objectGetBytes(bucket, "x");
    ASSERT_TRUE(got) << errorName(got.error());
    EXPECT_TRUE(*got == bytes);
  }
}

TEST_F(ObjectStoreTest, TamperedRunsFailTheDigestCheck) {
  const std::string bucket = uniqueName("tamper");
  const std::string a(131072, 'a');
  const std::string b = "tail";
  ObjectInfo info;
  info.bucket = bucket;
  info.size = a.size() + b.size();
  info.chunks = 2;
  info.digest = digestText(platform::sha256(a + b));

  struct Case {
    const char* name;
    std::string second_chunk;
    std::string digest;
  } cases[] = {
      {"changed-chunk", "tai1", info.digest},
      // The right hash without its padding is not the digest text.
      {"unpadded-digest", b, info.digest.substr(0, 51)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectInfo one = info;
    one.name = c.name;
    one.nuid = uniqueName("nuid");
    one.digest = c.digest;
    writeRawObject(bucket, one, {a, c.second_chunk});
    auto got = t_->objectGetBytes(bucket, c.name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), StoreCode::DigestMismatch);
    auto pull = ObjectPull::open(*t_, bucket, c.name);
    ASSERT_TRUE(pull);
    auto all = (*pull)->readAll();
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error(), StoreCode::ObjectDigestMismatch);
  }
}

TEST_F(ObjectStoreTest, EmptyChunksAreSkippedAndMissingBytesFail) {
  const std::string bucket = uniqueName("odd");
  ObjectInfo info;
  info.bucket = bucket;
  info.name = "gaps";
  info.nuid = uniqueName("nuid");
  info.size = 6;
  info.chunks = 3;
  info.digest = digestText(platform::sha256("abcdef"));
  writeRawObject(bucket, info, {"abc", "", "def"});
  auto got = t_->objectGetBytes(bucket, "gaps");
  ASSERT_TRUE(got) << errorName(got.error());
  EXPECT_EQ(*got, "abcdef");
  auto pull = ObjectPull::open(*t_, bucket, "gaps");
  ASSERT_TRUE(pull);
  auto all = (*pull)->readAll();
  ASSERT_TRUE(all) << errorName(all.error());
  EXPECT_EQ(*all, "abcdef");

  // Chunks adding up to fewer bytes than the size.
  info.name = "short";
  info.nuid = uniqueName("nuid");
  info.size = 10;
  info.chunks = 2;
  info.digest = "";
  writeRawObject(bucket, info, {"abc", "def"});
  auto short_get = t_->objectGetBytes(bucket, "short");
  ASSERT_FALSE(short_get);
  EXPECT_EQ(short_get.error(), StoreCode::ChunkMismatch);
  auto short_pull = ObjectPull::open(*t_, bucket, "short");
  ASSERT_TRUE(short_pull);
  auto short_all = (*short_pull)->readAll();
  ASSERT_FALSE(short_all);
  EXPECT_EQ(short_all.error(), StoreCode::ObjectTruncated);
}

// The size in the metadata is not trusted for memory: a size no buffer can
// hold, or more than the chunks bring, fails by name after reading what the
// chunks deliver; chunks bringing more than the size fail too.
TEST_F(ObjectStoreTest, ADeclaredSizeIsCheckedAgainstTheChunks) {
  const std::string bucket = uniqueName("size");
  struct Case {
    const char* name;
    uint64_t size;
    StoreError get;   // whole-object read
    StoreError pull;  // chunk reader's readAll
  };
  const Case cases[] = {
      {"beyond-any-buffer", uint64_t{1} << 63, StoreCode::ChunkMismatch, StoreCode::ObjectTruncated},
      {"beyond-memory", uint64_t{1} << 46, StoreCode::ChunkMismatch, StoreCode::ObjectTruncated},
      {"fewer-than-the-chunks", 4, StoreCode::ChunkMismatch, StoreCode::ChunkMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectInfo info;
    info.bucket = bucket;
    info.name = c.name;
    info.nuid = uniqueName("nuid");
    info.size = c.size;
    info.chunks = 2;
    info.digest = digestText(platform::sha256("abcdef"));
    writeRawObject(bucket, info, {"abc", "def"});
    auto got = t_->objectGetBytes(bucket, c.name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.get) << errorName(got.error());
    auto pull = ObjectPull::open(*t_, bucket, c.name);
    ASSERT_TRUE(pull);
    auto all = (*pull)->readAll();
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error(), c.pull) << errorName(all.error());
  }
}

TEST_F(ObjectStoreTest, MissingDeletedAndBadNames) {
  const std::string bucket = uniqueName("names");
  auto missing = t_->objectGetBytes(bucket, "never");
  ASSERT_FALSE(missing);  // no stream yet: the metadata lookup fails
  ASSERT_TRUE(t_->objectPutBytes(bucket, "some.name *>", "v", 0));
  auto got = t_->objectGetBytes(bucket, "some.name *>");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "v");
  auto never = t_->objectGetBytes(bucket, "never");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error(), StoreCode::ObjectNotFound);

  ObjectInfo gone;
  gone.name = "gone";
  gone.bucket = bucket;
  gone.nuid = uniqueName("nuid");
  gone.deleted = true;
  writeRawObject(bucket, gone, {});
  EXPECT_EQ(t_->objectGetBytes(bucket, "gone").error(), StoreCode::ObjectNotFound);
  EXPECT_EQ(ObjectPull::open(*t_, bucket, "gone").error(), StoreCode::ObjectNotFound);
  // Putting over a deleted object purges nothing and stores the new one.
  ASSERT_TRUE(t_->objectPutBytes(bucket, "gone", "back", 0));
  EXPECT_EQ(*t_->objectGetBytes(bucket, "gone"), "back");

  EXPECT_EQ(t_->objectPutBytes(bucket, "", "v", 0).error(), StoreCode::InvalidOSObjectName);
  EXPECT_EQ(t_->objectPutBytes("a.b", "x", "v", 0).error(), StoreCode::InvalidOSBucketName);
  EXPECT_EQ(t_->objectGetBytes(bucket, "").error(), StoreCode::InvalidOSObjectName);
}

TEST_F(ObjectStoreTest, PutCreatesTheStreamAndIgnoresAClashingConfiguration) {
  const std::string bucket = uniqueName("cfg");
  // The empty name fails after the stream was created.
  ASSERT_FALSE(t_->objectPutBytes(bucket, "", "v", 5'000'000'000'000));
  auto info = t_->js().getStreamInfo(objectStreamName(bucket));
  ASSERT_TRUE(info) << errorName(info.error());
  EXPECT_EQ(info->config.max_age, 5'000'000'000'000u);
  EXPECT_EQ(info->config.description, "Quorvane answers (§10hq)");
  EXPECT_EQ(info->config.discard, DiscardPolicy::new_);
  EXPECT_EQ(info->config.allow_direct, true);
  EXPECT_EQ(info->config.allow_rollup_hdrs, true);
  // Another maximum age: creation is refused, the put still succeeds.
  ASSERT_TRUE(t_->objectPutBytes(bucket, "x", "v", 7'000'000'000'000));
  EXPECT_EQ(t_->js().getStreamInfo(objectStreamName(bucket))->config.max_age, 5'000'000'000'000u);
  EXPECT_EQ(*t_->objectGetBytes(bucket, "x"), "v");
}

TEST_F(ObjectStoreTest, TheBucketCache) {
  auto a = t_->objectStore("cache_a");
  ASSERT_TRUE(a);
  auto again = t_->objectStore("cache_a");
  ASSERT_TRUE(again);
  EXPECT_EQ(*a, *again);
  EXPECT_EQ((*again)->store_name, "cache_a");
  auto b = t_->objectStore("cache_b");
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->store_name, "cache_b");
  EXPECT_EQ((*b)->stream_name, "OBJ_cache_b");
  EXPECT_EQ((*b)->chunk_subject_prefix, "$O.cache_b.C.");
  EXPECT_EQ((*b)->meta_subject_prefix, "$O.cache_b.M.");
  EXPECT_EQ((*b)->chunk_size, 131072u);
  auto bad = t_->objectStore("bad name");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), StoreCode::InvalidOSBucketName);
  auto b2 = t_->objectStore("cache_b");
  ASSERT_TRUE(b2);
  EXPECT_EQ((*b2)->store_name, "cache_b");
  t_->dropObjectStore();
  t_->dropObjectStore();
}

}  // namespace
}  // namespace qv::jetstream::testing

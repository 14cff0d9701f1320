// Object stores shared with the official JavaScript client: its objects read
// by our get and chunk pull, ours read by it with the same digest and size,
// and a chunk consumer deleted by it mid-object.
#include "jetstream/chunk_pull.h"
#include "jetstream/store/store_fixture.h"
#include "jetstream/store/store_peer.h"
#include "platform/sha256.h"

namespace qv::jetstream::testing {
namespace {

using ObjectPeerTest = StoreTest;

// Sizes sit on and around the 131072-byte chunk boundary: no chunk, one byte, one short of a
// chunk, exactly one, one byte into a second, and 5 MiB, which is 40 full chunks.
const size_t kSizes[] = {0, 1, 131071, 131072, 131073, 5u << 20};

TEST_F(ObjectPeerTest, ObjectsOfThePeerReadByteExact) {
  const std::string bucket = uniqueName("frompeer");
  uint32_t seed = 21;
  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    const std::string name = "peer object " + std::to_string(size);
    std::string out;
    auto info = runPeer("object_peer.mjs",
                        {"put", server_->url(), bucket, name, std::to_string(size), std::to_string(seed)}, &out);
    ASSERT_TRUE(info) << out;
    // The peer builds its bytes from the size and seed it was passed, so the seed may only advance
    // here, after runPeer() has used it. The first object uses 21, the second 22.
    const std::string bytes = patternBytes(size, seed++);
    // Comparing digests before reading shows that both sides generated the same bytes, so a
    // mismatch further down points to our readers.
    EXPECT_EQ(info->find("digest")->asString(), digestText(platform::sha256(bytes)));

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

TEST_F(ObjectPeerTest, OurObjectsReadByThePeerWithTheSameDigestAndSize) {
  const std::string bucket = uniqueName("topeer");
  uint32_t seed = 41;
  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    const std::string name = "our/object." + std::to_string(size);
    const std::string bytes = patternBytes(size, seed);
    ASSERT_TRUE(t_->objectPutBytes(bucket, name, bytes, 0));
    std::string out;
    // The increment belongs in this call: patternBytes() above must see the same seed as the peer,
    // or "same" would compare two different patterns.
    auto read = runPeer("object_peer.mjs",
                        {"get", server_->url(), bucket, name, std::to_string(size), std::to_string(seed++)}, &out);
    ASSERT_TRUE(read) << out;
    const std::string digest = digestText(platform::sha256(bytes));
    EXPECT_EQ(read->find("digest")->asString(), digest);
    EXPECT_EQ(read->find("sha")->asString(), digest);
    EXPECT_EQ(read->find("size")->asInt(), static_cast<int64_t>(size));
    EXPECT_EQ(read->find("length")->asInt(), static_cast<int64_t>(size));
    EXPECT_TRUE(read->find("same")->asBool());
  }
}

TEST_F(ObjectPeerTest, ChunkPullReopensWhenThePeerDeletesItsConsumer) {
  const std::string bucket = uniqueName("peerdel");
  // Twenty chunks, the last one 7 bytes short at 131065 bytes, so the end of the object does not
  // fall on a full chunk.
  const size_t size = 20 * 131072 - 7;
  std::string out;
  ASSERT_TRUE(runPeer("object_peer.mjs", {"put", server_->url(), bucket, "x", std::to_string(size), "77"}, &out))
      << out;
  const std::string bytes = patternBytes(size, 77);
  auto pull = ObjectPull::open(*t_, bucket, "x");
  ASSERT_TRUE(pull);
  ObjectPull& r = **pull;
  std::string got(size, '\0');
  size_t at = 0;
  // Stops after the eighth of twenty chunks, leaving twelve that can only arrive through a new
  // consumer.
  while (r.chunk_index < 8) {
    auto n = r.read(got.data() + at, got.size() - at);
    ASSERT_TRUE(n && *n > 0);
    at += *n;
  }
  // Kept as a copy because reopening gives the reader another consumer name, and the last check
  // compares the two.
  const std::string first = r.consumerName();
  ASSERT_TRUE(runPeer("object_peer.mjs", {"delete-consumer", server_->url(), r.stream, first}, &out)) << out;
  for (;;) {
    auto n = r.read(got.data() + at, got.size() - at);
    ASSERT_TRUE(n) << errorName(n.error());
    if (*n == 0) break;
    at += *n;
  }
  EXPECT_EQ(at, size);
  EXPECT_TRUE(got == bytes);
  // The digest has to hold over the whole object, so a chunk lost or repeated at the switch
  // between consumers would show here.
  EXPECT_TRUE(r.verify());
  EXPECT_NE(r.consumerName(), first);
}

}  // namespace
}  // namespace qv::jetstream::testing

// The object chunk pull against a real server: byte-wise reading, pulls of
// eight chunks, consumers lost mid-object, and distinct consumers.
#include "jetstream/chunk_pull.h"
#include "jetstream/stderr_capture.h"
#include "jetstream/store/store_fixture.h"
#include "platform/sha256.h"

namespace qv::jetstream::testing {
namespace {

using ObjectPullTest = StoreTest;

TEST_F(ObjectPullTest, OneByteReadsAdvanceOnlyAtChunkEnds) {
  const std::string bucket = uniqueName("bytes");
  // Makes two chunks, one of 131072 bytes and one of 3.
  const std::string bytes = patternBytes(131072 + 3, 11);
  ASSERT_TRUE(t_->objectPutBytes(bucket, "x", bytes, 0));
  auto pull = ObjectPull::open(*t_, bucket, "x");
  ASSERT_TRUE(pull) << errorName(pull.error());
  ObjectPull& r = **pull;
  EXPECT_EQ(r.chunks, 2u);
  std::string got;
  uint64_t first_seq = 0;
  for (;;) {
    char c = 0;
    auto n = r.read(&c, 1);
    ASSERT_TRUE(n) << errorName(n.error());
    if (*n == 0) break;
    ASSERT_EQ(*n, 1u);
    got.push_back(c);
    // One byte short of the chunk's end, the position has not moved: a partly read chunk does not
    // count, and next_seq stays 0 until a first chunk is finished.
    if (got.size() == 131071) {
      EXPECT_EQ(r.chunk_index, 0u);
      EXPECT_EQ(r.next_seq, 0u);
    }
    if (got.size() == 131072) {
      EXPECT_EQ(r.chunk_index, 1u);
      // next_seq points one past the finished chunk, so subtracting one gives that chunk's own
      // stream sequence. It is taken from the reader rather than assumed to be 1.
      first_seq = r.next_seq - 1;
      EXPECT_GT(first_seq, 0u);
    }
  }
  EXPECT_EQ(r.chunk_index, 2u);
  // The two chunks lie next to each other in the stream: with the first at sequence 1, the reader
  // ends at 3.
  EXPECT_EQ(r.next_seq, first_seq + 2);
  EXPECT_TRUE(got == bytes);
  EXPECT_TRUE(r.verify());
}

TEST_F(ObjectPullTest, ReopensAfterTheConsumerIsDeletedMidObject) {
  const std::string bucket = uniqueName("lost");
  const std::string bytes = patternBytes(20 * 131072, 12);
  ASSERT_TRUE(t_->objectPutBytes(bucket, "x", bytes, 0));
  auto pull = ObjectPull::open(*t_, bucket, "x");
  ASSERT_TRUE(pull);
  ObjectPull& r = **pull;
  // Sized to the object exactly, so the last read of the loop below is made with no room left and
  // has to return 0 to end it.
  std::string got(bytes.size(), '\0');
  size_t at = 0;
  // One pull brings eight chunks; each read hands out one whole chunk.
  while (r.chunk_index < 8) {
    auto n = r.read(got.data() + at, got.size() - at);
    ASSERT_TRUE(n && *n > 0);
    at += *n;
  }
  const std::string first_consumer = r.consumerName();
  // Read before the deletion, since this is the sequence the reopened consumer must start from,
  // and the log line is checked against it.
  const uint64_t seq_after_eighth = r.next_seq;
  // Deletes the consumer through a plain API request, so the reader is not told and finds out only
  // on its next pull.
  auto deleted = t_->js().sendRequest("CONSUMER.DELETE." + r.stream + "." + first_consumer, "");
  ASSERT_TRUE(deleted);
  // A reply alone does not prove the deletion, because the server also reports errors as replies;
  // the body must say it succeeded.
  ASSERT_NE((*deleted)->data().find("\"success\":true"), std::string_view::npos);

  std::string log;
  {
    // Only the reads that cross the loss are captured. The text is copied into the outer string
    // while the capture still exists.
    StderrCapture capture;
    for (;;) {
      auto n = r.read(got.data() + at, got.size() - at);
      ASSERT_TRUE(n) << errorName(n.error());
      if (*n == 0) break;
      at += *n;
    }
    log = capture.text();
  }
  EXPECT_TRUE(got == bytes);
  EXPECT_TRUE(r.verify());
  EXPECT_NE(r.consumerName(), first_consumer);
  // Eight chunks are done, so the message names chunk 8 of 20. NoResponders is what a pull gets
  // when its consumer no longer exists. The three escaped bytes are a UTF-8 dash.
  EXPECT_NE(log.find("object reader: consumer gone at chunk 8 of 20 (NoResponders) \xe2\x80\x94 reopening from "
                     "stream seq " +
                     std::to_string(seq_after_eighth)),
            std::string::npos)
      << log;
}

TEST_F(ObjectPullTest, TwoReadersNeverShareAConsumer) {
  const std::string bucket = uniqueName("two");
  // Eleven chunks, the last of 5 bytes, so with eight to a pull each reader has to pull more than
  // once while the other is active.
  const std::string bytes = patternBytes(10 * 131072 + 5, 13);
  ASSERT_TRUE(t_->objectPutBytes(bucket, "x", bytes, 0));
  auto a = ObjectPull::open(*t_, bucket, "x");
  auto b = ObjectPull::open(*t_, bucket, "x");
  ASSERT_TRUE(a && b);
  // With a shared consumer the server would divide the chunks between the readers, and each would
  // end up with gaps.
  EXPECT_NE((*a)->consumerName(), (*b)->consumerName());
  // Interleaved, each still gets every chunk.
  std::string got_a(bytes.size(), '\0'), got_b(bytes.size(), '\0');
  size_t at_a = 0, at_b = 0;
  bool end_a = false, end_b = false;
  while (!end_a || !end_b) {
    if (!end_a) {
      auto n = (*a)->read(got_a.data() + at_a, got_a.size() - at_a);
      ASSERT_TRUE(n);
      // A read of 0 marks this reader as finished, and it is not called again while the other one
      // catches up.
      end_a = *n == 0;
      at_a += *n;
    }
    if (!end_b) {
      auto n = (*b)->read(got_b.data() + at_b, got_b.size() - at_b);
      ASSERT_TRUE(n);
      end_b = *n == 0;
      at_b += *n;
    }
  }
  EXPECT_TRUE(got_a == bytes);
  EXPECT_TRUE(got_b == bytes);
  EXPECT_TRUE((*a)->verify());
  EXPECT_TRUE((*b)->verify());
}

TEST_F(ObjectPullTest, MetadataCases) {
  const std::string bucket = uniqueName("meta");
  ObjectInfo info;
  info.bucket = bucket;
  info.name = "nodigest";
  info.nuid = uniqueName("nuid");
  info.size = 3;
  info.chunks = 1;
  writeRawObject(bucket, info, {"abc"});
  auto pull = ObjectPull::open(*t_, bucket, "nodigest");
  ASSERT_TRUE(pull);
  // The digest was never set in this record, and readAll() still returns the bytes instead of
  // reporting a mismatch.
  EXPECT_EQ(*(*pull)->readAll(), "abc");

  // A record without "nuid" does not open.
  ASSERT_TRUE(t_->objectStore(bucket));
  auto os = t_->objectStore(bucket);
  // Publishes the JSON directly, because a put through the store would not leave out the field.
  ASSERT_TRUE((*os)->publishMetaJson((*os)->getMetaSubject("broken"), R"({"name":"broken","size":1})"));
  auto broken = ObjectPull::open(*t_, bucket, "broken");
  ASSERT_FALSE(broken);
  // A damaged record surfaces as its decoding error, distinct from the ObjectNotFound that a name
  // never stored gives.
  EXPECT_EQ(broken.error(), DecodeError::MissingField);
  EXPECT_EQ(ObjectPull::open(*t_, bucket, "never").error(), StoreCode::ObjectNotFound);

  // Empty object: nothing to pull, still verified against the empty digest.
  ASSERT_TRUE(t_->objectPutBytes(bucket, "empty", "", 0));
  auto empty = ObjectPull::open(*t_, bucket, "empty");
  ASSERT_TRUE(empty);
  char c;
  // There is room for one byte, so the 0 here means the end of the object and not a full buffer.
  EXPECT_EQ(*(*empty)->read(&c, 1), 0u);
  EXPECT_TRUE((*empty)->verify());
}

}  // namespace
}  // namespace qv::jetstream::testing

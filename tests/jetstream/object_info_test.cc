// Object-store names, the metadata JSON and the digest text.
#include "jetstream/object_info.h"

#include <gtest/gtest.h>

#include <string>

#include "jetstream/store_test_util.h"
#include "platform/sha256.h"

namespace qv::jetstream {
namespace {

// Fixes the text forms the object store depends on: bucket names, subjects, encoded object names,
// digests and the metadata record. Writing is compared byte for byte, while reading accepts other
// key orders and extra keys but refuses missing, repeated or wrongly typed fields. Nothing is
// shared between the tests, and no server is involved.
TEST(ObjectNames, BucketRule) {
  EXPECT_TRUE(validateOSBucketName("b"));
  EXPECT_TRUE(validateOSBucketName(std::string(255, 'b')));
  EXPECT_TRUE(validateOSBucketName("A_z-9"));
  for (std::string bad : {std::string(), std::string(256, 'b'), std::string("a.b"), std::string("a b")}) {
    auto r = validateOSBucketName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), StoreCode::InvalidOSBucketName);
  }
}

TEST(ObjectNames, SubjectsAndNameEncoding) {
  EXPECT_EQ(objectStreamName("B"), "OBJ_B");
  EXPECT_EQ(chunkSubjectPrefix("B"), "$O.B.C.");
  EXPECT_EQ(metaSubjectPrefix("B"), "$O.B.M.");
  // Padding kept; every byte subject-safe.
  EXPECT_EQ(encodeObjectName("a"), "YQ==");
  // The URL-safe alphabet replaces "+" with "-" and "/" with "_". This input would end in "+" in
  // standard base64, and the next one would begin with "//". Dots, spaces and wildcards would
  // otherwise change the meaning of a subject.
  EXPECT_EQ(encodeObjectName("a.b *>"), "YS5iICo-");
  EXPECT_EQ(encodeObjectName("\xff\xfe"), "__4=");
}

TEST(ObjectDigest, TextOfKnownInputs) {
  // SHA-256 of the empty input, URL-safe with padding.
  EXPECT_EQ(digestText(platform::sha256("")), "SHA-256=47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU=");
  // 8 characters of "SHA-256=" plus 44 of base64 for 32 bytes make 52.
  EXPECT_EQ(digestText(platform::sha256("abc")).size(), 52u);
  // The running hash over pieces equals the one-shot hash.
  Sha256Stream s;
  s.update("hello ");
  // An empty piece must leave the running hash unchanged.
  s.update("");
  s.update("world");
  EXPECT_EQ(s.finish(), platform::sha256("hello world"));
}

TEST(ObjectMetadata, WrittenCompactInKeyOrder) {
  ObjectInfo info;
  info.name = "answers/1";
  info.bucket = "B";
  info.nuid = "NUID";
  // One byte more than the chunk size of 131072, which is why the record has two chunks.
  info.size = 131073;
  info.chunks = 2;
  info.digest = "SHA-256=x";
  info.opts = ObjectMetaOptions{131072};
  // The unset description is left out rather than written as null, while "deleted" is written even
  // when false.
  EXPECT_EQ(serializeObjectInfo(info),
            R"({"name":"answers/1","options":{"max_chunk_size":131072},"bucket":"B","nuid":"NUID","size":131073,)"
            R"("chunks":2,"digest":"SHA-256=x","deleted":false})");
  info.description = "d";
  // With the options unset the whole "options" object disappears from the record.
  info.opts.reset();
  info.deleted = true;
  EXPECT_EQ(serializeObjectInfo(info),
            R"({"name":"answers/1","description":"d","bucket":"B","nuid":"NUID","size":131073,"chunks":2,)"
            R"("digest":"SHA-256=x","deleted":true})");
}

TEST(ObjectMetadata, ReadingRules) {
  // A record written by another client: other key order, extra keys.
  auto info = parseObjectInfo(
      R"({"bucket":"B","nuid":"N","size":5,"chunks":1,"mtime":"2026-01-01T00:00:00Z",)"
      R"("digest":"SHA-256=d","deleted":false,"name":"x","options":{"max_chunk_size":131072,"link":null},)"
      R"("headers":{"A":["1"]}})");
  ASSERT_TRUE(info) << decodeErrorName(info.error());
  EXPECT_EQ(info->name, "x");
  EXPECT_EQ(info->size, 5u);
  EXPECT_EQ(info->chunks, 1u);
  ASSERT_TRUE(info->opts);
  EXPECT_EQ(info->opts->max_chunk_size, 131072u);

  // Name, bucket and nuid are enough. The other fields take zero, empty or false, and a null
  // "options" reads the same as a missing one.
  auto minimal = parseObjectInfo(R"({"name":"x","bucket":"B","nuid":"N","options":null})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->size, 0u);
  EXPECT_EQ(minimal->digest, "");
  EXPECT_FALSE(minimal->deleted);
  EXPECT_FALSE(minimal->opts);

  // The first three rows each drop one required field. A repeated key is an error instead of
  // letting the last value win, and a number in quotes is not converted.
  struct Case {
    const char* text;
    DecodeError error;
  } cases[] = {
      {R"({"bucket":"B","nuid":"N"})", DecodeError::MissingField},
      {R"({"name":"x","nuid":"N"})", DecodeError::MissingField},
      {R"({"name":"x","bucket":"B"})", DecodeError::MissingField},
      {R"({"name":"x","bucket":"B","nuid":"N","size":1,"size":2})", DecodeError::DuplicateField},
      {R"({"name":"x","bucket":"B","nuid":"N","size":"1"})", DecodeError::UnexpectedToken},
  };
  for (const Case& c : cases) {
    auto r = parseObjectInfo(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text << " gave " << decodeErrorName(r.error());
  }
  // Malformed text only has to fail; the kind of error is left open.
  EXPECT_FALSE(parseObjectInfo("{not json"));
}

}  // namespace
}  // namespace qv::jetstream

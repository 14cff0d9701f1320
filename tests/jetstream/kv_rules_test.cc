// Bucket and key rules, and the operation of a stored key-value message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jetstream/kv.h"
#include "jetstream/store_test_util.h"

namespace qv::jetstream {
namespace {

// Runs the bucket and key name validators over accepted and refused names, derives the operation
// of a stored message from its headers, and compares store errors of several families. A refused
// name must fail and also carry its own error code, so a validator that fails for another reason
// is caught. The tests share no state and need no server, so they can run in any order.
TEST(KVNames, BucketRule) {
  EXPECT_TRUE(validateKVBucketName("a-b_C9"));
  // 255 characters pass and 256 are refused below, so the length limit is inclusive.
  EXPECT_TRUE(validateKVBucketName(std::string(255, 'b')));
  for (std::string bad : {std::string("a.b"), std::string(), std::string(256, 'b'), std::string("a b"),
                          std::string("a*"), std::string("é")}) {
    auto r = validateKVBucketName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), StoreCode::InvalidKVBucketName) << bad;
  }
}

TEST(KVNames, KeyRule) {
  // The "_kv" prefix is matched by case: "_KV" and "_k" pass, while "_kv" and "_kvx" are refused
  // below.
  for (std::string good :
       std::vector<std::string>{"a/b=c_d-e.F9", "x", "_k", "_KV", "a.b.c", "==", std::string(255, 'k')}) {
    EXPECT_TRUE(validateKVKeyName(good)) << good;
  }
  // Dots may only separate non-empty parts, hence the refusal of ".a", "a." and "a..b".
  for (std::string bad :
       std::vector<std::string>{"_kvx", "_kv", ".a", "a.", "a..b", "a*b", "a>b", "a b", "", std::string(256, 'k')}) {
    auto r = validateKVKeyName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), StoreCode::InvalidKVKeyName) << bad;
  }
}

TEST(KVEntryOperation, HeaderTable) {
  struct Case {
    const char* operation;                // "KV-Operation", nullptr for none
    const char* reason;                   // "Nats-Marker-Reason", nullptr for none
    std::optional<KVOperation> expected;  // none: InvalidOperation
  } cases[] = {
      {"PUT", nullptr, KVOperation::PUT},     {"DEL", nullptr, KVOperation::DEL},
      {"PURGE", nullptr, KVOperation::PURGE}, {"DEL", "MaxAge", KVOperation::DEL},  // the reason is not read then
      {"del", nullptr, std::nullopt},         {"", nullptr, std::nullopt},
      {nullptr, "Remove", KVOperation::DEL},  {nullptr, "MaxAge", KVOperation::PURGE},
      {nullptr, "Purge", KVOperation::PURGE}, {nullptr, "remove", KVOperation::PUT},
      {nullptr, nullptr, KVOperation::PUT},
  };
  for (const Case& c : cases) {
    auto msg = nats::Message::create();
    ASSERT_TRUE(msg);
    // A null pointer leaves the header out, while "" sets an empty one. The two differ: without
    // the header the marker reason decides, but an empty operation is an error.
    if (c.operation) {
      ASSERT_TRUE((*msg)->headerSet("KV-Operation", c.operation));
    }
    if (c.reason) {
      ASSERT_TRUE((*msg)->headerSet("Nats-Marker-Reason", c.reason));
    }
    auto op = entryOperation(**msg);
    std::string label = std::string(c.operation ? c.operation : "-") + "/" + (c.reason ? c.reason : "-");
    if (c.expected) {
      ASSERT_TRUE(op) << label;
      EXPECT_EQ(*op, *c.expected) << label;
    } else {
      ASSERT_FALSE(op) << label;
      EXPECT_EQ(op.error(), StoreCode::InvalidOperation) << label;
    }
  }
}

TEST(StoreErrors, NamesOfEveryKind) {
  EXPECT_STREQ(errorName(StoreError(StoreCode::ObjectDigestMismatch)), "ObjectDigestMismatch");
  EXPECT_STREQ(errorName(StoreError(Error::Timeout)), "Timeout");
  EXPECT_STREQ(errorName(StoreError(DecodeError::DuplicateField)), "DuplicateField");
  EXPECT_STREQ(errorName(StoreError(nats::Error::AuthorizationViolation)), "AuthorizationViolation");
  // Same name in two families, still told apart.
  EXPECT_FALSE(StoreError(Error::Timeout) == nats::Error::Timeout);
  // Equality takes in the family as well as the name.
  EXPECT_TRUE(StoreError(Error::Timeout) == Error::Timeout);
}

}  // namespace
}  // namespace qv::jetstream

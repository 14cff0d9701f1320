/*
 * Runs the name validators over a table of accepted and refused strings, then probes the per-byte
 * character predicates directly. Each row ties one validator to the single error it must give for
 * its refused inputs, and one loop drives the rows.
 */
#include "nats/validation.h"

#include <gtest/gtest.h>

#include <functional>

namespace qv::nats::validation {
namespace {

// Since a row holds one error for its whole fail list, a validator that reported different errors
// for different inputs would need several rows.
struct Rule {
  const char* name;
  std::function<Result<void>(std::string_view)> check;
  Error error;
  std::vector<std::string> pass;
  std::vector<std::string> fail;
};

TEST(Validation, Table) {
  // These sit on both sides of the length limit: 255 bytes is accepted where a row lists it, 256
  // is refused.
  const std::string n255(255, 'a'), n256(256, 'a');
  std::vector<Rule> rules = {
      {"subject",
       validateSubject,
       Error::InvalidSubject,
       {"a", "a.b", "a.*.c", "a.>", ">", "*", n255, "a.b-c_d.$JS"},
       {"", ".a", "a.", "a..b", "a.>.b", "a b", "a\tb", "a*b", "a>b", "a.b*", "*a", ">.", "a.>>", n256, "a.\x80",
        "\xc3\xa9"}},
      {"queue",
       validateQueueName,
       Error::InvalidQueueName,
       {"workers", "q_1", n255},
       {"a.b", "a*", "a>", "", n256, "a b"}},
      {"stream",
       validateStreamName,
       Error::InvalidStreamName,
       {"ORDERS", "orders-2", n255},
       {"a.b", "a*", "a>", "a/b", "a\\b", "a b", "", n256}},
      {"consumer",
       validateConsumerName,
       Error::InvalidConsumerName,
       {"ORDERS", "orders-2"},
       {"a.b", "a*", "a>", "a/b", "a\\b", "a b", "", n256}},
      {"kv bucket",
       validateKVBucketName,
       Error::InvalidKVBucketName,
       {"KV_1", "objects-2"},
       {"a.b", "a/b", "", n256, "a=b"}},
      {"os bucket", validateOSBucketName, Error::InvalidOSBucketName, {"KV_1", "objects-2"}, {"a.b", "a/b", ""}},
      {"object", validateOSObjectName, Error::InvalidOSObjectName, {"a", "any bytes ./*> \x01\xff"}, {""}},
      {"kv key",
       validateKVKeyName,
       Error::InvalidKVKeyName,
       {"a", "a.b", "a/b=c", "A-1_x", "_k", n255},
       {".a", "a.", "a..b", "_kv", "_kvx", "a*", "a>", "", n256, "a b"}},
  };
  for (const auto& rule : rules) {
    for (const auto& s : rule.pass) EXPECT_TRUE(rule.check(s)) << rule.name << ": " << s;
    for (const auto& s : rule.fail) {
      auto r = rule.check(s);
      // The assertion stops the test before error() is read from a result that succeeded.
      ASSERT_FALSE(r) << rule.name << ": " << s;
      EXPECT_EQ(r.error(), rule.error) << rule.name;
    }
  }
}

TEST(Validation, CharacterClassesRefuseSpaceControlDelAndHighBytes) {
  for (int c : {0x00, 0x09, 0x20, 0x7F, 0x80, 0xFF}) {
    auto b = static_cast<unsigned char>(c);
    // Joining the four predicates means one that accepts the byte is enough to fail; c is printed
    // as a number because these bytes are mostly unprintable.
    EXPECT_FALSE(isTermChar(b) || isFilenameSafe(b) || isRestrictedTermChar(b) || isLimitedTermChar(b)) << c;
  }
  EXPECT_TRUE(isTermChar('/'));
  EXPECT_FALSE(isFilenameSafe('/'));
  EXPECT_TRUE(isLimitedTermChar('='));
  EXPECT_FALSE(isRestrictedTermChar('='));
}

}  // namespace
}  // namespace qv::nats::validation

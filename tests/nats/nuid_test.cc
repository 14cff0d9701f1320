/*
 * Checks identifiers of 22 characters, a prefix of 12 followed by a base-36 sequence of 10, and
 * the inbox subjects built on them. Single-generator tests read the sequence back as a number to
 * follow its steps and its renewal, one test draws from many threads through the shared function,
 * and the last covers which inbox prefixes are accepted.
 */
#include "nats/nuid.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

namespace qv::nats::nuid {
namespace {

uint64_t sequenceOf(const NuidBytes& n) {
  uint64_t v = 0;
  // Most significant digit first, so "000000000Z" reads as 35.
  for (int i = 12; i < 22; ++i) v = v * 36 + kDigits.find(n[i]);
  return v;
}

bool wellFormed(const NuidBytes& n) {
  for (char c : n) {
    if (kDigits.find(c) == std::string_view::npos) return false;
  }
  return true;
}

TEST(Nuid, SequenceStepsByIncrementUnderOnePrefix) {
  Nuid g;
  NuidBytes a = g.next();
  EXPECT_TRUE(wellFormed(a));
  // The prefix must have been filled by the first draw, not left at zeros.
  EXPECT_NE(std::string(a.data(), 12), std::string(12, '0'));
  for (int i = 0; i < 100; ++i) {
    NuidBytes b = g.next();
    EXPECT_EQ(std::string(a.data(), 12), std::string(b.data(), 12));
    uint64_t step = sequenceOf(b) - sequenceOf(a);
    EXPECT_EQ(step, g.increment());
    EXPECT_GE(step, 33u);
    EXPECT_LE(step, 333u);
    a = b;
  }
}

TEST(Nuid, RenewsPrefixInsteadOfWrapping) {
  Nuid g;
  NuidBytes first = g.next();
  g.setStateForTest(kMaxSequence - 100, 100);  // the next draw reaches 36^10
  NuidBytes renewed = g.next();
  EXPECT_NE(std::string(first.data(), 12), std::string(renewed.data(), 12));
  EXPECT_LT(sequenceOf(renewed), kMaxSequence);
  // The new sequence starts over under the new prefix, with at least one step already added.
  EXPECT_GE(sequenceOf(renewed), g.increment());

  g.setStateForTest(0, 35);
  NuidBytes z = g.next();
  // The step is added before the number is written: 0 + 35 gives 'Z', padded with zeros to ten
  // characters.
  EXPECT_EQ(std::string(z.data() + 12, 10), "000000000Z");
}

TEST(Nuid, UniqueAcrossThreads) {
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::vector<NuidBytes>> drawn(kThreads);
  {
    // The jthreads join when this block ends, so the vectors are read only after the writing is
    // over. While running, each thread touches just its own vector.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) drawn[t].push_back(next());
      });
    }
  }
  std::set<std::string> all;
  for (auto& v : drawn) {
    for (auto& n : v) {
      ASSERT_TRUE(wellFormed(n));
      all.emplace(n.data(), n.size());
    }
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

TEST(Inbox, PrefixRulesAndShape) {
  auto inbox = inbox::newInboxWithPrefix("_INBOX.alice");
  ASSERT_TRUE(inbox);
  // Twelve characters of prefix, a dot and 22 of identifier.
  EXPECT_EQ(inbox->size(), 35u);
  EXPECT_EQ(inbox->substr(0, 13), "_INBOX.alice.");
  EXPECT_TRUE(inbox::validatePrefix("_INBOX"));
  // 64 characters is the longest accepted prefix; 65 is among the refused ones.
  EXPECT_TRUE(inbox::validatePrefix(std::string(64, 'a')));
  for (std::string bad :
       {std::string(), std::string(65, 'a'), std::string("_INBOX."), std::string("a b"), std::string("a*"),
        std::string("a>"), std::string("a\tb"), std::string("a\r"), std::string("a\nb")}) {
    EXPECT_FALSE(inbox::validatePrefix(bad)) << bad;
  }
}

}  // namespace
}  // namespace qv::nats::nuid

/*
 * Checks the decisions made when a replica is seeded from stored objects and then continues from a
 * stream. The first tests pick the full, checkpoint and delta steps from a manifest and test
 * whether a full step is older than the replica. The rest work on stream positions: whether
 * messages are missing, which tables need seeding again, where to resume and how far a position
 * may move. Each decision is tested apart with literal inputs.
 */
#include "core/seeding.h"

#include <gtest/gtest.h>

#include "plan_test_util.h"

namespace qv::core {
namespace {
using qv::testing::J;
using qv::testing::T;

// Compact plan notation for the table below: "kind:name" joined by blanks.
std::string brief(const json::Value& plan) {
  // An empty plan gives an empty string, which the table uses for "nothing to do". Each step must
  // have both members, as they are read unchecked.
  std::string out;
  for (const auto& s : plan.asArray()) {
    if (!out.empty()) out += ' ';
    out += s.find("kind")->asString() + ":" + s.find("name")->asString();
  }
  return out;
}

// Deltas with cutoffs 0004, 0006 and 0007 starting from 0003, 0005 and `from6`.
std::string deltas(const char* from6) {
  // Only the start of d6 varies. With "0005" it joins a replica at 0005; with "0006" it leaves a
  // hole after it. d7 follows d6 in both forms.
  return std::string(R"("deltas":[{"object":"d4","cutoff":"0004","prev_cutoff":"0003","gen":2},)"
                     R"({"object":"d6","cutoff":"0006","prev_cutoff":")") +
         from6 + R"(","gen":2},{"object":"d7","cutoff":"0007","prev_cutoff":"0006","gen":3}])";
}

TEST(Seeding, PlanFromManifest) {
  const char* full = R"("base":{"object":"f","cutoff":"0002","gen":1})";
  const char* cps = R"("checkpoints":[{"object":"c4","lower":"0001","cutoff":"0004","gen":2},)"
                    R"({"object":"c8","lower":"0001","cutoff":"0008","gen":2}])";
  struct Case {
    std::string manifest;
    // The replica's own cutoff; none means it starts from nothing and needs the full object.
    std::optional<std::string_view> wm;
    const char* want;
  };
  // At 0005 a d6 that starts at 0005 gives just d6 and d7. If d6 starts at 0006 the chain is
  // broken, so the plan uses c8, which reaches down to 0001, or the full object when there is no
  // checkpoint. A gc_watermark of 0009, past the replica, also forces the full object, while an
  // equal 0005 does not. Without a watermark the first case takes the newest checkpoint, c4, and
  // drops d3, whose gen is lower. A base of the wrong type does not fall back to "full".
  const Case cases[] = {
      {R"({"base":{"object":"f","gen":3},"checkpoints":[{"object":"c2","gen":2},{"object":"c4","gen":4}],)"
       R"("deltas":[{"object":"d3","gen":3},{"object":"d4","gen":4},{"object":"d5","gen":5}]})",
       std::nullopt, "full:f checkpoint:c4 delta:d4 delta:d5"},
      {"{" + std::string(full) + "," + deltas("0005") + "}", "0005", "delta:d6 delta:d7"},
      {"{" + std::string(full) + "," + cps + "," + deltas("0006") + "}", "0005", "checkpoint:c8 delta:d6 delta:d7"},
      {"{" + std::string(full) + "," + deltas("0006") + "}", "0005", "full:f delta:d4 delta:d6 delta:d7"},
      {"{" + std::string(full) + "," + deltas("0005") + R"(,"gc_watermark":"0009"})", "0005",
       "full:f delta:d4 delta:d6 delta:d7"},
      {"{" + std::string(full) + "," + deltas("0005") + R"(,"gc_watermark":"0005"})", "0005", "delta:d6 delta:d7"},
      {"{" + std::string(full) + "," + deltas("0005") + "}", std::nullopt, "full:f delta:d4 delta:d6 delta:d7"},
      {R"({"base":{"object":"f","cutoff":"0008"},"deltas":[{"object":"d","cutoff":"0010"}]})", "0010", ""},
      {R"({"base":{"object":"f","cutoff":"0012"},"deltas":[{"object":"d","cutoff":"0010"}]})", "0010", "full:f"},
      // No delta applies and the full step has no cutoff: nothing to do.
      {R"({"base":{"object":"f"}})", "0010", ""},
      {R"({"base":"f","full":{"object":"g"}})", std::nullopt, ""},
      {R"({"full":{"object":"g","gen":"x"},"deltas":[{"gen":1},"junk"]})", std::nullopt, "full:g delta:"},
      // A checkpoint whose lower is past the watermark cannot be applied.
      {R"({"base":{"object":"f","cutoff":"0009"},"checkpoints":[{"object":"c","lower":"0006","cutoff":"0009"}]})",
       "0005", "full:f"},
      {"[]", std::nullopt, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(brief(*planFromManifest(J(c.manifest), c.wm)), c.want) << c.manifest;
}

// "sorted" is written only for a real true; false and 1 leave it out. A missing or non-string
// object gives an empty name rather than an error.
TEST(Seeding, StepForms) {
  EXPECT_EQ(T(*deltaStep(J(R"({"object":"o","sorted":true})"))), R"({"name":"o","kind":"delta","sorted":true})");
  EXPECT_EQ(T(*deltaStep(J(R"({"object":"o","sorted":false})"))), R"({"name":"o","kind":"delta"})");
  EXPECT_EQ(T(*checkpointStep(J(R"({"object":3,"sorted":1})"))), R"({"name":"","kind":"checkpoint"})");
  EXPECT_EQ(T(*checkpointStep(J("null"))), R"({"name":"","kind":"checkpoint"})");
  EXPECT_EQ(T(*planFromManifest(J(R"({"base":{"object":"f","sorted":true}})"), std::nullopt)),
            R"([{"name":"f","kind":"full","sorted":true}])");
}

TEST(Seeding, FullPredatesReplica) {
  auto plan = J(R"([{"name":"f","kind":"full"}])");
  auto man = J(R"({"cutoff_seq":40,"cdc_stream":"CDC_x"})");
  // True needs everything at once: a full step in the plan, a stream name, a non-zero cutoff_seq,
  // and a replica number beyond that cutoff. 41 is past 40; 40 itself is not. The checks below
  // break one condition at a time.
  EXPECT_TRUE(fullPredatesReplica(man, plan, 41));
  EXPECT_FALSE(fullPredatesReplica(man, plan, 40));
  EXPECT_FALSE(fullPredatesReplica(J(R"({"cutoff_seq":0,"cdc_stream":"CDC_x"})"), plan, 41));
  EXPECT_FALSE(fullPredatesReplica(J(R"({"cutoff_seq":40})"), plan, 41));
  EXPECT_FALSE(fullPredatesReplica(man, J("[]"), 41));
  EXPECT_FALSE(fullPredatesReplica(man, J(R"([{"name":"d","kind":"delta"}])"), 41));
}

TEST(Seeding, StreamHasGap) {
  // The fields are first, stored and last. Stored 4 joins first 5, but with first 6 message 5 is
  // gone. Stored 0 counts as a gap even when first is 1. Stored 12 beyond last 9 is a gap too,
  // unless last is negative and so unknown.
  const std::tuple<int64_t, int64_t, int64_t, bool> cases[] = {
      {1, 0, 9, true}, {5, 4, 9, false}, {6, 4, 9, true}, {0, 12, 9, true}, {0, 12, -1, false}, {0, 9, 9, false},
  };
  for (const auto& [first, stored, last, want] : cases) {
    EXPECT_EQ(streamHasGap(first, stored, last), want) << first << " " << stored << " " << last;
  }
}

TEST(Seeding, ScopeSeeding) {
  // S has no stored position, BAD is not an object and RESET has stored 5 beyond last 3, so all
  // three are gapped. NOLAST has no last value to compare with and passes.
  auto streams = J(R"({"S":{"firstSeq":1,"lastSeq":9},"OK":{"firstSeq":1,"lastSeq":9,"stored":5},)"
                   R"("NOLAST":{"firstSeq":1,"stored":50},"BAD":3,"RESET":{"lastSeq":3,"stored":5}})");
  // A table is seeded if either of its routes is gapped (b only through its shared one), or if
  // "seeded" is not exactly true, as in d. An entry that is not an object is seeded as well, and
  // an empty shared route is ignored.
  auto tables = J(R"({"a":{"route":"S","seeded":true},"b":{"route":"OK","sharedRoute":"S","seeded":true},)"
                  R"("c":{"route":"OK","seeded":true},"d":{"route":"OK","seeded":1},"e":7,)"
                  R"("f":{"route":"NOLAST","sharedRoute":"","seeded":true},"g":{"route":"RESET","seeded":true}})");
  EXPECT_EQ(T(*scopeSeeding(streams, tables)),
            R"({"gapped":["S","BAD","RESET"],"tablesToSeed":["a","b","d","e","g"]})");
  // Inputs of the wrong kind count as empty, not as errors.
  EXPECT_EQ(T(*scopeSeeding(J("[]"), J("null"))), R"({"gapped":[],"tablesToSeed":[]})");
}

TEST(Seeding, StreamResume) {
  using Cuts = std::vector<std::optional<int64_t>>;
  struct Case {
    Cuts cuts;
    int64_t stored, first;
    int64_t to;
    bool blocked;
  };
  // The lowest cut decides, but never moves back behind stored: {1, 2} with stored 9 stays at 9.
  // Resuming is blocked when the next message is already gone: cut 8 needs 9 while the stream
  // starts at 10, whereas cut 9 needs 10 and passes. A missing cut counts as zero and so can
  // block. With no cuts at all the stored position is kept and nothing blocks.
  const Case cases[] = {
      {{7, 4}, 0, 0, 4, false},
      {{12, 8}, 0, 10, 0, true},
      {{12, 15}, 3, 10, 12, false},
      {{1, 2}, 9, 10, 9, false},
      {{std::nullopt}, 0, 1, 0, false},
      {{}, 5, 100, 5, false},
      {{9, std::nullopt}, 0, 10, 0, true},
      {{2}, 5, 0, 5, false},
      {{9, 30}, 0, 10, 9, false},
  };
  for (const auto& c : cases) {
    Resume r = streamResume(c.cuts, c.stored, c.first);
    EXPECT_EQ(r.to, c.to) << c.stored << " " << c.first;
    EXPECT_EQ(r.blocked, c.blocked) << c.stored << " " << c.first;
  }
  EXPECT_EQ(T(*resumeJson({4, false})), R"({"to":4,"blocked":false})");
}

TEST(Seeding, CaughtUpAndAdvance) {
  // Either the first argument, 10, or the third, 20, comes back. The jump to 20 needs the second
  // to be at most one past the first, so 11 passes and 12 does not. It also needs the fourth and
  // fifth to be zero, and with a non-zero sixth the seventh must not exceed 10.
  EXPECT_EQ(caughtUpPosition(10, 5, 20, 0, 0, 0, 0), 20u);
  EXPECT_EQ(caughtUpPosition(10, 5, 20, 3, 0, 0, 0), 10u);
  EXPECT_EQ(caughtUpPosition(10, 5, 20, 0, 1, 0, 0), 10u);
  EXPECT_EQ(caughtUpPosition(10, 12, 20, 0, 0, 0, 0), 10u);
  EXPECT_EQ(caughtUpPosition(10, 11, 20, 0, 0, 0, 0), 20u);
  EXPECT_EQ(caughtUpPosition(10, 5, 20, 0, 0, 4, 15), 10u);
  EXPECT_EQ(caughtUpPosition(10, 5, 20, 0, 0, 4, 10), 20u);
  EXPECT_EQ(caughtUpPosition(10, 5, 10, 0, 0, 0, 0), 10u);
  // Takes the highest integer among the start and the list, here 9; the string is skipped.
  EXPECT_EQ(advancePosition(5, J(R"([3,9,"x"])")), 9);
  EXPECT_EQ(advancePosition(5, J("[]")), 5);
  EXPECT_EQ(advancePosition(-4, J(R"(["x"])")), 0);
  // The result never falls below zero, and 2.5 does not count because it is not an integer.
  EXPECT_EQ(advancePosition(-4, J("[-9, 2.5]")), 0);
}

}  // namespace
}  // namespace qv::core

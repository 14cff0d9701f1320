// The held-key index: which keys an event carries, and the journal that
// takes back what a rolled-back transaction did.
#include "client/apply/held_index.h"

#include <gtest/gtest.h>

namespace qv::client {
namespace {

json::Value ev(const char* text) { return json::parse(text).value(); }

TEST(HeldKeys, NewAndOldKeysInKeyOrder) {
  const std::vector<std::string> pk = {"a", "b"};
  using Keys = std::vector<std::string>;
  EXPECT_EQ(heldKeys(pk, ev(R"({"data": {"b": "x", "a": 1}})")), Keys{"1\x1f\"x\"\x1f"});
  // A key change carries both keys; an old key equal to the new one, once.
  EXPECT_EQ(heldKeys(pk, ev(R"({"data": {"a": 2, "b": "x", "old.a": 1, "old.b": "x"}})")),
            (Keys{"2\x1f\"x\"\x1f", "1\x1f\"x\"\x1f"}));
  EXPECT_EQ(heldKeys(pk, ev(R"({"data": {"a": 1, "b": "x", "old.a": 1, "old.b": "x"}})")), Keys{"1\x1f\"x\"\x1f"});
  // A key column missing, no data, no key columns: no key.
  EXPECT_EQ(heldKeys(pk, ev(R"({"data": {"a": 1, "old.a": 0}})")), Keys{});
  EXPECT_EQ(heldKeys(pk, ev(R"({"table": "t"})")), Keys{});
  EXPECT_EQ(heldKeys({}, ev(R"({"data": {"a": 1}})")), Keys{});
  // Integer 5 and text "5" are different rows.
  EXPECT_NE(heldKeys({"a"}, ev(R"({"data": {"a": 5}})")), heldKeys({"a"}, ev(R"({"data": {"a": "5"}})")));
}

TEST(HeldIndex, UndoTakesBackExactlyWhatFollowedTheMark) {
  HeldIndex index;
  index.add("t", {"k1"});
  index.add("t", {"k2"});
  index.settle();
  const size_t mark = index.mark();
  index.add("t", {"k3"});
  index.add("t", {"k1"});
  index.remove("t", {"k2"});
  index.remove("t", {"never"});  // not held: nothing to take back later
  index.add("u", {"k1"});
  EXPECT_TRUE(index.holds("t", {"k3"}));
  EXPECT_FALSE(index.holds("t", {"k2"}));
  index.undo(mark);
  EXPECT_TRUE(index.holds("t", {"k1"}));
  EXPECT_TRUE(index.holds("t", {"k2"}));
  EXPECT_FALSE(index.holds("t", {"k3"}));
  EXPECT_FALSE(index.holds("u", {"k1"}));
  EXPECT_FALSE(index.holds("t", {"never"}));
  // k1 was held once before the mark: one removal frees it.
  index.remove("t", {"k1"});
  EXPECT_FALSE(index.holds("t", {"k1"}));
  index.remove("t", {"k2"});
  EXPECT_TRUE(index.empty());
}

}  // namespace
}  // namespace qv::client

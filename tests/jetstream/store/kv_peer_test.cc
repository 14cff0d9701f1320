// Key-value buckets written by the official JavaScript client: read, listed
// and watched by us, with a live update by the peer reaching our watch.
#include <map>
#include <set>
#include <thread>

#include "jetstream/kv_watch.h"
#include "jetstream/store/store_fixture.h"
#include "jetstream/store/store_peer.h"

namespace qv::jetstream::testing {
namespace {

using KVPeerTest = StoreTest;

TEST_F(KVPeerTest, EntriesOfThePeerReadListedAndWatched) {
  const std::string bucket = uniqueName("peerkv");
  std::string out;
  auto state = runPeer("kv_peer.mjs", {"populate", server_->url(), bucket}, &out);
  ASSERT_TRUE(state) << out;
  std::map<std::string, std::string> live;
  for (const auto& m : state->find("live")->asObject()) live[m.key] = m.value.asString();
  std::map<std::string, std::string> deleted;
  for (const auto& m : state->find("deleted")->asObject()) deleted[m.key] = m.value.asString();
  ASSERT_GT(live.size(), 250u);

  for (const auto& [key, value] : live) {
    auto got = t_->kvGet(bucket, key);
    ASSERT_TRUE(got) << key << ": " << errorName(got.error());
    EXPECT_EQ(*got, value) << key;
  }
  for (const auto& [key, op] : deleted) {
    auto got = t_->kvGet(bucket, key);
    ASSERT_TRUE(got) << key << ": " << errorName(got.error());
    EXPECT_FALSE(*got) << key;
  }

  auto keys = t_->kvKeys(bucket);
  ASSERT_TRUE(keys) << errorName(keys.error());
  std::set<std::string> expected;
  for (const auto& [key, value] : live) expected.insert(key);
  EXPECT_EQ(std::set<std::string>(keys->begin(), keys->end()), expected);
  EXPECT_EQ(keys->size(), expected.size());

  // A watch sees every key's newest entry, markers included, then the end.
  auto kv = kvBucket(t_->js(), bucket);
  ASSERT_TRUE(kv);
  auto w = kv->watchAll({});
  ASSERT_TRUE(w);
  std::map<std::string, std::string> watched_live;
  std::map<std::string, std::string> watched_deleted;
  for (;;) {
    auto e = (*w)->next(TimeoutValue::duration(5'000'000'000));
    ASSERT_TRUE(e) << errorName(e.error());
    if (!*e) break;
    if ((*e)->isDeleted()) {
      watched_deleted[std::string((*e)->key)] = kvOperationName((*e)->operation);
    } else {
      watched_live[std::string((*e)->key)] = std::string((*e)->value);
    }
  }
  EXPECT_EQ(watched_live, live);
  EXPECT_EQ(watched_deleted, deleted);

  // A live update by the peer, seen by that watch and, as its first entry,
  // by a watch for updates only that began after the peer's other writes.
  WatchOptions updates;
  updates.updates_only = true;
  auto fresh = kv->watchAll(updates);
  ASSERT_TRUE(fresh);
  int rc = -1;
  std::thread writer([&] { rc = runPeer("kv_peer.mjs", {"put", server_->url(), bucket, "a/b", "live!"}) ? 0 : 1; });
  auto update = (*w)->next(TimeoutValue::duration(20'000'000'000));
  writer.join();
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(update && *update) << (update ? "marker" : errorName(update.error()));
  EXPECT_EQ((*update)->key, "a/b");
  EXPECT_EQ((*update)->value, "live!");
  EXPECT_EQ((*update)->operation, KVOperation::PUT);
  auto first = (*fresh)->next(TimeoutValue::duration(5'000'000'000));
  ASSERT_TRUE(first && *first) << (first ? "marker" : errorName(first.error()));
  EXPECT_EQ((*first)->key, "a/b");
  EXPECT_EQ((*first)->value, "live!");
}

}  // namespace
}  // namespace qv::jetstream::testing

// A replica whose database fails under a polling host: SQLite at its page
// limit (as on a full disk) and behind another connection's write lock. The
// calls answer the failure with the engine's reason, no position moves past
// what could not be applied, and once the fault passes every row arrives.
#include <gtest/gtest.h>

#include "capi/handle_table.h"
#include "capi/sync_box.h"
#include "client/poll/deployment_fixture.h"
#include "client/sync_client.h"
#include "storage/storage.h"

namespace qv::client::testing {
namespace {

class StorageFault : public Deployment {
 protected:
  bool linked() const override { return true; }
  static SyncClient& clientOf(uint64_t h) { return *dynamic_cast<capi::SyncBox&>(*capi::clients().get(h)).c; }

  // Rows `from`..`to` of "todos", each with a title of 40 KiB: new pages.
  void bigRows(int from, int to) {
    std::string msgs = "[";
    for (int id = from; id <= to; ++id) {
      if (id != from) msgs += ",";
      msgs += R"({"subject":"cdc.todos.row","events":{"table":"todos","operation":"INSERT","data":{"id":)" +
              std::to_string(id) + R"(,"title":")" + std::string(40 * 1024, static_cast<char>('a' + id % 26)) +
              R"("}}})";
    }
    publish(msgs + "]");
  }

  int64_t position(uint64_t h) {
    json::Value r = parsed(
        host().take(host().query(h, "SELECT last_seq FROM _qvx_stream_seq WHERE stream = 'CDC_PUBLIC'", nullptr)));
    const json::Value* rows = r.find("rows");
    return rows != nullptr && !rows->asArray().empty() ? rows->asArray()[0].asArray()[0].asInt() : -1;
  }
};

// The error reply `r` names `error` with the engine's text as its detail.
void expectStorageError(const json::Value& r, const char* detail) {
  ASSERT_NE(r.find("error"), nullptr) << jsonText(r);
  EXPECT_EQ(r.find("error")->asString(), "StepFailed") << jsonText(r);
  ASSERT_NE(r.find("detail"), nullptr) << jsonText(r);
  EXPECT_EQ(r.find("detail")->asString(), detail) << jsonText(r);
}

TEST_F(StorageFault, CallsAnswerTheDatabasesFailureAndNoRowIsLost) {
  deployment(R"({"todos":)" + descriptor(false) + "}", "{}");
  struct Case {
    const char* fault;
    const char* detail;
  };
  for (const Case& k : {Case{"full disk", "database or disk is full"}, Case{"lock", "database is locked"}}) {
    SCOPED_TRACE(k.fault);
    const int base = static_cast<int>(expected("todos").size());
    uint64_t h = connect(options("p", R"(["todos"])"));
    ASSERT_EQ(sync(h).find("error"), nullptr);
    bigRows(base + 1, base + 3);
    ASSERT_TRUE(caughtUp(h, "todos"));
    const int64_t before = position(h);

    SyncClient& c = clientOf(h);
    std::unique_ptr<storage::Storage> holder;
    if (std::string_view(k.fault) == "lock") {
      // The client would wait 3 s for each statement: a shorter wait here.
      ASSERT_TRUE(c.st->execSimple("PRAGMA busy_timeout = 50"));
      auto opened = storage::Storage::open(c.opts.db_path.c_str());
      ASSERT_TRUE(opened);
      holder = std::move(*opened);
      ASSERT_TRUE(holder->execSimple("BEGIN EXCLUSIVE"));
    } else {
      auto pages = c.st->query("PRAGMA page_count");
      ASSERT_TRUE(pages);
      ASSERT_TRUE(c.st->execSimple("PRAGMA max_page_count = " + std::to_string((*pages)[0][0].asInt())));
    }
    bigRows(base + 4, base + 6);
    json::Value failed;
    ASSERT_TRUE(waitUntil([&] {
      failed = poll(h, 200);
      return failed.find("error") != nullptr;
    }));
    expectStorageError(failed, k.detail);
    expectStorageError(sync(h), k.detail);
    const std::string mine = R"({"title":")" + std::string(40 * 1024, 'm') + R"("})";
    expectStorageError(parsed(host().take(host().mutate(h, "todos", "insert", R"({"id":100000})", mine.c_str()))),
                       k.detail);
    EXPECT_EQ(position(h), before);
    bigRows(base + 7, base + 9);

    if (holder) {
      ASSERT_TRUE(holder->execSimple("COMMIT"));
      holder.reset();
    } else {
      ASSERT_TRUE(c.st->execSimple("PRAGMA max_page_count = 1000000000"));
    }
    ASSERT_TRUE(caughtUp(h, "todos"));
    EXPECT_EQ(replica(h, "todos").size(), static_cast<size_t>(base + 9));
    close(h);
  }
}

// A table whose seeding finds the disk full is listed unseeded with the
// engine's text beside the error's name, and seeded at a later poll once
// there is room.
TEST_F(StorageFault, SeedingThatFindsTheDiskFullIsListedWithTheEnginesText) {
  deployment(R"({"todos":)" + descriptor(false) + "}", "{}");
  std::string rows;
  for (int id = 1; id <= 3; ++id) {
    rows += std::string(id == 1 ? "" : ",") + "[" + std::to_string(id) + ",\"" + std::string(40 * 1024, 'r') + "\"]";
  }
  setup(R"({"kv":{"generations":{"_default.todos":{"gen":1,"cdc_stream":"CDC_PUBLIC","cutoff_seq":0,)"
        R"("cutoff_version":"2024-01-01T00:00:00Z","base":{"object":"full1","cutoff":"2024-01-01T00:00:00Z",)"
        R"("gen":1}}}},"objects":{"gen-_default":{"full1":{"columns":["id","title"],"rows":[)" +
        rows + "]}}}}");
  uint64_t h = connect(options("p", R"(["todos"])"));
  SyncClient& c = clientOf(h);
  // The disk is full for the first pass only.
  c.seeding_pass_for_test = [&](std::vector<std::string>* seeded) -> Res<void> {
    c.seeding_pass_for_test = nullptr;
    auto pages = c.st->query("PRAGMA page_count");
    EXPECT_TRUE(pages);
    EXPECT_TRUE(c.st->execSimple("PRAGMA max_page_count = " + std::to_string((*pages)[0][0].asInt())));
    auto r = c.gapAndSeed(seeded);
    EXPECT_TRUE(c.st->execSimple("PRAGMA max_page_count = 1000000000"));
    return r;
  };
  json::Value first = sync(h);
  ASSERT_NE(first.find("unseeded"), nullptr) << jsonText(first);
  EXPECT_EQ(jsonText(*first.find("unseeded")),
            R"([{"table":"todos","reason":"StepFailed","detail":"database or disk is full"}])");

  ASSERT_TRUE(waitUntil([&] {
    json::Value r = poll(h, 200);
    return r.find("seeded") != nullptr && jsonText(*r.find("seeded")) == R"(["todos"])" &&
           jsonText(*r.find("unseeded")) == "[]";
  }));
  EXPECT_EQ(replica(h, "todos").size(), 3u);
}

}  // namespace
}  // namespace qv::client::testing

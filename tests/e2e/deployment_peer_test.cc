// The demo deployment against a real nats-server, checked with the official
// JavaScript client: the streams, buckets and object stores it made, its
// generation chain and CDC streams, which must both lead to its model, and
// its mutation processor's verdicts.
#include <gtest/gtest.h>

#include "e2e/deployment_fixture.h"
#include "support/nats_server.h"

namespace qv::e2e {
namespace {

using namespace testing;

// Walks one key per step and gives nullptr as soon as a key is absent or the value reached is not
// an object, so a path can't step into an array. An empty path gives `v` itself. The pointer
// points into `v`, which must outlive it.
const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* p = &v;
  for (std::string_view key : path) {
    p = p->isObject() ? p->find(key) : nullptr;
    if (p == nullptr) return nullptr;
  }
  return p;
}

// Serialises what at() finds, so a string keeps its quotes: the table name authors reads as
// "authors" with them. An absent value gives <absent>, which fails a comparison with readable text
// instead of a null dereference.
std::string text(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* p = at(v, path);
  return p != nullptr ? json::toString(*p) : "<absent>";
}

TEST(Deployment, MakesWhatTheGrammarNamesAndItsChainAndStreamsLeadToItsModel) {
  auto server = qv::testing::NatsServer::start();
  Deployment d(server->url(), {"--workload", "30", "--interval", "5", "--start", "now"});
  ASSERT_TRUE(d.waitFor("workload-done")) << d.log();
  json::Value seen = check({"inspect", server->url()});

  EXPECT_EQ(text(seen, {"streams", "CDC_PUBLIC", "subjects"}), R"(["cdc.authors.>","cdc.books.>","cdc._default.>"])");
  EXPECT_EQ(text(seen, {"streams", "CDC_acme", "subjects"}), R"(["cdc.acme.>"])");
  EXPECT_EQ(text(seen, {"streams", "CDC_globex", "subjects"}), R"(["cdc.globex.>"])");
  EXPECT_EQ(text(seen, {"streams", "MUTATIONS", "subjects"}), R"(["mutation.>"])");
  EXPECT_EQ(text(seen, {"streams", "VERDICTS", "subjects"}), R"(["mutation_ack.>"])");
  EXPECT_NE(at(seen, {"streams", "KV_live"}), nullptr);
  // The bucket's value is a string that itself holds JSON, hence the escaped inner quotes in the
  // expected text.
  EXPECT_EQ(text(seen, {"kv", "tenants", "demo"}), R"("[\"acme\",\"globex\"]")");

  // Descriptors: a parent, a child with a foreign key to it, a tenant-scoped table.
  auto descriptor = [&](std::string_view table) {
    // A descriptor is JSON inside a JSON string, so it needs a second parse before at() can step
    // into it. A failure is recorded under the table's name and the test goes on with a default
    // Value.
    const json::Value* raw = at(seen, {"kv", "schemas", table});
    auto v = raw != nullptr && raw->isString() ? json::parse(raw->asString()) : Result<json::Value, json::ParseError>();
    EXPECT_TRUE(v) << table;
    return v ? std::move(*v) : json::Value();
  };
  json::Value authors = descriptor("authors"), books = descriptor("books"), tasks = descriptor("tasks");
  EXPECT_EQ(text(authors, {"pk_columns"}), R"(["id"])");
  // Without a tenant column a table's chain lies under _default; tasks has one, so its chain is
  // kept once per tenant, in gen-acme and gen-globex below.
  EXPECT_EQ(at(authors, {"tenant_column"}), nullptr);
  EXPECT_EQ(text(books, {"foreign_keys"}),
            R"([{"columns":["author_id"],"references":"authors","parent_columns":["id"]}])");
  EXPECT_EQ(text(tasks, {"tenant_column"}), R"("tenant")");
  for (const json::Value* d : {&authors, &books, &tasks}) {
    EXPECT_EQ(text(*d, {"version_column"}), R"("v")");
    EXPECT_NE(at(*d, {"sqlite", "columns"}), nullptr);
    EXPECT_NE(at(*d, {"pg", "columns"}), nullptr);
  }

  // The chain: a full inside a zstd frame and a plain delta per (tenant, table).
  struct Step {
    const char* bucket;
    const char* object;
    // The expected JSON text of a boolean, not a bool, because it is compared with what text()
    // gives.
    const char* zstd;
  };
  for (const Step& s :
       {Step{"gen-_default", "authors.g1.full", "true"}, Step{"gen-_default", "authors.g2.delta", "false"},
        Step{"gen-_default", "books.g1.full", "true"}, Step{"gen-_default", "books.g2.delta", "false"},
        Step{"gen-acme", "tasks.g1.full", "true"}, Step{"gen-acme", "tasks.g2.delta", "false"},
        Step{"gen-globex", "tasks.g1.full", "true"}, Step{"gen-globex", "tasks.g2.delta", "false"}}) {
    EXPECT_EQ(text(seen, {"objects", s.bucket, s.object, "zstd"}), s.zstd) << s.bucket << "/" << s.object;
  }
  for (const char* key : {"_default.authors", "_default.books", "acme.tasks", "globex.tasks"}) {
    EXPECT_NE(at(seen, {"kv", "generations", key}), nullptr) << key;
  }
  // Like the descriptors, the generation record is JSON held in a string and is parsed again.
  auto acme = json::parse(at(seen, {"kv", "generations", "acme.tasks"})->asString());
  ASSERT_TRUE(acme);
  EXPECT_EQ(text(*acme, {"cdc_stream"}), R"("CDC_acme")");
  EXPECT_EQ(text(*acme, {"shared_cdc_stream"}), R"("CDC_PUBLIC")");
  EXPECT_EQ(text(*acme, {"base", "object"}), R"("tasks.g1.full")");
  // at() steps through objects only and `deltas` is a list, so the delta is looked for as a
  // fragment of the serialised text.
  EXPECT_EQ(text(*acme, {"deltas"}).find(R"("object":"tasks.g2.delta")") != std::string::npos, true);

  // Replaying the streams from the start, or seeding from the chains and
  // then applying what follows each cut, both give the model.
  auto model = d.model();
  // Three tables, since the tasks of both tenants share one. The size is checked before the
  // look-up by name below, because operator[] would add an entry for a missing table.
  EXPECT_EQ(model.size(), 3u);
  EXPECT_GE(model["books"].size(), 4u);
  // rowsByTable sorts each table's rows on both sides, so the order in which changes were applied
  // does not matter, only the final rows.
  EXPECT_EQ(rowsByTable(*at(seen, {"replayed"})), model);
  EXPECT_EQ(rowsByTable(*at(seen, {"seeded"})), model);
}

TEST(Deployment, ProcessorAnswersEachWriteByItsModelAndGoesOnAfterARestart) {
  auto server = qv::testing::NatsServer::start();
  Deployment d(server->url());
  // Must stay equal to the version spelled out in the first case: the row looked up in the model
  // after the verdicts is built from it.
  constexpr const char* kFuture = "2099-01-01T00:00:00.000000001Z";
  struct Case {
    const char* table;
    const char* op;
    std::string payload;
    // Compared as exact text, so the order of the members counts too.
    const char* verdict;
  };
  // The order matters. The first case inserts book 100 with a 2099 version, which makes the third,
  // dated 2000, stale; the ninth names the same book with a newer version, yet is refused for its
  // column. Only the first and the last case are accepted.
  const std::vector<Case> cases = {
      {"books", "insert",
       R"({"key":{"id":100},"version":"2099-01-01T00:00:00.000000001Z","client_id":"c","data":{"author_id":1,"title":"New"}})",
       R"({"status":"accepted"})"},
      {"books", "insert",
       R"({"key":{"id":101},"version":"2099-01-01T00:00:00.000000002Z","client_id":"c","data":{"author_id":99,"title":"Orphan"}})",
       R"({"status":"rejected","detail":"no such row in authors","sqlstate":"23503"})"},
      {"books", "update",
       R"({"key":{"id":100},"version":"2000-01-01T00:00:00.000000000Z","client_id":"c","data":{"title":"Old"}})",
       R"({"status":"stale"})"},
      {"books", "update",
       R"({"key":{"id":555},"version":"2099-01-01T00:00:00.000000003Z","client_id":"c","data":{"title":"Gone"}})",
       R"({"status":"row_deleted"})"},
      {"tasks", "insert",
       R"({"key":{"id":"x-1"},"version":"2099-01-01T00:00:00.000000004Z","client_id":"c","data":{"tenant":"initech","title":"No"}})",
       R"({"status":"rejected","detail":"not a member of tenant initech"})"},
      {"tasks", "update",
       R"({"key":{"id":"acme-1"},"version":"2099-01-01T00:00:00.000000005Z","client_id":"c","data":{"tenant":"globex"}})",
       R"({"status":"rejected","detail":"a row cannot move to another tenant"})"},
      {"authors", "delete", R"({"key":{"id":1},"version":"2099-01-01T00:00:00.000000006Z","client_id":"c"})",
       R"({"status":"rejected","detail":"books still refer to this row","sqlstate":"23503"})"},
      {"books", "bogus", R"({"key":{"id":1},"version":"2099-01-01T00:00:00.000000007Z","client_id":"c"})",
       R"({"status":"rejected","detail":"unknown operation bogus"})"},
      {"books", "update",
       R"({"key":{"id":100},"version":"2099-01-01T00:00:00.000000008Z","client_id":"c","data":{"colour":"red"}})",
       R"({"status":"rejected","detail":"unknown column colour"})"},
      {"tasks", "delete", R"({"key":{"id":"acme-1"},"version":"2099-01-01T00:00:00.000000009Z","client_id":"c"})",
       R"({"status":"accepted"})"},
  };
  std::string list = "[";
  for (const Case& c : cases) {
    if (list.size() > 1) list += ",";
    // The payload goes in as a nested object, not as a quoted string. Nothing is escaped here, so
    // table and op must hold no quotes or backslashes.
    list += std::string(R"({"table":")") + c.table + R"(","op":")" + c.op + R"(","payload":)" + c.payload + "}";
  }
  qv::testing::writeFile(d.dir().file("cases.json"), list + "]");
  json::Value answers = check({"mutate", server->url(), "demo", d.dir().file("cases.json")});
  const json::Value* verdicts = at(answers, {"verdicts"});
  // Ends the test on a wrong count, because the loop below indexes the verdicts by case number.
  ASSERT_TRUE(verdicts != nullptr && verdicts->isArray() && verdicts->asArray().size() == cases.size())
      << json::toString(answers);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(json::toString(verdicts->asArray()[i]), cases[i].verdict) << cases[i].table << " " << cases[i].op;
  }
  auto model = d.model();
  // The title is still "New" and the version still that of the first case, which shows that the
  // stale update and the refused one left the row alone.
  EXPECT_NE(std::find(model["books"].begin(), model["books"].end(), std::string(R"([100,1,"New",")") + kFuture + "\"]"),
            model["books"].end());

  // A restarted deployment goes on from its saved model: no second history,
  // no write answered twice, and new writes are answered.
  d.stop();
  // Runs in the same folder with the same arguments, so the model saved by stop() is found again.
  // start() removes the old "ready" file first; otherwise the wait would end at once on the first
  // run's file.
  d.start();
  qv::testing::writeFile(
      d.dir().file("more.json"),
      R"([{"table":"authors","op":"update","payload":{"key":{"id":2},"version":"2099-01-02T00:00:00.000000000Z","client_id":"c","data":{"name":"A. M. Turing"}}}])");
  answers = check({"mutate", server->url(), "demo", d.dir().file("more.json")});
  EXPECT_EQ(text(answers, {"verdicts"}), R"([{"status":"accepted"}])");
  json::Value seen = check({"inspect", server->url()});
  // Ten cases and the one write after the restart make 11 messages; a further verdict for an old
  // write would raise the count.
  EXPECT_EQ(text(seen, {"streams", "VERDICTS", "messages"}), std::to_string(cases.size() + 1));
  EXPECT_EQ(rowsByTable(*at(seen, {"replayed"})), d.model());
  EXPECT_EQ(rowsByTable(*at(seen, {"seeded"})), d.model());
}

TEST(Deployment, CommandsWhileRunningKeepItsChainDescriptorsAndProcessorTrue) {
  auto server = qv::testing::NatsServer::start();
  // Far more workload than the test lasts for, so the commands meet a deployment that is still
  // writing; "halt" ends it below.
  Deployment d(server->url(), {"--workload", "1000000", "--interval", "5", "--start", "now"});
  json::Value added = d.command("add-column tasks note TEXT text");
  EXPECT_EQ(text(added, {"columns"}), R"(["id","tenant","title","done","v","note"])");
  const json::Value* backfilled = at(added, {"backfilled"});
  ASSERT_TRUE(backfilled != nullptr && backfilled->isInt()) << json::toString(added);
  EXPECT_GE(backfilled->asInt(), 4);
  json::Value pruned = d.command("prune CDC_PUBLIC");
  ASSERT_TRUE(at(pruned, {"cut"}) != nullptr && at(pruned, {"cut"})->isInt()) << json::toString(pruned);
  // The purge takes the cut itself too: with a cut at 120, the first sequence left is 121.
  EXPECT_EQ(text(pruned, {"first_seq"}), std::to_string(at(pruned, {"cut"})->asInt() + 1));
  // The same number appears in tasks.g3.full, the object inspected below for the new column.
  EXPECT_EQ(text(pruned, {"gen"}), "3");
  json::Value deleted = d.command("delete-consumers");
  // Checks only that the stream is listed in the answer, not that a consumer was deleted from it;
  // the next check shows that none is left.
  EXPECT_NE(at(deleted, {"deleted", "CDC_acme"}), nullptr);
  EXPECT_EQ(text(d.command("stream CDC_acme"), {"consumers"}), "[]");
  // The workload has to end before the chain and the model are compared, or they would be read at
  // different states.
  d.command("halt");
  ASSERT_TRUE(d.waitFor("workload-done")) << d.log();

  // The mutation processor's consumer is not a CDC consumer: writes are still answered.
  qv::testing::writeFile(
      d.dir().file("note.json"),
      R"([{"table":"tasks","op":"insert","payload":{"key":{"id":"acme-x"},"version":"2099-01-01T00:00:00.000000001Z","client_id":"c","data":{"tenant":"acme","title":"Noted","done":0,"note":"kept"}}}])");
  // The payload sets `note`; a processor still working from the old columns would refuse it as an
  // unknown column.
  EXPECT_EQ(text(check({"mutate", server->url(), "demo", d.dir().file("note.json")}), {"verdicts"}),
            R"([{"status":"accepted"}])");

  // The new descriptor carries the column; the new generation, with what the
  // purged stream still holds after its cut, leads to the model.
  json::Value seen = check({"inspect", server->url()});
  auto tasks = json::parse(at(seen, {"kv", "schemas", "tasks"})->asString());
  ASSERT_TRUE(tasks);
  EXPECT_NE(text(*tasks, {"pg", "columns"}).find(R"({"name":"note","type":"text"})"), std::string::npos);
  EXPECT_EQ(text(seen, {"objects", "gen-acme", "tasks.g3.full", "columns"}),
            R"(["id","tenant","title","done","v","note"])");
  auto model = d.model();
  // Only the seeded rows are compared here: the prune removed the start of CDC_PUBLIC, so a replay
  // of the streams alone can no longer be relied on to give the model.
  EXPECT_EQ(rowsByTable(*at(seen, {"seeded"})), model);
  // The values follow the column order checked above, with the added `note` last, after the
  // version.
  EXPECT_NE(std::find(model["tasks"].begin(), model["tasks"].end(),
                      R"(["acme-x","acme","Noted",0,"2099-01-01T00:00:00.000000001Z","kept"])"),
            model["tasks"].end());
}

}  // namespace
}  // namespace qv::e2e

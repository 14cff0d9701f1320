// What the end-to-end write tests add to the client's deployment
// (client/poll/deployment_fixture.h): the mutation processor's verdicts
// published by hand through the JavaScript client, the producer's chain of
// todos, host writes, and the outcomes a host that only polls is told.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "client/poll/deployment_fixture.h"
#include "client/writes/accepting_processor.h"

namespace qv::client::testing {

// todos keyed by (id, title): a new key, which empties the table.
inline const std::string kTodosRekeyed =
    R"({"pk_columns":["id","title"],"sqlite":{"columns":[{"name":"id","type":"INTEGER"},)"
    R"({"name":"title","type":"TEXT"}]}})";

class WritesDeployment : public Deployment {
 protected:
  // The processor's verdict `body` for the write `msg_id` of principal "p".
  void verdict(const std::string& msg_id, const char* body) {
    std::string output;
    EXPECT_TRUE(publishVerdict(server_->url(), msg_id, body, &output)) << output;
  }

  // The producer's chain of todos: generation `gen`, a full of the rows its
  // record holds, cut at stream sequence `cut`.
  void chain(int gen, uint64_t cut) {
    std::string full;
    for (const auto& [id, title] : expected("todos")) {
      full += (full.empty() ? "[" : ",[") + std::to_string(id) + ",\"" + title + "\"]";
    }
    const std::string g = std::to_string(gen);
    setup(R"({"kv":{"generations":{"_default.todos":{"gen":)" + g + R"(,"cdc_stream":"CDC_PUBLIC","cutoff_seq":)" +
          std::to_string(cut) + R"(,"cutoff_version":"2024-01-01T00:00:00Z","base":{"object":"full)" + g +
          R"(","cutoff":"2024-01-01T00:00:00Z","gen":)" + g + R"(}}}},"objects":{"gen-_default":{"full)" + g +
          R"(":{"columns":["id","title"],"rows":[)" + full + "]}}}}");
  }

  // Whether a query of one integer cell answers 1 on the replica.
  bool holds(uint64_t h, const char* sql) {
    json::Value doc = parsed(host().take(host().query(h, sql, nullptr)));
    const json::Value* rows = doc.find("rows");
    return rows != nullptr && rows->asArray().size() == 1 && rows->asArray()[0].asArray()[0].asInt() == 1;
  }
  // Whether the replica's todos is keyed by (id, title).
  bool todosRekeyed(uint64_t h) {
    return holds(h, "SELECT count(*) = 1 FROM pragma_table_info('todos') WHERE name = 'title' AND pk = 2");
  }

  // The producer re-keys todos: a chain cut at `cut`, then the new descriptor.
  void rekeyTodos(uint64_t cut) {
    chain(2, cut);
    peer({"kv-put", "schemas", "todos", kTodosRekeyed});
  }

  // A host write; its message id ("" when refused, a failure then).
  std::string write(uint64_t h, const char* table, const char* op, const std::string& key, const std::string& values) {
    json::Value m = parsed(host().take(host().mutate(h, table, op, key.c_str(), values.c_str())));
    const json::Value* id = m.find("msgId");
    EXPECT_NE(id, nullptr) << jsonText(m);
    return id != nullptr ? id->asString() : "";
  }

  // Polls until nothing is queued or waits for a verdict, counting every
  // outcome listed: msgId -> the outcome objects seen for it.
  std::map<std::string, std::vector<json::Value>> settle(uint64_t h,
                                                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::map<std::string, std::vector<json::Value>> seen;
    EXPECT_TRUE(waitUntil(
        [&] {
          json::Value r = poll(h, 100);
          if (r.find("error") != nullptr) return false;
          for (const json::Value& o : r.find("outcomes")->asArray()) seen[o.find("msgId")->asString()].push_back(o);
          return r.find("pending")->asInt() == 0;
        },
        limit))
        << "writes still pending";
    return seen;
  }
};

}  // namespace qv::client::testing

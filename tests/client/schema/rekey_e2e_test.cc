// A table whose key the producer changes after changes it made under the
// old key, while its last chain was cut before them: through the exported
// functions against a real nats-server, the producer played by the
// JavaScript client, whose record of every event and re-key is the model
// the replica is compared with, row for row.
//
// The tables are keyed by id, then by (id, title). Under the old key the
// producer retitles a row and deletes another; under the new one it adds a
// second row of an id, deletes rows by (id, title), and so on. A chain cut
// before the old key's last changes must not seed the re-keyed table: those
// changes would be applied again under the new key (a second row of the
// retitled id, a delete by id alone that matches nothing). The table waits,
// listed unseeded (across a restart of the host too), for a chain cut after
// the re-key, and then equals the model, with what came after that chain's
// cut applied too.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "client/poll/deployment_fixture.h"
#include "storage/engines_fixture.h"

namespace qv::client::testing {
namespace {

using storage::Engine;
using Rows = std::multiset<std::pair<int64_t, std::string>>;

// A descriptor keyed by (id, title), with a tenant column when scoped.
std::string byIdAndTitle(bool scoped) {
  std::string d = descriptor(scoped);
  const std::string old_key = R"("pk_columns":["id"])";
  return d.replace(d.find(old_key), old_key.size(), R"("pk_columns":["id","title"])");
}

class Rekey : public Deployment {
 protected:
  // One message of one event of `table` on `subject`: a row {id[, title][, tenant]}.
  static std::string event(const std::string& subject, const std::string& table, const char* op, int id,
                           const std::string& title, const std::string& tenant = "") {
    return R"({"subject":")" + subject + R"(","events":{"table":")" + table + R"(","operation":")" + op +
           R"(","data":{"id":)" + std::to_string(id) + (title.empty() ? "" : R"(,"title":")" + title + '"') +
           (tenant.empty() ? "" : R"(,"tenant":")" + tenant + '"') + "}}}";
  }
  // Publishes the messages in order, in one call of the peer; their sequences.
  std::vector<uint64_t> publishAll(const std::vector<std::string>& msgs) {
    std::string text;
    for (const std::string& m : msgs) text += (text.empty() ? "[" : ",") + m;
    return publish(text + "]");
  }

  // The producer's generation `gen` of `tables` (the peer's cut.tables),
  // cut where `at` says ({stream: seq}, the streams' ends elsewhere), in
  // seed epoch `epoch`.
  void generation(int gen, const std::string& tables, const std::string& at = "{}", int epoch = 0) {
    const std::string path = dir_.file("cut" + std::to_string(gen) + ".json");
    qv::testing::writeFile(path, R"({"gen":)" + std::to_string(gen) + R"(,"seed_epoch":)" + std::to_string(epoch) +
                                     R"(,"at":)" + at + R"(,"tables":)" + tables + "}");
    peer({"generation", record_, path});
  }

  // The producer's record of `table` folded into rows, each told apart by the
  // key the table had when the event was published.
  Rows model(const std::string& table) {
    std::vector<std::string> key = {"id"};
    std::map<std::string, json::Value> rows;
    auto keyOf = [&](const json::Value& data) {
      std::string k;
      for (const std::string& c : key) k += jsonText(data.find(c) != nullptr ? *data.find(c) : json::Value()) + ",";
      return k;
    };
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      json::Value entry = parsed(line);
      if (const json::Value* rekey = entry.find("rekey")) {
        if (rekey->find("table")->asString() != table) continue;
        key.clear();
        for (const json::Value& c : rekey->find("pk")->asArray()) key.push_back(c.asString());
        std::map<std::string, json::Value> again;
        for (auto& [k, data] : rows) again[keyOf(data)] = std::move(data);
        rows = std::move(again);
        continue;
      }
      const json::Value& e = *entry.find("events");
      if (e.find("table")->asString() != table) continue;
      const json::Value& data = *e.find("data");
      if (e.find("operation")->asString() == "DELETE") {
        rows.erase(keyOf(data));
      } else {
        rows[keyOf(data)] = data;
      }
    }
    Rows out;
    for (const auto& [k, data] : rows) out.emplace(data.find("id")->asInt(), data.find("title")->asString());
    return out;
  }

  Rows replicaRows(uint64_t h, const std::string& table) {
    Rows out;
    const std::string sql = "SELECT id, title FROM " + table;
    json::Value doc = parsed(host().take(host().query(h, sql.c_str(), nullptr)));
    const json::Value* rows = doc.find("rows");
    if (rows == nullptr) {
      ADD_FAILURE() << jsonText(doc);
      return out;
    }
    for (const json::Value& r : rows->asArray()) out.emplace(r.asArray()[0].asInt(), r.asArray()[1].asString());
    return out;
  }

  // The reason `table` is listed unseeded for in a reply; empty when it is not.
  static std::string unseededFor(const json::Value& reply, const std::string& table) {
    const json::Value* list = reply.find("unseeded");
    if (list == nullptr) return "";
    for (const json::Value& u : list->asArray()) {
      if (u.find("table")->asString() == table) return u.find("reason")->asString();
    }
    return "";
  }

  // Polls until `table` is listed unseeded as waiting for a chain past its re-key.
  ::testing::AssertionResult waitsForAChain(uint64_t h, const std::string& table) {
    json::Value reply;
    if (!waitUntil([&] {
          reply = poll(h, 100);
          return !unseededFor(reply, table).empty();
        })) {
      return ::testing::AssertionFailure() << "never unseeded: " << jsonText(reply);
    }
    if (unseededFor(reply, table) != "RekeyAwaitsChain") return ::testing::AssertionFailure() << jsonText(reply);
    return ::testing::AssertionSuccess();
  }

  // Polls until the replica's `table` equals the model and is not unseeded.
  ::testing::AssertionResult equalsModel(uint64_t h, const std::string& table) {
    json::Value last;
    const bool equal = waitUntil([&] {
      last = poll(h, 200);
      return last.find("error") == nullptr && unseededFor(last, table).empty() && replicaRows(h, table) == model(table);
    });
    if (equal) return ::testing::AssertionSuccess();
    std::string text = "\nreplica:";
    for (const auto& [id, title] : replicaRows(h, table)) text += " " + std::to_string(id) + "=" + title;
    text += "\nmodel:  ";
    for (const auto& [id, title] : model(table)) text += " " + std::to_string(id) + "=" + title;
    return ::testing::AssertionFailure() << jsonText(last) << text;
  }

  // Polls until a tail of the client took every message of each stream up
  // to its sequence: delivered, applied and acknowledged.
  bool consumed(uint64_t h, const std::map<std::string, uint64_t>& upto) {
    return waitUntil([&] {
      (void)poll(h, 100);
      return std::all_of(upto.begin(), upto.end(), [&](const auto& s) {
        return peer({"info", s.first}).find("acked_to")->asInt() >= static_cast<int64_t>(s.second);
      });
    });
  }

  std::string clientOptions(Engine engine, const std::string& tables) {
    switch (engine) {
      case Engine::sqlite:
        return options("p", tables);
      case Engine::postgres:
        return options("p", tables, R"("dbUrl":)" + json::toString(json::Value(storage::testing::freshPostgresUrl())));
      case Engine::duckdb:
        return options("p", tables,
                       R"("engine":"duckdb","dbPath":)" + json::toString(json::Value(dir_.file("replica.duckdb"))));
    }
    return "";
  }
};

struct Order {
  const char* name;
  bool away;   // the host is closed from the chain before the re-key until after it
  bool epoch;  // the producer raises the seed epoch with the new key and cuts a chain of it while the host is away
};

void PrintTo(const Order& o, std::ostream* os) { *os << o.name; }

class RekeyedTable : public Rekey, public ::testing::WithParamInterface<std::tuple<Engine, Order>> {
 protected:
  static std::string todo(const char* op, int id, const std::string& title) {
    return event("cdc.todos.row", "todos", op, id, title);
  }
};

const std::string kTodos = R"({"todos":{"columns":["id","title"],"tenants":["_default"]}})";

TEST_P(RekeyedTable, EqualsTheSourceOnceAChainAfterTheRekeyCame) {
  const Order& order = std::get<1>(GetParam());
  deployment(R"({"todos":)" + descriptor(false) + "}", R"({"p":"acme"})");
  rows("cdc.todos.row", "todos", 1, 20);
  generation(1, kTodos);
  const std::string opts = clientOptions(std::get<0>(GetParam()), R"(["todos"])");
  uint64_t h = connect(opts);
  sync(h);
  ASSERT_TRUE(equalsModel(h, "todos"));
  if (order.away) close(h);

  // After the chain's cut, under the old key.
  publishAll({todo("UPDATE", 5, "mine5"), todo("DELETE", 6, "")});
  if (!order.away) {
    ASSERT_TRUE(equalsModel(h, "todos"));
  }
  std::string rekeyed = byIdAndTitle(false);
  if (order.epoch) rekeyed.insert(1, R"("seed_epoch":1,)");
  peer({"rekey", record_, "todos", rekeyed});
  // Under the new key: a second row 5, and a delete that names both columns.
  const uint64_t cut = publishAll({todo("INSERT", 5, "x"), todo("DELETE", 7, "v7")}).back();
  if (order.epoch) generation(2, kTodos, "{}", 1);
  if (order.away) {
    h = connect(opts);
    sync(h);
  }

  if (!order.epoch) {
    // The last chain was cut before the re-key: the table waits for the next,
    // empty, and keeps what comes meanwhile.
    ASSERT_TRUE(waitsForAChain(h, "todos"));
    const uint64_t last = publishAll({todo("INSERT", 8, "y"), todo("DELETE", 5, "mine5")}).back();
    ASSERT_TRUE(consumed(h, {{"CDC_PUBLIC", last}}));
    EXPECT_EQ(unseededFor(poll(h, 0), "todos"), "RekeyAwaitsChain");
    EXPECT_EQ(replicaRows(h, "todos"), Rows());
    if (order.away) {
      // What the wait kept outlives the process.
      close(h);
      h = connect(opts);
      EXPECT_EQ(unseededFor(sync(h), "todos"), "RekeyAwaitsChain");
    }
    // A chain cut after the re-key, and before what the replica took last.
    generation(2, kTodos, R"({"CDC_PUBLIC":)" + std::to_string(cut) + "}");
  }
  ASSERT_TRUE(equalsModel(h, "todos"));
  publishAll({todo("INSERT", 9, "z"), todo("DELETE", 1, "v1")});
  EXPECT_TRUE(equalsModel(h, "todos"));
  EXPECT_EQ(model("todos").count({5, "x"}), 1u);
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<Engine, Order>>& info) {
  return std::string(storage::testing::engineName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

const Order kLive{"LiveWithAChainBeforeTheRekeyOnly", false, false};
const Order kAway{"AwayWithAChainBeforeTheRekeyOnly", true, false};
const Order kNewEpoch{"AwayWithAChainOfTheNewEpoch", true, true};

INSTANTIATE_TEST_SUITE_P(Orders, RekeyedTable,
                         ::testing::Combine(::testing::Values(Engine::sqlite, Engine::postgres),
                                            ::testing::Values(kLive, kAway, kNewEpoch)),
                         caseName);
// DuckDB's batches park events on its bulk path.
INSTANTIATE_TEST_SUITE_P(DuckDB, RekeyedTable,
                         ::testing::Combine(::testing::Values(Engine::duckdb), ::testing::Values(kAway)), caseName);

// A tenant-scoped table of two tenants, each with its own chain and stream,
// and the open tenant's rows on CDC_PUBLIC, which each tenant's chain
// carries with a shared cut.
class RekeyedTenantTable : public Rekey, public ::testing::WithParamInterface<Engine> {
 protected:
  static std::string note(const std::string& tenant, const char* op, int id, const std::string& title) {
    return tenant.empty() ? event("cdc._default.notes.row", "notes", op, id, title)
                          : event("cdc." + tenant + ".notes.row", "notes", op, id, title, tenant);
  }
  static std::vector<std::string> notes(const std::string& tenant, int from, int to) {
    std::vector<std::string> out;
    for (int id = from; id <= to; ++id) out.push_back(note(tenant, "INSERT", id, "v" + std::to_string(id)));
    return out;
  }
};

const std::string kNotes = R"({"notes":{"columns":["id","title","tenant"],"tenants":["acme","globex"],"scoped":true}})";

TEST_P(RekeyedTenantTable, EqualsTheSourceOnceEachTenantsChainAfterTheRekeyCame) {
  deployment(R"({"notes":)" + descriptor(true) + "}", R"({"p":"[\"acme\",\"globex\"]"})",
             R"(,{"name":"CDC_acme","subjects":["cdc.acme.>"]},{"name":"CDC_globex","subjects":["cdc.globex.>"]})");
  std::vector<std::string> first = notes("acme", 1, 5);
  for (const auto& more : {notes("globex", 11, 15), notes("", 21, 25)})
    first.insert(first.end(), more.begin(), more.end());
  publishAll(first);
  generation(1, kNotes);
  const std::string opts = clientOptions(GetParam(), R"(["notes"])");
  uint64_t h = connect(opts);
  sync(h);
  ASSERT_TRUE(equalsModel(h, "notes"));
  close(h);

  publishAll({note("acme", "UPDATE", 2, "mine2"), note("globex", "DELETE", 12, ""), note("", "UPDATE", 22, "mine22")});
  peer({"rekey", record_, "notes", byIdAndTitle(true)});
  const std::vector<uint64_t> cuts =
      publishAll({note("acme", "INSERT", 2, "x"), note("globex", "DELETE", 13, "v13"), note("", "INSERT", 22, "y")});
  h = connect(opts);
  sync(h);
  ASSERT_TRUE(waitsForAChain(h, "notes"));
  const std::vector<uint64_t> last = publishAll(
      {note("acme", "DELETE", 2, "mine2"), note("globex", "INSERT", 14, "y"), note("", "DELETE", 22, "mine22")});
  ASSERT_TRUE(consumed(h, {{"CDC_acme", last[0]}, {"CDC_globex", last[1]}, {"CDC_PUBLIC", last[2]}}));
  EXPECT_EQ(replicaRows(h, "notes"), Rows());

  generation(2, kNotes,
             R"({"CDC_acme":)" + std::to_string(cuts[0]) + R"(,"CDC_globex":)" + std::to_string(cuts[1]) +
                 R"(,"CDC_PUBLIC":)" + std::to_string(cuts[2]) + "}");
  ASSERT_TRUE(equalsModel(h, "notes"));
  publishAll({note("acme", "INSERT", 6, "z"), note("globex", "DELETE", 11, "v11"), note("", "DELETE", 21, "v21")});
  EXPECT_TRUE(equalsModel(h, "notes"));
}

INSTANTIATE_TEST_SUITE_P(Engines, RekeyedTenantTable, ::testing::Values(Engine::sqlite, Engine::postgres),
                         [](const auto& info) { return std::string(storage::testing::engineName(info.param)); });

}  // namespace
}  // namespace qv::client::testing

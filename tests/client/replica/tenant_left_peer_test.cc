// A tenant taken off the principal's list while the client is closed, met
// through qv_client_* against a real nats-server, with the JavaScript peer
// as the producer whose record is the model: the replica ends with exactly
// the rows of the tenants the list names (and the open tenant's), the new
// tenant seeded, through later events and a restart.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "client/poll/deployment_fixture.h"
#include "storage/engines_fixture.h"

namespace qv::client::testing {
namespace {

using storage::Engine;

// Whether the producer cut (and compacted) a generation while the client was
// away; or no cut, met by a replica made before it recorded its tenants.
enum class Away { noCut, compactedCut, olderReplica };

class TenantLeft : public Deployment, public ::testing::WithParamInterface<std::tuple<Engine, Away>> {
 protected:
  // `notes`, scoped, on CDC_PUBLIC (the open tenant) and one stream per tenant.
  void deploy() {
    setup(R"({"streams":[{"name":"CDC_PUBLIC","subjects":["cdc._default.>"]},)"
          R"({"name":"CDC_acme","subjects":["cdc.acme.>"]},{"name":"CDC_globex","subjects":["cdc.globex.>"]},)"
          R"({"name":"CDC_initech","subjects":["cdc.initech.>"]},)"
          R"({"name":"MUTATIONS","subjects":["mutation.>"]},)"
          R"({"name":"VERDICTS","subjects":["mutation_ack.>"],"allow_direct":true}],)"
          R"("kv":{"schemas":{"notes":)" +
          descriptor(true) + R"(},"tenants":{"p":"[\"acme\",\"globex\"]"},"live":{},"generations":{}}})");
  }

  // Generation `gen` of every tenant's notes; with `compact` every stream is
  // then purged up to its cut.
  void generation(int gen, bool compact) {
    const std::string path = dir_.file("cut" + std::to_string(gen) + ".json");
    qv::testing::writeFile(path, R"({"gen":)" + std::to_string(gen) + R"(,"compact":)" + (compact ? "true" : "false") +
                                     R"(,"tables":{"notes":{"columns":["id","title","tenant"],)"
                                     R"("tenants":["acme","globex","initech"],"scoped":true}}})");
    peer({"generation", record_, path});
  }

  // One message per note event: {"tenant", op, id, title}.
  struct Note {
    std::string tenant;
    std::string op;
    int id;
    std::string title;
  };
  void notes(const std::vector<Note>& events) {
    std::string msgs;
    for (const Note& n : events) {
      msgs += (msgs.empty() ? "[" : ",") + std::string(R"({"subject":"cdc.)") + n.tenant +
              R"(.notes.row","events":{"table":"notes","operation":")" + n.op + R"(","data":{"id":)" +
              std::to_string(n.id) + (n.title.empty() ? "" : R"(,"title":")" + n.title + '"') + R"(,"tenant":")" +
              n.tenant + R"("}}})";
    }
    publish(msgs + "]");
  }

  // The producer's notes of the open tenant and of `tenants`: id -> title.
  std::map<int64_t, std::string> model(const std::set<std::string>& tenants) {
    std::map<int64_t, std::string> out;
    std::map<int64_t, std::string> owner;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      const json::Value entry = parsed(line);
      const json::Value* e = entry.find("events");
      if (e == nullptr) continue;
      const json::Value* data = e->find("data");
      const int64_t id = data->find("id")->asInt();
      if (e->find("operation")->asString() == "DELETE") {
        out.erase(id);
      } else {
        out[id] = data->find("title")->asString();
        owner[id] = data->find("tenant")->asString();
      }
    }
    std::erase_if(
        out, [&](const auto& row) { return owner[row.first] != "_default" && !tenants.contains(owner[row.first]); });
    return out;
  }

  std::string replicaOptions(Engine engine) {
    switch (engine) {
      case Engine::sqlite:
        return "";
      case Engine::duckdb:
        return R"("engine":"duckdb","dbPath":)" + json::toString(json::Value(dir_.file("notes.duckdb")));
      case Engine::postgres:
        return R"("dbUrl":)" + json::toString(json::Value(storage::testing::freshPostgresUrl()));
    }
    return "";
  }

  // The replica of `opts` as one made before _qvx_tenants: its generations
  // and stream positions alone say which tenants it holds.
  static void forgetTheRecord(const std::string& opts) {
    const json::Value o = parsed(opts);
    const json::Value* url = o.find("dbUrl");
    auto st = url != nullptr ? storage::Storage::openPostgres(url->asString().c_str(), false)
                             : storage::Storage::open(o.find("dbPath")->asString().c_str());
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->execSimple("DROP TABLE _qvx_tenants"));
  }

  // Polls until the replica's notes equal `want`; the failure shows both.
  ::testing::AssertionResult pollsUntil(uint64_t h, const std::map<int64_t, std::string>& want) {
    std::map<int64_t, std::string> held;
    json::Value reply;
    if (waitUntil([&] {
          reply = poll(h, 200);
          held = replica(h, "notes");
          return reply.find("error") == nullptr && held == want;
        })) {
      return ::testing::AssertionSuccess();
    }
    auto show = [](const std::map<int64_t, std::string>& rows) {
      std::string out;
      for (const auto& [id, title] : rows) out += " " + std::to_string(id) + "=" + title;
      return out;
    };
    return ::testing::AssertionFailure() << jsonText(reply) << "\nreplica:" << show(held) << "\nmodel:  " << show(want);
  }
};

TEST_P(TenantLeft, WhileClosedItsRowsLeaveAndTheNewTenantIsSeeded) {
  const auto [engine, away] = GetParam();
  deploy();
  notes({{"_default", "INSERT", 300, "v300"},
         {"_default", "INSERT", 301, "v301"},
         {"acme", "INSERT", 100, "v100"},
         {"acme", "INSERT", 101, "v101"},
         {"acme", "INSERT", 102, "v102"},
         {"globex", "INSERT", 200, "v200"},
         {"globex", "INSERT", 201, "v201"},
         {"initech", "INSERT", 400, "v400"},
         {"initech", "INSERT", 401, "v401"}});
  generation(1, false);
  const std::string opts = options("p", R"(["notes"])", replicaOptions(engine));
  uint64_t h = connect(opts);
  sync(h);
  ASSERT_TRUE(pollsUntil(h, model({"acme", "globex"})));
  close(h);
  if (away == Away::olderReplica) {
    ASSERT_NO_FATAL_FAILURE(forgetTheRecord(opts));
  }

  peer({"kv-put", "tenants", "p", R"("[\"globex\",\"initech\"]")"});
  notes({{"acme", "DELETE", 101, ""},
         {"acme", "UPDATE", 100, "late100"},
         {"globex", "INSERT", 202, "v202"},
         {"initech", "INSERT", 402, "v402"},
         {"_default", "UPDATE", 300, "late300"}});
  if (away == Away::compactedCut) generation(2, true);

  h = connect(opts);
  const json::Value synced = sync(h);
  EXPECT_EQ(jsonText(*synced.find("tenants")), R"(["globex","initech"])") << jsonText(synced);
  ASSERT_TRUE(pollsUntil(h, model({"globex", "initech"})));

  // acme's later events reach no stream the client reads.
  notes({{"acme", "INSERT", 103, "v103"},
         {"globex", "UPDATE", 200, "late200"},
         {"initech", "DELETE", 400, ""},
         {"_default", "INSERT", 302, "v302"}});
  EXPECT_TRUE(pollsUntil(h, model({"globex", "initech"})));
  close(h);

  h = connect(opts);
  sync(h);
  EXPECT_TRUE(pollsUntil(h, model({"globex", "initech"})));
}

const char* awayName(Away a) {
  switch (a) {
    case Away::noCut:
      return "_NoCut";
    case Away::compactedCut:
      return "_CompactedCut";
    case Away::olderReplica:
      return "_OlderReplica";
  }
  return "?";
}

// Every kind on SQLite and PostgreSQL, the compacted cut on DuckDB.
INSTANTIATE_TEST_SUITE_P(
    Runs, TenantLeft,
    ::testing::Values(std::tuple{Engine::sqlite, Away::noCut}, std::tuple{Engine::sqlite, Away::compactedCut},
                      std::tuple{Engine::sqlite, Away::olderReplica}, std::tuple{Engine::postgres, Away::noCut},
                      std::tuple{Engine::postgres, Away::compactedCut},
                      std::tuple{Engine::postgres, Away::olderReplica}, std::tuple{Engine::duckdb, Away::compactedCut}),
    [](const auto& i) {
      return std::string(storage::testing::engineName(std::get<0>(i.param))) + awayName(std::get<1>(i.param));
    });

}  // namespace
}  // namespace qv::client::testing

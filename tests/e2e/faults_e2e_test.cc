// Faults while the demo deployment writes a steady workload and a host polls
// through qv_*: the tail consumers deleted, a CDC stream purged past the
// replica's position, a descriptor adding a column, the replica's disk full.
// Each test ends with the replica equal to the deployment's model row for
// row, every write of the host settled once, and a record line.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>

#include "capi/handle_table.h"
#include "capi/sync_box.h"
#include "e2e/deployment_fixture.h"
#include "e2e/host_fixture.h"
#include "support/nats_server.h"
#include "support/small_disk.h"

namespace qv::e2e {
namespace {

using namespace testing;
using qv::testing::TempDir;
using std::chrono::milliseconds;

const char* const kCdcStreams[] = {"CDC_PUBLIC", "CDC_acme", "CDC_globex"};

std::vector<std::string> strings(const json::Value* list) {
  std::vector<std::string> out;
  if (list == nullptr || !list->isArray()) return out;
  for (const json::Value& v : list->asArray()) out.push_back(v.isString() ? v.asString() : json::toString(v));
  return out;
}

// What the polls of one test saw.
struct Polls {
  int64_t applied = 0;
  int failed = 0;
  std::set<std::string> seeded;                 // tables a poll reported seeded
  std::map<std::string, std::string> outcomes;  // msgId -> outcome

  // One poll; answers the number of changes it applied (0 for a failed poll).
  // A failed poll fails the test unless `failure` is given: it then receives
  // the error reply.
  int64_t once(Host& host, uint64_t wait_ms, json::Value* failure = nullptr) {
    json::Value reply = host.poll(wait_ms);
    if (isError(reply)) {
      ++failed;
      if (failure != nullptr) {
        *failure = std::move(reply);
      } else {
        ADD_FAILURE() << "poll failed: " << json::toString(reply);
      }
      return 0;
    }
    for (const std::string& t : strings(reply.find("seeded"))) seeded.insert(t);
    const json::Value* listed = reply.find("outcomes");
    for (const json::Value& o : listed != nullptr && listed->isArray() ? listed->asArray() : json::Array()) {
      EXPECT_TRUE(outcomes.emplace(o.find("msgId")->asString(), o.find("outcome")->asString()).second)
          << "an outcome listed twice: " << json::toString(o);
    }
    const int64_t n = intOf(reply, "applied");
    applied += n;
    return n;
  }
  void during(Host& host, milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) once(host, 100);
  }
  // Polls until `done` holds; false after `limit`.
  bool until(Host& host, const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return waitUntil(
        [&] {
          once(host, 100);
          return done();
        },
        limit);
  }
};

// A server, the deployment with a workload running from the client's first
// heartbeat until the test halts it, and a synced client on the test's engine.
class Faults : public ::testing::TestWithParam<storage::Engine> {
 protected:
  void SetUp() override {
    server_ = qv::testing::NatsServer::start();
    deployment_ = std::make_unique<Deployment>(server_->url(),
                                               std::vector<std::string>{"--workload", "1000000", "--interval", "10"});
    host_ = std::make_unique<Host>(demoOptions(server_->url(), GetParam(), dir_));
    ASSERT_TRUE(host_->open());
    json::Value synced = host_->sync();
    ASSERT_FALSE(isError(synced)) << json::toString(synced);
  }
  void TearDown() override {
    host_.reset();
    deployment_.reset();
  }

  // The whole suite on SQLite; two cycles of each fault on the engines loaded at run time.
  int cycles() const { return GetParam() == storage::Engine::sqlite ? 3 : 2; }

  void write(const char* table, const char* op, const std::string& key, const std::string& values) {
    json::Value reply = host_->mutate(table, op, key, values);
    const json::Value* id = reply.isObject() ? reply.find("msgId") : nullptr;
    ASSERT_TRUE(id != nullptr && id->isString()) << json::toString(reply);
    writes_.insert(id->asString());
  }
  void writeTask(int cycle, const std::string& extra = "") {
    write("tasks", "insert", R"({"id":"acme-host-)" + std::to_string(cycle) + R"("})",
          R"({"tenant":"acme","title":"Written between faults","done":0)" + extra + "}");
  }

  int64_t position(const std::string& stream) {
    return scalar(*host_, "SELECT last_seq FROM _qvx_stream_seq WHERE stream = '" + stream + "'");
  }

  // Halts the workload, waits until the replica caught up and every write was
  // answered, and compares the replica with the model.
  void finish(const std::string& faults) {
    Host& host = *host_;
    Deployment& d = *deployment_;
    d.command("halt");
    ASSERT_TRUE(d.waitFor("workload-done")) << d.log();
    json::Value flushed = host.flush(0);
    EXPECT_FALSE(isError(flushed)) << json::toString(flushed);
    int quiet = 0;
    ASSERT_TRUE(p_.until(
        host,
        [&] {
          quiet = p_.once(host, 200) == 0 ? quiet + 1 : 0;
          return quiet >= 3 && p_.outcomes.size() >= writes_.size();
        },
        // The backlog grows with the time the faults took:
        // on a loaded machine catching up takes a while.
        std::chrono::seconds(90)))
        << "outcomes " << p_.outcomes.size() << " of " << writes_.size() << "\n"
        << d.log();

    const Deployment::Tables model = d.tables();
    EXPECT_EQ(host.replica(model.columns), model.rows);
    for (const std::string& id : writes_) EXPECT_EQ(p_.outcomes[id], "applied") << id;
    EXPECT_EQ(p_.outcomes.size(), writes_.size());
    EXPECT_EQ(scalar(host, "SELECT count(*) FROM _quorvane_outbox"), 0) << "writes left queued";
    size_t rows = 0;
    for (const auto& [table, list] : model.rows) rows += list.size();
    std::printf(
        "faults on %s: %s; %zu rows compared; %lld changes applied; %zu of %zu writes settled once; %d polls "
        "failed\n",
        storage::testing::engineName(GetParam()), faults.c_str(), rows, static_cast<long long>(p_.applied),
        p_.outcomes.size(), writes_.size(), p_.failed);
  }

  TempDir dir_{"qvfaults"};
  std::unique_ptr<qv::testing::NatsServer> server_;
  std::unique_ptr<Deployment> deployment_;
  std::unique_ptr<Host> host_;
  Polls p_;
  std::set<std::string> writes_;
};

TEST_P(Faults, TailConsumersDeletedOnTheServerAreRecreatedFromThePosition) {
  Host& host = *host_;
  Deployment& d = *deployment_;
  size_t deleted = 0;
  for (int cycle = 1; cycle <= cycles(); ++cycle) {
    p_.during(host, milliseconds(400));
    ASSERT_NO_FATAL_FAILURE(writeTask(cycle));
    json::Value answer = d.command("delete-consumers");
    std::set<std::string> gone;
    for (const char* stream : kCdcStreams) {
      auto names = strings(answer.find("deleted") != nullptr ? answer.find("deleted")->find(stream) : nullptr);
      EXPECT_FALSE(names.empty()) << stream << " had no consumer to delete";
      gone.insert(names.begin(), names.end());
    }
    deleted += gone.size();
    // The client finds its consumers gone and opens new ones from its stored positions.
    auto recreated = [&] {
      for (const char* stream : kCdcStreams) {
        auto now = strings(d.command(std::string("stream ") + stream).find("consumers"));
        auto old = [&](const std::string& name) { return gone.count(name) != 0; };
        if (std::all_of(now.begin(), now.end(), old)) return false;
      }
      return true;
    };
    ASSERT_TRUE(p_.until(host, recreated)) << "cycle " << cycle << "\n" << d.log();
    p_.during(host, milliseconds(300));
  }
  finish("tail consumers deleted " + std::to_string(cycles()) + "x (" + std::to_string(deleted) + " consumers)");
}

TEST_P(Faults, StreamPurgedPastThePositionIsSeededAcrossTheHoleAndResumesAtTheCut) {
  Host& host = *host_;
  Deployment& d = *deployment_;
  struct Purge {
    const char* stream;
    std::set<std::string> tables;  // the tables the chain must seed
  };
  int generations = 0;  // cut after a purge while a gap stayed open
  const std::vector<Purge> purges = {
      {"CDC_acme", {"tasks"}}, {"CDC_PUBLIC", {"authors", "books"}}, {"CDC_globex", {"tasks"}}};
  for (int cycle = 1; cycle <= cycles(); ++cycle) {
    const Purge& purge = purges[cycle - 1];
    p_.during(host, milliseconds(400));
    ASSERT_NO_FATAL_FAILURE(writeTask(cycle));
    // The host stays away while the workload moves the stream on, and the
    // deployment cuts a generation and purges the stream up to that cut. The
    // host's last pull stays open on the server until it expires and takes
    // what the workload writes meanwhile: the hole is made of what the
    // workload writes after it closed.
    int64_t closed_at = -1;  // the stream's last sequence once no pull was open
    auto movedOnUnpulled = [&] {
      json::Value info = d.command(std::string("stream ") + purge.stream);
      const json::Value* waiting = info.find("waiting");
      if (waiting == nullptr || !waiting->isInt() || waiting->asInt() != 0) return false;
      if (closed_at < 0) closed_at = intOf(info, "last_seq");
      return intOf(info, "last_seq") > closed_at;
    };
    ASSERT_TRUE(waitUntil(movedOnUnpulled)) << purge.stream << ": a pull stays open or no change after it\n"
                                            << d.log();
    const int64_t before = position(purge.stream);
    json::Value pruned = d.command(std::string("prune ") + purge.stream);
    const int64_t cut = intOf(pruned, "cut");
    ASSERT_GT(intOf(pruned, "first_seq"), before + 1)
        << "no hole after position " << before << ": " << json::toString(pruned);
    // A tenant table also reads the public stream: its hole re-seeds the
    // tenant's chain too, which the replica refuses once its own stream has
    // moved past that chain's cut. Then it waits for the producer's next
    // generation, which the deployment cuts about once a second.
    p_.seeded.clear();
    int polls = 0;
    auto resumed = [&] {
      if (position(purge.stream) >= cut) return true;
      if (++polls % 10 == 0) {
        d.command("generation");
        ++generations;
      }
      return false;
    };
    ASSERT_TRUE(p_.until(host, resumed)) << purge.stream << " stays at " << position(purge.stream) << ", cut " << cut
                                         << "\n"
                                         << d.log();
    for (const std::string& t : purge.tables) {
      EXPECT_EQ(p_.seeded.count(t), 1u) << t << " not seeded in cycle " << cycle;
    }
    p_.during(host, milliseconds(300));
  }
  finish("streams purged past the position " + std::to_string(cycles()) + "x (" + std::to_string(generations) +
         " later generations needed)");
}

TEST_P(Faults, DescriptorAddingAColumnMidStreamMigratesTheReplicaWithItsValues) {
  Host& host = *host_;
  Deployment& d = *deployment_;
  struct Added {
    const char* table;
    const char* column;
    const char* types;  // SQLite, PostgreSQL
  };
  const std::vector<Added> added = {
      {"tasks", "note", "TEXT text"}, {"authors", "born", "INTEGER bigint"}, {"books", "pages", "INTEGER bigint"}};
  for (int cycle = 1; cycle <= cycles(); ++cycle) {
    const Added& a = added[cycle - 1];
    p_.during(host, milliseconds(400));
    json::Value answer = d.command(std::string("add-column ") + a.table + " " + a.column + " " + a.types);
    EXPECT_GT(intOf(answer, "backfilled"), 0) << json::toString(answer);
    const std::string filled =
        std::string("SELECT count(*) FROM ") + a.table + " WHERE \"" + a.column + "\" IS NOT NULL";
    ASSERT_TRUE(p_.until(host, [&] { return scalar(host, filled) > 0; }))
        << a.table << "." << a.column << " never filled\n"
        << d.log();
    // A write of the host that carries the new column.
    ASSERT_NO_FATAL_FAILURE(writeTask(cycle, R"(,"note":"by the host")"));
    p_.during(host, milliseconds(300));
  }
  finish("columns added " + std::to_string(cycles()) + "x");
}

// The disk that holds a replica: a small tmpfs of its own when the test runs
// as root. Elsewhere no disk can be filled for one process, and on SQLite the
// page limit of the client's connection stands in for a full disk. It has
// more room than a DuckDB replica keeps in reserve, so that DuckDB writes its
// log until the disk fills.
class ReplicaDisk {
 public:
  static constexpr size_t kBytes = storage::kDuckdbLowRoom + (32 << 20);
  explicit ReplicaDisk(std::string folder) : disk_(std::move(folder), kBytes) {}
  ~ReplicaDisk() { free(); }
  ReplicaDisk(const ReplicaDisk&) = delete;
  ReplicaDisk& operator=(const ReplicaDisk&) = delete;

  const std::string& folder() const { return disk_.folder(); }
  bool mounted() const { return disk_.mounted(); }
  std::string kind() const {
    return mounted() ? "a " + std::to_string(kBytes >> 20) + " MiB tmpfs" : "SQLite's page limit";
  }

  // Fills it up to the last byte; `client` is the replica's writer.
  void fill(client::SyncClient& client) {
    if (mounted()) {
      ASSERT_TRUE(disk_.fill());
      return;
    }
    auto pages = client.st->query("PRAGMA page_count");
    ASSERT_TRUE(pages && !pages->empty());
    ASSERT_TRUE(client.st->execSimple("PRAGMA max_page_count = " + std::to_string((*pages)[0][0].asInt())));
    limited_ = &client;
  }
  void free() {
    if (limited_ != nullptr) (void)limited_->st->execSimple("PRAGMA max_page_count = 1000000000");
    limited_ = nullptr;
    disk_.free();
  }

 private:
  qv::testing::SmallDisk disk_;
  client::SyncClient* limited_ = nullptr;
};

// The detail of an error reply, or "".
std::string detailOf(const json::Value& reply) {
  const json::Value* detail = reply.isObject() ? reply.find("detail") : nullptr;
  return detail != nullptr && detail->isString() ? detail->asString() : "";
}

// The replica's disk fills while the workload runs and is freed again. A host
// write that needs room is refused with the full disk's text; on a full
// tmpfs the polls answer the same. SQLite can then store nothing, so no
// position moves; DuckDB may still commit small batches into free blocks of
// its own file (a commit checkpoints on a nearly full disk), and is reopened
// after each checkpoint the disk refused. Once the disk is freed everything
// arrives. On SQLite and DuckDB: a PostgreSQL cluster's disk is not the
// client's to fill.
using FullDisk = Faults;
TEST_P(FullDisk, TheReplicasDiskFillsMidWorkloadAndIsFreedAgain) {
  ReplicaDisk disk(dir_.file("disk"));
  const bool sqlite = GetParam() == storage::Engine::sqlite;
  if (!sqlite && !disk.mounted()) GTEST_SKIP() << "a disk of its own to fill needs root (a tmpfs mount)";
  // What the engine says of a full disk.
  const std::string full = sqlite ? "database or disk is full" : "No space left on device";
  // A client of its own whose replica lives on that disk.
  host_ = std::make_unique<Host>(demoOptions(server_->url(), GetParam(), disk.folder()));
  ASSERT_TRUE(host_->open());
  ASSERT_FALSE(isError(host_->sync()));
  Host& host = *host_;
  Deployment& d = *deployment_;
  client::SyncClient& client = *dynamic_cast<capi::SyncBox&>(*capi::clients().get(host.handle())).c;
  auto positions = [&] { return position("CDC_PUBLIC") + position("CDC_acme") + position("CDC_globex"); };
  const std::string big = R"({"tenant":"acme","title":")" + std::string(64 * 1024, 'b') + R"(","done":0})";
  for (int cycle = 1; cycle <= 2; ++cycle) {
    p_.during(host, milliseconds(400));
    ASSERT_NO_FATAL_FAILURE(writeTask(cycle));
    const int64_t before = positions();
    ASSERT_NO_FATAL_FAILURE(disk.fill(client));
    json::Value refused = host.mutate("tasks", "insert", hostTaskKey("big-" + std::to_string(cycle)), big);
    EXPECT_NE(detailOf(refused).find(full), std::string::npos) << json::toString(refused);
    if (disk.mounted()) {
      json::Value failed;
      ASSERT_TRUE(waitUntil(
          [&] {
            p_.once(host, 100, &failed);
            return isError(failed);
          },
          std::chrono::seconds(30)))
          << "no poll met the full disk\n"
          << d.log();
      EXPECT_NE(detailOf(failed).find(full), std::string::npos) << json::toString(failed);
    }
    // The workload goes on while the disk stays full.
    const auto end = std::chrono::steady_clock::now() + milliseconds(500);
    while (std::chrono::steady_clock::now() < end) {
      json::Value failure;
      p_.once(host, 100, &failure);
    }
    if (sqlite && disk.mounted()) {
      EXPECT_LE(positions(), before);
    }
    disk.free();
    p_.during(host, milliseconds(400));
  }
  finish("replica disk filled and freed 2x on " + disk.kind());
  host_.reset();
}

INSTANTIATE_TEST_SUITE_P(Engines, Faults,
                         ::testing::Values(storage::Engine::sqlite, storage::Engine::duckdb, storage::Engine::postgres),
                         [](const auto& info) { return std::string(storage::testing::engineName(info.param)); });
INSTANTIATE_TEST_SUITE_P(Files, FullDisk, ::testing::Values(storage::Engine::sqlite, storage::Engine::duckdb),
                         [](const auto& info) { return std::string(storage::testing::engineName(info.param)); });

}  // namespace
}  // namespace qv::e2e

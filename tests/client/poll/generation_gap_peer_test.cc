// A generation cut that the producer compacts every stream to, met by a
// client that was away, reached through qv_client_poll and the client's test
// hooks (the linked library); the JavaScript peer plays the producer, whose
// record of every event is the model the replica is compared with.
//
// The client follows `projects` and `tasks` on CDC_PUBLIC and the
// tenant-scoped `notes` of acme and globex (CDC_acme, CDC_globex; their
// chains carry a shared cut of CDC_PUBLIC, which also brings the open
// tenant's notes). While it does not poll, projects are published, a
// generation is cut for every table and tenant, every stream is compacted to
// its end, and then globex's notes change. When the client polls, its globex
// position is past globex's new cut, so the full is refused: globex's rows
// must stay newer than it, and CDC_PUBLIC must still resume at the cut.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "capi/handle_table.h"
#include "capi/sync_box.h"
#include "client/poll/deployment_fixture.h"
#include "jetstream/stderr_capture.h"
#include "storage/engines_fixture.h"

namespace qv::client::testing {
namespace {

using storage::Engine;

// What happens to the server while the pass that heals the gap runs, right
// after acme's notes were seeded and before globex's.
enum class Fault { none, killed, paused };

const char* faultName(Fault f) {
  switch (f) {
    case Fault::none:
      return "Undisturbed";
    case Fault::killed:
      return "ServerKilled";
    case Fault::paused:
      return "ServerPaused";
  }
  return "?";
}

class GenerationGap : public Deployment {
 protected:
  bool linked() const override { return true; }

  void deploy(const std::string& tenants = R"([\"acme\",\"globex\"])") {
    setup(R"({"streams":[{"name":"CDC_PUBLIC","subjects":["cdc.projects.>","cdc.tasks.>","cdc._default.>"]},)"
          R"({"name":"CDC_acme","subjects":["cdc.acme.>"]},{"name":"CDC_globex","subjects":["cdc.globex.>"]},)"
          R"({"name":"MUTATIONS","subjects":["mutation.>"]},)"
          R"({"name":"VERDICTS","subjects":["mutation_ack.>"],"allow_direct":true}],)"
          R"("kv":{"schemas":{"projects":)" +
          descriptor(false) + R"(,"tasks":)" + descriptor(false) + R"(,"notes":)" + descriptor(true) +
          R"(},"tenants":{"p":")" + tenants + R"("},"live":{},"generations":{}}})");
  }

  // The producer's generation `gen` of every table and tenant, from its
  // record; with `compact`, every stream is then purged up to its cut.
  void generation(int gen, bool compact, const std::string& note_tenants = R"(["acme","globex"])") {
    const std::string path = dir_.file("cut" + std::to_string(gen) + ".json");
    qv::testing::writeFile(path, R"({"gen":)" + std::to_string(gen) + R"(,"compact":)" + (compact ? "true" : "false") +
                                     R"(,"tables":{"projects":{"columns":["id","title"],"tenants":["_default"]},)"
                                     R"("tasks":{"columns":["id","title"],"tenants":["_default"]},)"
                                     R"("notes":{"columns":["id","title","tenant"],"tenants":)" +
                                     note_tenants + R"(,"scoped":true}}})");
    peer({"generation", record_, path});
  }

  std::string replicaOptions(Engine engine) {
    if (engine == Engine::sqlite) return "";
    return R"("dbUrl":)" + json::toString(json::Value(storage::testing::freshPostgresUrl()));
  }

  SyncClient& client(uint64_t h) { return *dynamic_cast<capi::SyncBox&>(*capi::clients().get(h)).c; }

  // The client's wall clock stands still from here on, moved by the test;
  // every tail counts as checked now, so none is checked before it moves
  // the clock by 25 s.
  void freezeClock(uint64_t h) {
    now_ = client(h).wall_ms();
    client(h).wall_ms = [this] { return now_; };
    for (Tail& tail : client(h).tails) tail.watch_ms = now_;
  }

  // No pull request of the client's tails waits on the server any more, so
  // what is published now stays there until the next poll pulls.
  void untilNoPullWaits(uint64_t h) {
    SyncClient& c = client(h);
    ASSERT_TRUE(waitUntil([&] {
      for (const Tail& tail : c.tails) {
        auto info = c.t->js().getConsumerInfo(tail.stream, tail.sub->consumer_info.name);
        if (!info || info->num_waiting != 0) return false;
      }
      return true;
    }));
  }

  // One message of one event of `table`, a row {id, title[, tenant]}.
  static std::string event(const std::string& subject, const std::string& table, const std::string& op, int id,
                           const std::string& title, const std::string& tenant = "") {
    return R"({"subject":")" + subject + R"(","events":{"table":")" + table + R"(","operation":")" + op +
           R"(","data":{"id":)" + std::to_string(id) + (title.empty() ? "" : R"(,"title":")" + title + '"') +
           (tenant.empty() ? "" : R"(,"tenant":")" + tenant + '"') + "}}}";
  }
  // Inserts of ids from..to, titled "<tag><id>".
  static std::vector<std::string> inserts(const std::string& subject, const std::string& table, int from, int to,
                                          const std::string& tenant = "", const std::string& tag = "v") {
    std::vector<std::string> out;
    for (int id = from; id <= to; ++id) {
      out.push_back(event(subject, table, "INSERT", id, tag + std::to_string(id), tenant));
    }
    return out;
  }
  // Publishes the messages in order, in one call of the peer.
  void publishAll(const std::vector<std::vector<std::string>>& groups) {
    std::string msgs;
    for (const auto& group : groups) {
      for (const std::string& m : group) msgs += (msgs.empty() ? "[" : ",") + m;
    }
    publish(msgs + "]");
  }

  // The replica and the model, table by table, for a failure's message.
  std::string tables(uint64_t h) {
    std::string out;
    for (const char* table : {"projects", "tasks", "notes"}) {
      for (const auto& [side, held] : {std::pair{"replica", replica(h, table)}, {"model", expected(table)}}) {
        out += std::string("\n") + table + " " + side + ":";
        for (const auto& [id, title] : held) out += " " + std::to_string(id) + "=" + title;
      }
    }
    return out;
  }

  // Polls until the replica equals the model; the last reply goes to
  // `last`, and a failure shows it with the tables.
  ::testing::AssertionResult pollsUntilModel(uint64_t h, json::Value* last = nullptr) {
    json::Value reply;
    const bool equal = waitUntil([&] {
      reply = poll(h, 200);
      if (reply.find("error") != nullptr) return false;
      for (const char* table : {"projects", "tasks", "notes"}) {
        if (replica(h, table) != expected(table)) return false;
      }
      return true;
    });
    if (last != nullptr) *last = reply;
    if (equal) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << jsonText(reply) << tables(h);
  }

  // A client of the three tables, caught up with some history on every
  // stream and a first generation behind it, its clock frozen. Positions:
  // CDC_PUBLIC 8, CDC_acme 3, CDC_globex 4.
  uint64_t caughtUp(Engine engine) {
    deploy();
    publishAll({inserts("cdc.projects.row", "projects", 1, 3), inserts("cdc.tasks.row", "tasks", 1, 2),
                inserts("cdc._default.notes.row", "notes", 300, 300, "_default"),
                inserts("cdc.acme.notes.row", "notes", 100, 101, "acme"),
                inserts("cdc.globex.notes.row", "notes", 200, 202, "globex")});
    generation(1, false);
    const uint64_t h = connect(options("p", R"(["projects","tasks","notes"])", replicaOptions(engine)));
    sync(h);
    publishAll({inserts("cdc.projects.row", "projects", 4, 5),
                inserts("cdc.acme.notes.row", "notes", 102, 102, "acme"),
                {event("cdc.globex.notes.row", "notes", "UPDATE", 200, "v2-200", "globex")}});
    EXPECT_TRUE(pollsUntilModel(h));
    freezeClock(h);
    untilNoPullWaits(h);
    return h;
  }

  // While the client does not poll: 5 projects, generation 2 compacted to
  // the end of every stream, then globex's notes change past its cut (an
  // update, an insert, a delete).
  void compactedCutThenGlobexMoves() {
    publishAll({inserts("cdc.projects.row", "projects", 6, 10)});
    generation(2, true);
    publishAll({{event("cdc.globex.notes.row", "notes", "UPDATE", 201, "late201", "globex"),
                 event("cdc.globex.notes.row", "notes", "INSERT", 203, "late203", "globex"),
                 event("cdc.globex.notes.row", "notes", "DELETE", 202, "", "globex")}});
  }

  int64_t now_ = 0;
};

class CompactedCut : public GenerationGap, public ::testing::WithParamInterface<std::tuple<Engine, Fault>> {};

TEST_P(CompactedCut, TheStreamsResumeWithoutALaterGeneration) {
  const auto [engine, fault] = GetParam();
  const uint64_t h = caughtUp(engine);
  compactedCutThenGlobexMoves();

  // The notes of globex arrive first: its position passes its cut, while
  // CDC_PUBLIC, quiet, shows the compaction only at its idle check.
  ASSERT_TRUE(waitUntil([&] {
    poll(h, 200);
    return replica(h, "notes") == expected("notes");
  }));
  const std::map<int64_t, std::string> notes = expected("notes");
  ASSERT_EQ(notes.at(201), "late201");

  SyncClient& c = client(h);
  bool faulted = false;
  c.after_chain_for_test = [&](std::string_view table, std::string_view tenant) {
    if (fault == Fault::none || faulted || table != "notes" || tenant != "acme") return;
    faulted = true;
    if (fault == Fault::killed) server_->kill();
    if (fault == Fault::paused) server_->pause();
  };
  {
    now_ += 25000;
    jetstream::testing::StderrCapture err;
    poll(h, 200);
    const std::string log = err.text();
    EXPECT_NE(log.find("CDC_PUBLIC: the stream dropped 5 message(s) after position 8"), std::string::npos) << log;
    // Undisturbed, the pass refuses globex's full; else globex's chain
    // cannot be read and the pass ends with the gap open.
    EXPECT_NE(log.find(fault == Fault::none ? "notes: chain predates replica \xe2\x80\x94 refusing the full (D2)"
                                            : "notes: seeding failed: "),
              std::string::npos)
        << log;
  }
  c.after_chain_for_test = nullptr;
  EXPECT_EQ(faulted, fault != Fault::none);
  if (fault == Fault::killed) server_->restart();
  if (fault == Fault::paused) server_->resume();
  now_ += 60000;  // past the backoff of any stream the fault set aside

  // Projects published after the cut: they arrive within a few polls, with
  // no later generation. No note went back to the refused full's version.
  publishAll({inserts("cdc.projects.row", "projects", 11, 13)});
  json::Value last;
  EXPECT_TRUE(pollsUntilModel(h, &last));
  EXPECT_EQ(replica(h, "notes"), notes);
  EXPECT_EQ(replica(h, "projects").size(), 13u);
  const json::Value* gapped = last.find("gapped");
  EXPECT_TRUE(gapped != nullptr && jsonText(*gapped) == "[]") << jsonText(last);
}

// Each engine undisturbed; the server killed on one, paused on the other.
INSTANTIATE_TEST_SUITE_P(
    Runs, CompactedCut,
    ::testing::Values(std::tuple{Engine::sqlite, Fault::none}, std::tuple{Engine::sqlite, Fault::killed},
                      std::tuple{Engine::postgres, Fault::none}, std::tuple{Engine::postgres, Fault::paused}),
    [](const auto& i) {
      return std::string(storage::testing::engineName(std::get<0>(i.param))) + "_" + faultName(std::get<1>(i.param));
    });

// A hole met under the live consumer that the pass cannot heal yet leaves
// what the tail delivered past it unacknowledged. Here the first pass cannot
// read the chains' step objects, and the next one heals the gap at the
// chains' cut, older than what the tail delivered; the tail then starts over
// from there, so that newer messages are not applied ahead of those it still
// holds.
TEST_F(GenerationGap, AGapHealedAtALaterPassLosesNothingTheTailHeld) {
  const uint64_t h = caughtUp(Engine::sqlite);
  publishAll({inserts("cdc.projects.row", "projects", 6, 10)});
  generation(2, true);
  publishAll({{event("cdc.acme.notes.row", "notes", "UPDATE", 100, "late100", "acme")}});
  ASSERT_TRUE(waitUntil([&] {
    poll(h, 200);
    return replica(h, "notes") == expected("notes");
  }));
  untilNoPullWaits(h);
  publishAll({inserts("cdc.projects.row", "projects", 11, 13)});
  SyncClient& c = client(h);
  const std::string buckets = c.gen_bucket_prefix;
  c.gen_bucket_prefix = "unreachable-";
  {
    jetstream::testing::StderrCapture err;
    ASSERT_TRUE(waitUntil([&] {
      poll(h, 200);
      return err.contains("CDC_PUBLIC: the hole stays open");
    })) << err.text();
  }
  c.gen_bucket_prefix = buckets;
  untilNoPullWaits(h);
  publishAll({inserts("cdc.projects.row", "projects", 14, 15)});
  EXPECT_TRUE(pollsUntilModel(h));
}

// With no chain past what the stream dropped, the gap stays open: every poll
// reply lists it with the tables that wait on it, and its tables are seeded
// again at the next pass, then only after 5 s, 10 s and so on, or as soon as
// the producer publishes its next generation, which heals it.
TEST_F(GenerationGap, AGapNoChainCoversIsListedAndTriedAgainOnABackoff) {
  const uint64_t h = caughtUp(Engine::sqlite);
  publishAll({inserts("cdc.projects.row", "projects", 6, 10)});
  peer({"purge-below", "CDC_PUBLIC", "14"});
  const std::string attempt = "projects: chain g1 predates the stream";
  const std::string listed = R"([{"stream":"CDC_PUBLIC","tables":["projects","tasks","notes"]}])";
  auto gapped = [](const json::Value& reply) {
    const json::Value* g = reply.find("gapped");
    return g != nullptr ? jsonText(*g) : "(none) " + jsonText(reply);
  };
  // The attempts the polls made, each waiting `ms` on the moved clock first.
  auto attempts = [&](const std::vector<int64_t>& waits) {
    std::vector<size_t> out;
    for (int64_t ms : waits) {
      now_ += ms;
      jetstream::testing::StderrCapture err;
      json::Value r = poll(h, 100);
      EXPECT_EQ(gapped(r), listed);
      out.push_back(occurrences(err.text(), attempt));
    }
    return out;
  };
  // The idle check finds the gap; the next poll tries once more, the next
  // ones wait 5 s, then 10 s.
  EXPECT_EQ(attempts({25000, 0, 0, 0, 4999, 1, 0, 9999, 1, 0}), (std::vector<size_t>{1, 1, 0, 0, 0, 1, 0, 0, 1, 0}));
  EXPECT_EQ(replica(h, "projects").size(), 5u);

  generation(2, false);
  json::Value r = poll(h, 100);
  EXPECT_EQ(gapped(r), "[]");
  EXPECT_EQ(jsonText(*r.find("seeded")), R"(["projects","tasks","notes"])") << jsonText(r);
  publishAll({inserts("cdc.projects.row", "projects", 11, 11)});
  EXPECT_TRUE(pollsUntilModel(h));
}

// How the client spends the time in which the producer moves on.
enum class Away { closed, idle };

// A client of two tenants away while the open tenant deletes notes 301 and
// 302 and acme deletes 101 and 102, then a generation compacted to the end
// of every stream. Each tenant's full carries the open tenant's notes too,
// so healing the gap through them drops what either deleted, and the rows
// stay equal to the model through new events and the next generation.
class TwoTenantsAway : public GenerationGap, public ::testing::WithParamInterface<std::tuple<Engine, Away>> {};

TEST_P(TwoTenantsAway, RowsEveryFullCarriesEndAsTheChainHoldsThem) {
  const auto [engine, away] = GetParam();
  deploy();
  publishAll({inserts("cdc.projects.row", "projects", 1, 2),
              inserts("cdc._default.notes.row", "notes", 300, 303, "_default"),
              inserts("cdc.acme.notes.row", "notes", 100, 102, "acme"),
              inserts("cdc.globex.notes.row", "notes", 200, 201, "globex")});
  generation(1, false);
  const std::string opts = options("p", R"(["projects","tasks","notes"])", replicaOptions(engine));
  uint64_t h = connect(opts);
  sync(h);
  ASSERT_TRUE(pollsUntilModel(h));
  if (away == Away::closed) {
    close(h);
  } else {
    freezeClock(h);
    untilNoPullWaits(h);
  }

  publishAll({{event("cdc._default.notes.row", "notes", "DELETE", 301, "", "_default"),
               event("cdc._default.notes.row", "notes", "DELETE", 302, "", "_default"),
               event("cdc._default.notes.row", "notes", "UPDATE", 303, "late303", "_default"),
               event("cdc.acme.notes.row", "notes", "DELETE", 101, "", "acme"),
               event("cdc.acme.notes.row", "notes", "DELETE", 102, "", "acme")}});
  generation(2, true);
  if (away == Away::closed) {
    h = connect(opts);
    sync(h);
  } else {
    now_ += 25000;  // every tail's idle check is due
  }
  json::Value last;
  ASSERT_TRUE(pollsUntilModel(h, &last));
  EXPECT_EQ(jsonText(*last.find("gapped")), "[]") << jsonText(last);

  publishAll({inserts("cdc._default.notes.row", "notes", 304, 304, "_default"),
              inserts("cdc.acme.notes.row", "notes", 103, 103, "acme")});
  EXPECT_TRUE(pollsUntilModel(h));
  generation(3, false);
  publishAll({{event("cdc._default.notes.row", "notes", "DELETE", 300, "", "_default")}});
  EXPECT_TRUE(pollsUntilModel(h));
}

INSTANTIATE_TEST_SUITE_P(Runs, TwoTenantsAway,
                         ::testing::Combine(::testing::Values(Engine::sqlite, Engine::postgres),
                                            ::testing::Values(Away::closed, Away::idle)),
                         [](const auto& i) {
                           return std::string(storage::testing::engineName(std::get<0>(i.param))) +
                                  (std::get<1>(i.param) == Away::closed ? "_Closed" : "_Idle");
                         });

// Which the client meets first after the cut: globex's notes past its own
// cut, or the compaction of CDC_PUBLIC at its idle check.
enum class First { notes, gap };

// A client of the one tenant globex, caught up and idle, whose host polls
// every 5 s (on the moved clock). Projects are published, a generation
// compacts CDC_PUBLIC and CDC_globex, then globex's notes move past its cut.
// Whichever the client meets first, the public tables carry on from the
// chain there is: projects published after the cut arrive within a few
// polls, with no later generation, and globex's newer notes stay.
class OneTenant : public GenerationGap, public ::testing::WithParamInterface<std::tuple<Engine, First>> {};

TEST_P(OneTenant, ThePublicTablesCarryOnAfterACompactedCut) {
  const auto [engine, first] = GetParam();
  const std::string globex = R"(["globex"])";
  deploy(R"([\"globex\"])");
  publishAll({inserts("cdc.projects.row", "projects", 1, 3), inserts("cdc.tasks.row", "tasks", 1, 2),
              inserts("cdc._default.notes.row", "notes", 300, 301, "_default"),
              inserts("cdc.globex.notes.row", "notes", 200, 202, "globex")});
  generation(1, false, globex);
  const uint64_t h = connect(options("p", R"(["projects","tasks","notes"])", replicaOptions(engine)));
  sync(h);
  publishAll({inserts("cdc.projects.row", "projects", 4, 5),
              {event("cdc._default.notes.row", "notes", "UPDATE", 300, "v2-300", "_default")},
              {event("cdc.globex.notes.row", "notes", "UPDATE", 200, "v2-200", "globex")}});
  ASSERT_TRUE(pollsUntilModel(h));
  freezeClock(h);
  untilNoPullWaits(h);

  publishAll({inserts("cdc.projects.row", "projects", 6, 10),
              {event("cdc._default.notes.row", "notes", "DELETE", 301, "", "_default")},
              inserts("cdc._default.notes.row", "notes", 302, 302, "_default")});
  generation(2, true, globex);
  if (first == First::gap) {
    now_ += 25000;
    poll(h, 200);
  }
  publishAll({{event("cdc.globex.notes.row", "notes", "UPDATE", 201, "late201", "globex"),
               event("cdc.globex.notes.row", "notes", "INSERT", 203, "late203", "globex"),
               event("cdc.globex.notes.row", "notes", "DELETE", 202, "", "globex")}});
  // Globex's notes land at polls that leave the clock, so that with
  // First::notes no idle check has looked at CDC_PUBLIC yet.
  ASSERT_TRUE(waitUntil([&] {
    poll(h, 200);
    return replica(h, "notes").count(203) == 1;
  }));

  // The host polls every 5 s; the idle checks come due at the fifth poll.
  int polls = 0;
  auto pollsUntilEqual = [&](int most, json::Value& reply) {
    for (int n = 1; n <= most; ++n) {
      now_ += 5000;
      ++polls;
      reply = poll(h, 200);
      bool equal = reply.find("error") == nullptr;
      for (const char* table : {"projects", "tasks", "notes"}) equal = equal && replica(h, table) == expected(table);
      if (equal) return true;
    }
    return false;
  };
  json::Value reply;
  EXPECT_TRUE(pollsUntilEqual(8, reply)) << jsonText(reply) << tables(h);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    untilNoPullWaits(h);
    publishAll({inserts("cdc.projects.row", "projects", 11 + 2 * round, 12 + 2 * round)});
    const int before = polls;
    const auto published = std::chrono::steady_clock::now();
    const bool arrived = pollsUntilEqual(3, reply);
    EXPECT_TRUE(arrived) << jsonText(reply) << tables(h);
    if (arrived) {
      std::printf("round %d: the projects arrived at poll %d, %.0f ms after they were published\n", round,
                  polls - before,
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - published).count());
    }
    EXPECT_EQ(jsonText(*reply.find("gapped")), "[]") << jsonText(reply);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, OneTenant,
                         ::testing::Combine(::testing::Values(Engine::sqlite, Engine::postgres),
                                            ::testing::Values(First::notes, First::gap)),
                         [](const auto& i) {
                           return std::string(storage::testing::engineName(std::get<0>(i.param))) +
                                  (std::get<1>(i.param) == First::notes ? "_NotesFirst" : "_GapFirst");
                         });

}  // namespace
}  // namespace qv::client::testing

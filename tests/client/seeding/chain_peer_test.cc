// Chain application against a real nats-server, with manifests and step
// objects put by the official JavaScript client: the cut recorded on every
// engine, every way a chain waits or fails, a re-seed of a referenced table
// on PostgreSQL, and the client's calls over the step pieces.
#include <gtest/gtest.h>

#include "client/seeding/chain_fixture.h"
#include "jetstream/chunk_pull.h"

namespace qv::client::testing {
namespace {

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

const std::string kCols = R"(["id", "name", "v", "gone"])";

// A full, then a delta, on each engine; the cut lands in the anchors, the
// version floor, the generations row, and prunes the held events it covers.
// A newer manifest then applies only its new delta.
TEST_P(ChainTest, AFullThenADeltaRecordTheCut) {
  makeStream(stream(), 5);
  const std::string shared = "SH_" + tenant_;
  makeStream(shared, 3);
  c_->states.find("items")->seed_epoch = 1;
  exec("INSERT INTO items (id, name) VALUES (9, 'before the full')");
  const std::string hold = "INSERT INTO _qvx_inbox (tbl, lsn, ev, reason, held_at) VALUES ";
  exec(hold + "('items', 4294967311, '{}', 'FkHeld', 0)");
  exec(hold + "('items', 4294967312, '{}', 'FkHeld', 0)");
  exec(hold + "('items', 4294967313, '{}', 'FkHeld', 0)");
  exec(hold + "('other', 1, '{}', 'FkHeld', 0)");

  const std::string base = R"("version_column": "v", "base": {"object": "full", "cutoff": "2024-04-01", "gen": 1})";
  const std::string d2 =
      R"({"object": "d2", "cutoff": "2024-05-01 10:00:00.5+00", "prev_cutoff": "2024-04-01", "gen": 2})";
  const std::string manifest =
      R"({"gen": 2, "seed_epoch": 1, "cdc_stream": ")" + stream() +
      R"(", "cutoff_seq": 4, "cutoff_lsn": "1/10", "cutoff_version": "2024-05-01 10:00:00.5+00",
      "shared_cdc_stream": ")" +
      shared + R"(", "shared_cutoff_seq": 2, )" + base + R"(, "deltas": [)" + d2 + "]}";
  putChain(manifest,
           {{"full", stepJson(kCols, R"([[1, "a", "v1", null], [2, "b", "v1", null], [3, "c", "v1", null]])")},
            {"d2", stepJson(kCols, R"([[2, "b2", "v2", null], [3, null, null, 1], [4, "d", "v2", null]])")}});
  {
    StderrCapture err;
    ASSERT_TRUE(c_->applyChain("items", tenant_)) << c_->st->errMsg();
    EXPECT_TRUE(err.contains("items: seeded 6 row(s) from chain g2 (" + tenant_ + ") " + kDash + " fetch "))
        << err.text();
  }
  EXPECT_EQ(items(), (std::vector<std::string>{"1|a", "2|b2", "4|d"}));
  EXPECT_EQ(generations(), std::vector<std::string>{"2024-05-01 10:00:00.5+00|4294967312|1|" + stream() + "|4|2"});
  const TableState& state = *c_->states.find("items");
  ASSERT_EQ(state.anchors.size(), 1u);
  EXPECT_EQ(state.anchors[0].stream, stream());
  EXPECT_EQ(state.anchors[0].seq, 4u);
  EXPECT_EQ(state.anchors[0].lsn, 4294967312);
  EXPECT_EQ(c_->seen_floor, "2024-05-01T10:00:00.500000Z");
  EXPECT_EQ(rows("SELECT tbl, lsn FROM _qvx_inbox ORDER BY id"),
            (std::vector<std::string>{"items|4294967313", "other|1"}));
  EXPECT_FALSE(c_->reseed_pending);

  // The next generation: the replica's watermark is the cut, so only the new
  // delta runs; the anchor moves in place.
  const std::string d3 = R"({"object": "d3", "cutoff": "2024-05-02 00:00:00+00",
      "prev_cutoff": "2024-05-01 10:00:00.5+00", "gen": 3})";
  putChain(R"({"gen": 3, "seed_epoch": 1, "cdc_stream": ")" + stream() +
               R"(", "cutoff_seq": 5, "cutoff_version": "2024-05-02 00:00:00+00", )" + base + R"(, "deltas": [)" + d2 +
               "," + d3 + "]}",
           {{"d3", stepJson(kCols, R"([[5, "e", "v3", null]])")}});
  StderrCapture err;
  ASSERT_TRUE(c_->applyChain("items", tenant_)) << c_->st->errMsg();
  EXPECT_TRUE(err.contains("items: seeded 1 row(s) from chain g3")) << err.text();
  EXPECT_EQ(items(), (std::vector<std::string>{"1|a", "2|b2", "4|d", "5|e"}));
  EXPECT_EQ(generations(), std::vector<std::string>{"2024-05-02 00:00:00+00|0|1|" + stream() + "|5|-"});
  ASSERT_EQ(state.anchors.size(), 1u);
  EXPECT_EQ(state.anchors[0].seq, 5u);
  EXPECT_EQ(c_->seen_floor, "2024-05-02T00:00:00.000000Z");
}

INSTANTIATE_TEST_SUITE_P(Engines, ChainTest, ::testing::Values(Engine::sqlite, Engine::postgres, Engine::duckdb),
                         engineParamName);

// Whose held events a recorded cut removes: of a tenant-scoped table only
// the chain's tenant's, of the open tenant's chain only those no other
// tenant owns. Held rows, each at the cut's log position 10 unless said:
// 1 acme, 2 acme above the cut, 3 beta, 4 no tenant, 5 the open tenant.
struct PruneCase {
  const char* name;
  bool scoped;
  bool open_chain;
  std::vector<std::string> kept;
};
void PrintTo(const PruneCase& p, std::ostream* os) { *os << p.name; }

const PruneCase kPruneCases[] = {
    {"ScopedOwnTenant", true, false, {"2", "3", "4", "5"}},
    {"ScopedOpenTenant", true, true, {"1", "2", "3"}},
    {"NotScoped", false, true, {"2"}},
};

class ChainPrune : public ChainFixture, public ::testing::WithParamInterface<std::tuple<Engine, PruneCase>> {
 protected:
  Engine engine() const override { return std::get<0>(GetParam()); }
};

TEST_P(ChainPrune, TheCutRemovesOnlyItsOwnHeldEvents) {
  const PruneCase& p = std::get<1>(GetParam());
  const std::string beta = tenant_ + "b";
  const std::string open = tenant_ + "o";
  c_->tenants = {tenant_, beta};
  c_->open_tenant = open;
  c_->open_tenants = {open};
  exec("CREATE TABLE notes (id BIGINT PRIMARY KEY, tenant TEXT)");
  TableState notes;
  notes.pk = {"id"};
  notes.cols = {"id", "tenant"};
  if (p.scoped) notes.tenant_col = "tenant";
  c_->states.put("notes", notes);
  auto hold = [&](int id, int64_t lsn, const std::string& tenant) {
    const std::string data = tenant.empty() ? "" : R"(, "tenant": ")" + tenant + "\"";
    exec("INSERT INTO _qvx_inbox (tbl, lsn, ev, reason, held_at) VALUES ('notes', " + std::to_string(lsn) +
         R"(, '{"table": "notes", "data": {"id": )" + std::to_string(id) + data + "}}', 'FkHeld', 0)");
  };
  hold(1, 10, tenant_);
  hold(2, 11, tenant_);
  hold(3, 10, beta);
  hold(4, 10, "");
  hold(5, 10, open);
  exec("INSERT INTO _qvx_inbox (tbl, lsn, ev, reason, held_at) VALUES ('other', 1, '{}', 'FkHeld', 0)");

  const std::string chain_tenant = p.open_chain ? open : tenant_;
  putChain(R"({"gen": 1, "cutoff_lsn": "0/a", "base": {"object": "full", "cutoff": "2024-01-01", "gen": 1}})",
           {{"full", stepJson(R"(["id", "tenant"])", "[]")}}, chain_tenant, "notes");
  ASSERT_TRUE(c_->applyChain("notes", chain_tenant)) << c_->st->errMsg();
  std::vector<std::string> kept;
  for (const std::string& ev : rows("SELECT ev FROM _qvx_inbox WHERE tbl = 'notes' ORDER BY id")) {
    kept.push_back(json::toString(*json::parse(ev).value().find("data")->find("id")));
  }
  EXPECT_EQ(kept, p.kept);
  EXPECT_EQ(rows("SELECT count(*) FROM _qvx_inbox WHERE tbl = 'other'"), std::vector<std::string>{"1"});
}

INSTANTIATE_TEST_SUITE_P(Cases, ChainPrune,
                         ::testing::Combine(::testing::Values(Engine::sqlite, Engine::postgres, Engine::duckdb),
                                            ::testing::ValuesIn(kPruneCases)),
                         [](const auto& i) {
                           return std::string(storage::testing::engineName(std::get<0>(i.param))) + "_" +
                                  std::get<1>(i.param).name;
                         });

// One outcome of a chain: the stream it meets, the state it finds, what it
// logs, whether it asks for another pass, and the generations row it leaves
// ("" for none). In texts, $S is the CDC stream, $T the tenant, $C the
// stream's creation stamp.
struct Outcome {
  const char* name;
  std::string manifest = {};  // without "base"; "" deletes the key
  uint64_t published = 5;
  uint64_t purged = 0;
  uint64_t stored = 0;
  bool restarted = false;
  int64_t epoch = 0;
  std::string line = {};
  bool pending = false;
  std::string row = {};
  const char* error = nullptr;
  std::string object = R"([[1, "a", "v1", null]])";
  const char* watermark = nullptr;  // an earlier seeding's
  bool still_restarted = false;
  bool streamed = false;  // every object read as it arrives
  std::string floor = {};  // the version floor after the call
};
void PrintTo(const Outcome& o, std::ostream* os) { *os << o.name; }

const char* kBase = R"("base": {"object": "full", "cutoff": "2024-01-01", "gen": 1})";

const Outcome kOutcomes[] = {
    {.name = "NoManifest", .manifest = "", .line = "items: no chain yet ($T)"},
    {.name = "OlderEpoch",
     .manifest = R"({"gen": 7, "seed_epoch": 2})",
     .epoch = 3,
     .line = "items: chain g7 predates the re-seed (epoch 2 < 3) \xe2\x80\x94 waiting for the producer's full",
     .pending = true},
    {.name = "FullBehindTheReplica",
     .manifest = R"({"gen": 1, "cdc_stream": "$S", "cutoff_seq": 100})",
     .published = 160,
     .stored = 150,
     .line = "items: chain predates replica \xe2\x80\x94 refusing the full (D2)"},
    {.name = "FullAtTheReplica",
     .manifest = R"({"gen": 1, "cdc_stream": "$S", "cutoff_seq": 100})",
     .published = 160,
     .stored = 100,
     .line = "items: seeded 1 row(s) from chain g1 ($T)",
     .row = "|0|0|$S|100|-"},
    {.name = "CutBeforeTheStream",
     .manifest = R"({"gen": 1, "cdc_stream": "$S", "cutoff_seq": 99})",
     .published = 100,
     .purged = 100,
     .line = "items: chain g1 predates the stream (cutoff seq 99 < first 101 on $S) \xe2\x80\x94 the events between "
             "are gone; waiting for the producer's next generation",
     .pending = true},
    {.name = "CutRightBeforeTheStream",
     .manifest = R"({"gen": 1, "cdc_stream": "$S", "cutoff_seq": 99})",
     .published = 99,
     .purged = 99,
     .line = "items: seeded 1 row(s) from chain g1 ($T)",
     .row = "|0|0|$S|99|-"},
    {.name = "PreviousIncarnation",
     .manifest = R"({"gen": 1, "cdc_stream": "$S", "cutoff_seq": 3, "cdc_stream_created": "2020-01-01T00:00:00Z"})",
     .restarted = true,
     .line = "items: chain g1 was cut on a previous incarnation of $S (created 2020-01-01T00:00:00Z, now $C) "
             "\xe2\x80\x94 seeding it, gating nothing until a newer generation",
     .row = "|0|0|$S|0|-",
     .still_restarted = true},
    {.name = "SameIncarnation",
     .manifest = R"({"gen": 1, "cdc_stream": "$S", "cutoff_seq": 3, "cdc_stream_created": "$C"})",
     .restarted = true,
     .line = "items: seeded 1 row(s) from chain g1 ($T)",
     .row = "|0|0|$S|3|-"},
    {.name = "CutBeforeARestart",
     .manifest = R"({"gen": 1, "cdc_stream": "$S", "cutoff_seq": 9})",
     .restarted = true,
     .line = "items: chain g1 was cut before $S restarted (cutoff seq 9 beyond last_seq 5) \xe2\x80\x94 seeding it, "
             "gating nothing until a newer generation",
     .row = "|0|0|$S|0|-",
     .still_restarted = true},
    {.name = "CutAfterARestart",
     .manifest = R"({"gen": 1, "cdc_stream": "$S", "cutoff_seq": 4})",
     .restarted = true,
     .line = "items: seeded 1 row(s) from chain g1 ($T)",
     .row = "|0|0|$S|4|-"},
    {.name = "SharedCutBeforeTheStream",
     .manifest = R"({"gen": 1, "shared_cdc_stream": "$S", "shared_cutoff_seq": 3})",
     .purged = 5,
     .line = "items: chain g1 predates $S (shared cut 3 < first 6) \xe2\x80\x94 its open-tenant rows between are "
             "gone; waiting for the producer's next generation",
     .pending = true},
    {.name = "SharedCutRightBeforeTheStream",
     .manifest = R"({"gen": 1, "shared_cdc_stream": "$S", "shared_cutoff_seq": 5})",
     .purged = 5,
     .line = "items: seeded 1 row(s) from chain g1 ($T)",
     .row = "|0|0||0|5"},
    {.name = "SharedCutOfAnotherIncarnation",
     .manifest = R"({"gen": 1, "shared_cdc_stream": "$S", "shared_cutoff_seq": 3, "shared_cdc_stream_created": "x"})",
     .purged = 5,
     .line = "items: seeded 1 row(s) from chain g1 ($T)",
     .row = "|0|0||0|-"},
    {.name = "NegativeSharedCut",
     .manifest = R"({"gen": 1, "shared_cdc_stream": "$S", "shared_cutoff_seq": -1})",
     .purged = 5,
     .line = "items: seeded 1 row(s) from chain g1 ($T)",
     .row = "|0|0||0|-"},
    {.name = "AColumnTheReplicaLacks",
     .manifest = R"({"gen": 1})",
     .line = "items: chain object full names column extra, which the replica lacks \xe2\x80\x94 predates the schema, "
             "waiting for the producer's full",
     .object = "extra"},
    {.name = "AColumnTheReplicaLacksStreamed",
     .manifest = R"({"gen": 1})",
     .line = "items: chain object full names column extra, which the replica lacks \xe2\x80\x94 predates the schema, "
             "waiting for the producer's full",
     .error = "ChainObjectMalformed",
     .object = "extra",
     .streamed = true},
    {.name = "NothingToApply",
     .manifest = R"({"gen": 1, "cutoff_version": "2024-01-01", "cutoff_lsn": "0/5"})",
     .line = "items: seeded 0 row(s) from chain g1 ($T) \xe2\x80\x94 fetch 0 ms, inflate 0 ms, decode 0 ms, apply 0 ms",
     .row = "2024-01-01|5|0||0|-",
     .watermark = "2024-01-01"},
    // Too long for the floor's 64 bytes once in wire form: recorded, not raised.
    {.name = "AVersionTooLongForTheFloor",
     .manifest = R"({"gen": 1, "cutoff_version": "2024-01-01 00:00:00.)" + std::string(48, '1') + R"(+00"})",
     .line = "items: seeded 1 row(s) from chain g1 ($T)",
     .row = "2024-01-01 00:00:00." + std::string(48, '1') + "+00|0|0||0|-"},
    {.name = "ACutoffVersionThatIsNoVersion",
     .manifest = R"({"gen": 1, "cutoff_version": "zzz"})",
     .line = "items: seeded 1 row(s) from chain g1 ($T)",
     .row = "zzz|0|0||0|-"},
    {.name = "ACutoffVersion",
     .manifest = R"({"gen": 1, "cutoff_version": "2024-05-01 10:00:00+00"})",
     .line = "items: seeded 1 row(s) from chain g1 ($T)",
     .row = "2024-05-01 10:00:00+00|0|0||0|-",
     .floor = "2024-05-01T10:00:00.000000Z"},
    {.name = "ManifestNotJson", .manifest = "raw:{nope", .error = "Syntax"},
    {.name = "MissingObject", .manifest = R"({"gen": 1})", .error = "ObjectNotFound", .object = ""},
};

class ChainOutcomes : public ChainFixture, public ::testing::WithParamInterface<Outcome> {};

TEST_P(ChainOutcomes, LogAndAskAsTheCaseSays) {
  const Outcome& o = GetParam();
  makeStream(stream(), o.published, o.purged);
  const std::string created = info(stream()).created;
  auto fill = [&](std::string text) {
    return replaceAll(replaceAll(replaceAll(std::move(text), "$S", stream()), "$T", tenant_), "$C", created);
  };
  if (o.stored > 0) {
    ASSERT_TRUE(c_->persistSeq(stream(), o.stored));
  }
  if (o.restarted) c_->restarted.push_back(stream());
  c_->states.find("items")->seed_epoch = o.epoch;
  c_->opts.seed_streaming = o.streamed;
  c_->opts.seed_streaming_above = 0;
  if (o.watermark != nullptr) {
    exec("INSERT INTO _qvx_generations (tbl, tenant, watermark) VALUES ('items', '" + tenant_ + "', '" + o.watermark +
         "')");
  }
  std::string manifest = fill(o.manifest);
  if (!manifest.empty() && manifest[0] == '{') manifest.insert(1, std::string(kBase) + ", ");
  std::vector<std::pair<std::string, std::string>> objects;
  if (o.object == "extra") {
    objects.push_back({"full", stepJson(R"(["id", "extra"])", "[[1, 2]]")});
  } else {
    // With no "full", the bucket still exists: the object alone is missing.
    objects.push_back({o.object.empty() ? "other" : "full", stepJson(kCols, o.object.empty() ? "[]" : o.object)});
  }
  putChain(manifest, objects);

  StderrCapture err;
  auto r = c_->applyChain("items", tenant_);
  if (o.error != nullptr) {
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().name(), o.error);
  } else {
    ASSERT_TRUE(r) << r.error().name() << " " << c_->st->errMsg();
  }
  if (!o.line.empty()) {
    EXPECT_TRUE(err.contains(fill(o.line))) << err.text();
  }
  EXPECT_EQ(c_->reseed_pending, o.pending);
  EXPECT_EQ(generations(), o.row.empty() ? std::vector<std::string>{} : std::vector<std::string>{fill(o.row)});
  EXPECT_EQ(SyncClient::follows(c_->restarted, stream()), o.still_restarted);
  EXPECT_EQ(c_->seen_floor, o.floor);
  // Only an applied chain writes rows.
  EXPECT_EQ(items().size(), o.row.empty() || o.watermark ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChainOutcomes, ::testing::ValuesIn(kOutcomes),
                         [](const ::testing::TestParamInfo<Outcome>& i) { return std::string(i.param.name); });

// A full refused because the replica's own position passed its cut leaves
// the tenant's rows and its record as they were, except the cut on the
// shared stream: that one moves towards the chain's, as far as the open
// tenant's rows are held (the shared stream's position, or another tenant's
// chain), so that the shared stream's gap is not held open for nothing.
// The shared stream holds 7..10; its position here is 5.
struct RefusedFull {
  const char* name;
  int shared_cut;         // the refused chain's
  const char* recorded;   // the pair's shared_seq before; nullptr: no row
  const char* other;      // another tenant's recorded shared_seq, if any
  const char* after;      // the pair's shared_seq after
  std::string line = {};  // logged
  bool pending = false;
};
void PrintTo(const RefusedFull& r, std::ostream* os) { *os << r.name; }

const RefusedFull kRefusedFulls[] = {
    {"AnotherTenantHoldsTheOpenRows", 8, "2", "9", "8",
     "items: refused chain g2 still moves the cut on $H to 8 (shared cut 8)"},
    {"TheStreamsPositionHoldsThemSoFar", 8, "2", nullptr, "5",
     "items: refused chain g2 still moves the cut on $H to 5 (shared cut 8)"},
    {"ANoneRecordedBefore", 8, "null", "6", "6"},
    {"ALaterCutRecordedStays", 8, "9", "9", "9"},
    {"TheSharedCutPredatesTheStream", 4, "2", "9", "2", "items: chain g2 predates $H (shared cut 4 < first 7)", true},
    {"NoRowYet", 8, nullptr, "9", nullptr},
};

class RefusedFullCut : public ChainFixture, public ::testing::WithParamInterface<std::tuple<Engine, RefusedFull>> {
 protected:
  Engine engine() const override { return std::get<0>(GetParam()); }
};

TEST_P(RefusedFullCut, MovesOnlyTheSharedCut) {
  const RefusedFull& r = std::get<1>(GetParam());
  makeStream(stream(), 160);
  ASSERT_TRUE(c_->persistSeq(stream(), 150));
  const std::string shared = "SH_" + tenant_;
  makeStream(shared, 10, 6);
  ASSERT_TRUE(c_->persistSeq(shared, 5));
  exec("INSERT INTO items (id, name) VALUES (9, 'newer than the full')");
  // An earlier chain's record, its watermark before the full's cutoff.
  const std::string head =
      "INSERT INTO _qvx_generations (tbl, tenant, watermark, cutoff_lsn, seed_epoch, anchor_stream, anchor_seq, "
      "shared_seq) VALUES ('items', ";
  if (r.recorded != nullptr) {
    exec(head + "'" + tenant_ + "', '2023-01-01', 0, 0, '" + stream() + "', 140, " + r.recorded + ")");
  }
  if (r.other != nullptr) exec(head + "'other', '2023-01-01', 0, 0, 'CDC_other', 3, " + std::string(r.other) + ")");
  putChain(R"({"gen": 2, "cdc_stream": ")" + stream() + R"(", "cutoff_seq": 100, "shared_cdc_stream": ")" + shared +
               R"(", "shared_cutoff_seq": )" + std::to_string(r.shared_cut) + ", " + kBase + "}",
           {{"full", stepJson(kCols, R"([[1, "older", "v1", null]])")}});

  StderrCapture err;
  ASSERT_TRUE(c_->applyChain("items", tenant_)) << c_->st->errMsg();
  EXPECT_TRUE(err.contains("items: chain predates replica " + std::string(kDash) + " refusing the full (D2)"))
      << err.text();
  if (!r.line.empty()) {
    EXPECT_TRUE(err.contains(replaceAll(r.line, "$H", shared))) << err.text();
  }
  EXPECT_EQ(c_->reseed_pending, r.pending);
  EXPECT_EQ(items(), std::vector<std::string>{"9|newer than the full"});
  const std::string after = r.after == nullptr ? "" : std::string(r.after) == "null" ? "-" : r.after;
  EXPECT_EQ(generations(), r.after == nullptr
                               ? std::vector<std::string>{}
                               : std::vector<std::string>{"2023-01-01|0|0|" + stream() + "|140|" + after});
  EXPECT_TRUE(c_->states.find("items")->anchors.empty());
}

// Every case on SQLite; the statements on the server engines with the first.
std::vector<std::tuple<Engine, RefusedFull>> refusedFullRuns() {
  std::vector<std::tuple<Engine, RefusedFull>> runs;
  for (const RefusedFull& r : kRefusedFulls) runs.emplace_back(Engine::sqlite, r);
  runs.emplace_back(Engine::postgres, kRefusedFulls[0]);
  runs.emplace_back(Engine::duckdb, kRefusedFulls[0]);
  return runs;
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedFullCut, ::testing::ValuesIn(refusedFullRuns()), [](const auto& i) {
  return std::string(storage::testing::engineName(std::get<0>(i.param))) + "_" + std::get<1>(i.param).name;
});

// A chunk the replica refuses rolls back alone, however the step is read:
// the chunks (or staged pages) before it stay, the cut is not recorded, and
// the error comes back after the rolled-back line. Nothing is left open: once
// the refusal is lifted the next call applies the whole chain.
struct Refusal {
  seeding::testing::Mode mode;
  std::string line;
};
void PrintTo(const Refusal& r, std::ostream* os) { *os << seeding::testing::modeName(r.mode); }

class RefusedChunk : public ChainFixture, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedChunk, KeepsTheEarlierOnes) {
  using seeding::testing::Mode;
  const Refusal& r = GetParam();
  c_->opts.seed_streaming = r.mode != Mode::whole;
  c_->opts.seed_streaming_above = 0;
  exec("CREATE TRIGGER no_fives BEFORE INSERT ON items WHEN NEW.id = 5 BEGIN SELECT RAISE(ABORT, 'no fives'); END");
  // Rows marked sorted are streamed straight into chunks, others staged.
  putChain(std::string(R"({"base": {"object": "full", "cutoff": "2024-01-01", "gen": 1, "sorted": )") +
               (r.mode == Mode::direct ? "true" : "false") + "}}",
           {{"full", stepJson(kCols, R"([[1, "a", null, null], [2, "b", null, null], [3, "c", null, null],
               [4, "d", null, null], [5, "e", null, null]])")}});
  {
    StderrCapture err;
    auto failed = c_->applyChain("items", tenant_);
    ASSERT_FALSE(failed);
    EXPECT_STREQ(failed.error().name(), "StepFailed");
    EXPECT_TRUE(err.contains("items: chain step full (full, " + r.line + ") rolled back: error.StepFailed"))
        << err.text();
  }
  EXPECT_EQ(items(), (std::vector<std::string>{"1|a", "2|b", "3|c", "4|d"}));
  EXPECT_EQ(generations(), std::vector<std::string>{});

  exec("DROP TRIGGER no_fives");
  ASSERT_TRUE(c_->applyChain("items", tenant_)) << c_->st->errMsg();
  EXPECT_EQ(items(), (std::vector<std::string>{"1|a", "2|b", "3|c", "4|d", "5|e"}));
  EXPECT_EQ(generations().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Reads, RefusedChunk,
                         ::testing::Values(Refusal{seeding::testing::Mode::whole, "rows 4..5 of 5"},
                                           Refusal{seeding::testing::Mode::direct,
                                                   "streaming chunk 2, 1 row(s), 5 of 5 read"},
                                           Refusal{seeding::testing::Mode::staged, "staged page 2, 1 row(s)"}),
                         [](const ::testing::TestParamInfo<Refusal>& i) {
                           return std::string(seeding::testing::modeName(i.param.mode));
                         });

// A cut that cannot be recorded moves no anchor: the stream's events up to it
// are not gated, since nothing says the replica holds them.
TEST_F(ChainFixture, ACutThatCannotBeRecordedMovesNoAnchor) {
  makeStream(stream(), 5);
  exec("CREATE TRIGGER no_cut BEFORE INSERT ON _qvx_generations BEGIN SELECT RAISE(ABORT, 'no cut'); END");
  putChain(R"({"cdc_stream": ")" + stream() + R"(", "cutoff_seq": 4, )" + kBase + "}",
           {{"full", stepJson(kCols, R"([[1, "a", null, null]])")}});
  auto r = c_->applyChain("items", tenant_);
  ASSERT_FALSE(r);
  EXPECT_EQ(c_->states.find("items")->anchors.size(), 0u);
  EXPECT_EQ(generations(), std::vector<std::string>{});
}

// On PostgreSQL the schema role declares no descriptor foreign keys, so a
// full re-seed of a table that local rows reference can wipe it and commit.
class PostgresChain : public ChainFixture {
 protected:
  Engine engine() const override { return Engine::postgres; }
};

TEST_F(PostgresChain, AReferencedTableCanBeSeededAgain) {
  auto desc = [](const std::string& extra) {
    const std::string cols = R"({"columns": [{"name": "id", "type": "bigint"}, {"name": "pid", "type": "bigint"}]})";
    return json::parse(R"({"sqlite": )" + cols + R"(, "pg": )" + cols + R"(, "pk_columns": ["id"])" + extra + "}")
        .value();
  };
  ASSERT_TRUE(c_->applyDescriptor("p", desc("")));
  ASSERT_TRUE(c_->applyDescriptor(
      "c", desc(R"(, "foreign_keys": [{"columns": ["pid"], "references": "p", "parent_columns": ["id"]}])")));
  exec("INSERT INTO p (id) VALUES (1), (2)");
  exec("INSERT INTO c (id, pid) VALUES (10, 1), (20, 2)");
  putChain(std::string("{") + kBase + "}", {{"full", stepJson(R"(["id", "pid"])", "[[1, null], [3, null]]")}}, "", "p");
  ASSERT_TRUE(c_->applyChain("p", tenant_)) << c_->st->errMsg();
  EXPECT_EQ(rows("SELECT id FROM p ORDER BY id"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(rows("SELECT id, pid FROM c ORDER BY id"), (std::vector<std::string>{"10|1", "20|2"}));
}

// The client's calls over the step pieces take the table's tenancy and the
// manifest's version column from the client.
TEST_F(ChainFixture, StepCallsReadTheClientsState) {
  TableState scoped = *c_->states.find("items");
  scoped.tenant_col = "name";
  c_->tenants = {tenant_};
  auto one = c_->stepShape("items", tenant_, scoped, scoped.cols, "v", true);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->wipe_whole);
  c_->tenants = {tenant_, "other"};
  auto two = c_->stepShape("items", tenant_, scoped, scoped.cols, "v", true);
  ASSERT_TRUE(two);
  EXPECT_FALSE(two->wipe_whole) << "a full of one tenant keeps the other tenants' rows";

  exec("INSERT INTO items (id, name, v) VALUES (1, 'newer', 'v9')");
  putChain(std::string("{") + kBase + "}",
           {{"s", stepJson(kCols, R"([[2, "b", "v1", null], [1, "older", "v1", null]])")}});
  auto reader = jetstream::ObjectPull::open(*c_->t, "gen-" + tenant_, "s");
  ASSERT_TRUE(reader);
  seeding::Phases ph{};
  auto applied = c_->applyStepStreaming("items", tenant_, *c_->states.find("items"),
                                        json::parse(R"({"version_column": "v"})").value(),
                                        json::parse(R"({"name": "s", "kind": "delta"})").value(), **reader, false, ph);
  ASSERT_TRUE(applied) << applied.error().name();
  EXPECT_EQ(*applied, 2u);
  EXPECT_EQ(items(), (std::vector<std::string>{"1|newer", "2|b"})) << "the manifest's version column guards row 1";
}

}  // namespace
}  // namespace qv::client::testing

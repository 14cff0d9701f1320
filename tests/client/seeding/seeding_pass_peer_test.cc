// The seeding pass against a real nats-server, with chains put by the
// official JavaScript client: a purged stream is seeded and resumes at the
// cut, an unreadable stream is set aside while the pass goes on, a recreated
// or restarted stream starts again from nothing, a gap no chain covers stays
// open, on-demand tables are left alone, and the last tenant tried decides
// whether a table stays unseeded.
#include <gtest/gtest.h>

#include "client/seeding/chain_fixture.h"

namespace qv::client::testing {
namespace {

const std::string kCols = R"(["id", "name", "v", "gone"])";

// "items" reads the test's stream as its open tenant's, after `extra` routes.
class SeedingPass : public ChainFixture {
 protected:
  void SetUp() override {
    ChainFixture::SetUp();
    c_->open_tenant = tenant_;
    c_->open_tenants = {tenant_};
    c_->cdc_public = stream();
  }
  void route(std::vector<std::string> routes) { c_->states.find("items")->routes = std::move(routes); }
  uint64_t position() { return c_->storedSeq(stream()).value(); }
};

TEST_F(SeedingPass, APurgedStreamIsSeededAndResumesAtTheCut) {
  makeStream(stream(), 10, 6);  // holds 7..10
  ASSERT_TRUE(c_->persistSeq(stream(), 3));
  const std::string missing = "GONE_" + tenant_;
  route({missing, stream()});
  putChain(R"({"gen": 4, "cdc_stream": ")" + stream() +
               R"(", "cutoff_seq": 8, "base": {"object": "full", "cutoff": "2024-01-01", "gen": 4}})",
           {{"full", stepJson(kCols, R"([[1, "a", "v1", null], [2, "b", "v1", null]])")}});
  // A child row whose parent no chain brings: it survives, counted.
  exec("CREATE TABLE kids (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES items(id))");
  exec("PRAGMA foreign_keys = OFF");
  exec("INSERT INTO kids VALUES (1, 99)");
  exec("PRAGMA foreign_keys = ON");

  std::vector<std::string> seeded;
  StderrCapture err;
  ASSERT_TRUE(c_->gapAndSeed(&seeded)) << err.text();
  EXPECT_EQ(seeded, std::vector<std::string>{"items"});
  EXPECT_EQ(items(), (std::vector<std::string>{"1|a", "2|b"}));
  EXPECT_EQ(position(), 8u);
  EXPECT_TRUE(err.contains(stream() + ": gap healed " + kDash + " resuming at 8 (was 3, the stream holds from 7)"))
      << err.text();
  EXPECT_TRUE(c_->dark.contains(missing)) << "the unreadable stream is set aside";
  EXPECT_TRUE(err.contains("1 foreign key violation(s) survive seeding")) << err.text();
  EXPECT_EQ(rows("PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  EXPECT_FALSE(c_->reseed_pending);
  EXPECT_FALSE(c_->unseeded.contains("items"));

  // Nothing gapped and every row there: a second pass seeds nothing.
  seeded.clear();
  ASSERT_TRUE(c_->gapAndSeed(&seeded));
  EXPECT_TRUE(seeded.empty());
  EXPECT_EQ(position(), 8u);
}

TEST_F(SeedingPass, ARecreatedStreamStartsAgain) {
  makeStream(stream(), 5);
  const std::string created = info(stream()).created;
  ASSERT_TRUE(c_->persistSeq(stream(), 5));
  ASSERT_TRUE(c_->persistCreated(stream(), "2020-01-01T00:00:00Z"));
  route({stream()});
  c_->tails.push_back(Tail{stream(), nullptr, 0, 0});
  // A chain cut on the old incarnation gates nothing: no cut, position 0.
  putChain(R"({"gen": 2, "cdc_stream": ")" + stream() +
               R"(", "cutoff_seq": 3, "cdc_stream_created": "2020-01-01T00:00:00Z",
               "base": {"object": "full", "cutoff": "2024-01-01", "gen": 2}})",
           {{"full", stepJson(kCols, R"([[1, "a", "v1", null]])")}});

  StderrCapture err;
  ASSERT_TRUE(c_->gapAndSeed(nullptr)) << err.text();
  EXPECT_TRUE(err.contains(stream() + ": stream recreated (created " + created + ", was 2020-01-01T00:00:00Z) " +
                           kDash + " position 5 reset"))
      << err.text();
  EXPECT_EQ(position(), 0u);
  EXPECT_EQ(c_->storedCreated(stream()).value(), std::optional<std::string>(created));
  EXPECT_TRUE(c_->tails.empty());
  EXPECT_EQ(items(), std::vector<std::string>{"1|a"});
  EXPECT_TRUE(SyncClient::follows(c_->restarted, stream())) << "until a chain of the new incarnation";
}

// A failed chain blocks its stream's gap and is reported; the position stays.
TEST_F(SeedingPass, AFailedChainLeavesTheGapOpen) {
  makeStream(stream(), 10, 6);
  ASSERT_TRUE(c_->persistSeq(stream(), 3));
  route({stream()});
  putChain(R"({"gen": 1, "cdc_stream": ")" + stream() +
               R"(", "cutoff_seq": 8, "base": {"object": "absent", "cutoff": "2024-01-01", "gen": 1}})",
           {{"other", stepJson(kCols, "[]")}});
  std::vector<std::string> seeded;
  StderrCapture err;
  ASSERT_TRUE(c_->gapAndSeed(&seeded));
  EXPECT_TRUE(err.contains("items: seeding failed: ObjectNotFound " + std::string(kDash) + " retried at the next poll"))
      << err.text();
  ASSERT_NE(c_->unseeded.find("items"), nullptr);
  EXPECT_EQ(c_->unseeded.find("items")->reason, "ObjectNotFound");
  EXPECT_EQ(c_->unseeded.find("items")->detail, "");
  EXPECT_TRUE(seeded.empty());
  EXPECT_TRUE(c_->reseed_pending);
  EXPECT_EQ(position(), 3u);
}

// A stream whose server count fell below the stored position restarted:
// the position goes back to 0, the tail is dropped and the table is seeded
// again. Until a chain of the new count anchors it, nothing of the old
// count (its anchor at 25) may gate events or place the position.
struct Restart {
  const char* name;
  std::string manifest;  // $S: the stream
  std::string object;
  uint64_t position;
  bool still_restarted;
  uint64_t anchor;
  std::vector<std::string> items;
};
void PrintTo(const Restart& r, std::ostream* os) { *os << r.name; }

const char* kFullAt2024 = R"("base": {"object": "full", "cutoff": "2024-01-01", "gen": 2})";

const Restart kRestarts[] = {
    {"AChainOfTheNewCount", std::string(R"({"gen": 2, "cdc_stream": "$S", "cutoff_seq": 4, )") + kFullAt2024 + "}",
     stepJson(kCols, R"([[1, "new", "v2", null]])"), 4, false, 4, {"1|new"}},
    {"AChainCutBeforeTheRestart",
     std::string(R"({"gen": 2, "cdc_stream": "$S", "cutoff_seq": 20, )") + kFullAt2024 + "}",
     stepJson(kCols, R"([[1, "new", "v2", null]])"), 0, true, 0, {"1|new"}},
    {"AChainThatWaits", std::string(R"({"gen": 2, "cdc_stream": "$S", "cutoff_seq": 4, )") + kFullAt2024 + "}",
     stepJson(R"(["id", "extra"])", "[[1, 2]]"), 0, false, 0, {"9|old"}},
};

class StreamRestart : public SeedingPass, public ::testing::WithParamInterface<Restart> {};

TEST_P(StreamRestart, ResetsThePositionAndSeedsAgain) {
  const Restart& r = GetParam();
  makeStream(stream(), 5);
  route({stream()});
  // Seeded before at the old count's 25 and read up to there.
  ASSERT_TRUE(c_->persistSeq(stream(), 25));
  exec("INSERT INTO items (id, name) VALUES (9, 'old')");
  exec("INSERT INTO _qvx_generations (tbl, tenant, watermark, anchor_stream, anchor_seq) VALUES ('items', '" +
       tenant_ + "', '2023-01-01', '" + stream() + "', 25)");
  c_->states.find("items")->anchors = {SeedAnchor{stream(), 25, 0}};
  c_->tails.push_back(Tail{stream(), nullptr, 0, 0});
  std::string manifest = r.manifest;
  manifest.replace(manifest.find("$S"), 2, stream());
  putChain(manifest, {{"full", r.object}});

  StderrCapture err;
  ASSERT_TRUE(c_->gapAndSeed(nullptr)) << err.text();
  EXPECT_TRUE(err.contains(stream() + ": stream restarted (position 25 beyond last_seq 5) " + kDash +
                           " position reset"))
      << err.text();
  EXPECT_TRUE(c_->tails.empty());
  EXPECT_EQ(position(), r.position);
  EXPECT_EQ(SyncClient::follows(c_->restarted, stream()), r.still_restarted);
  EXPECT_EQ(items(), r.items);
  EXPECT_EQ(rows("SELECT anchor_seq FROM _qvx_generations"), std::vector<std::string>{std::to_string(r.anchor)});
  const std::vector<SeedAnchor>& anchors = c_->states.find("items")->anchors;
  ASSERT_EQ(anchors.size(), 1u);
  EXPECT_EQ(anchors[0].seq, r.anchor);
}

INSTANTIATE_TEST_SUITE_P(Chains, StreamRestart, ::testing::ValuesIn(kRestarts),
                         [](const ::testing::TestParamInfo<Restart>& i) { return std::string(i.param.name); });

// A tenant table reads the open tenant's stream as its shared one. A chain
// cut there before the stream restarted records a shared cut of the old
// count, beyond the stream's end: it places no position.
TEST_F(SeedingPass, ASharedCutOfTheOldCountPlacesNoPosition) {
  makeStream(stream(), 5);
  ASSERT_TRUE(c_->persistSeq(stream(), 25));
  const std::string tn = tenant_ + "a";
  makeStream("CDC_" + tn, 0);
  TableState& items_state = *c_->states.find("items");
  items_state.tenant_col = "name";
  items_state.routes = {"CDC_" + tn};
  items_state.shared_route = stream();
  c_->tenants = {tn};
  putChain(R"({"gen": 2, "shared_cdc_stream": ")" + stream() + R"(", "shared_cutoff_seq": 20, )" + kFullAt2024 + "}",
           {{"full", stepJson(kCols, "[[1, \"" + tn + "\", \"v2\", null]]")}}, tn);
  ASSERT_TRUE(c_->gapAndSeed(nullptr));
  EXPECT_EQ(items(), std::vector<std::string>{"1|" + tn});
  EXPECT_EQ(position(), 0u);
}

// A chain that carries no cut on a stream that lost messages past the
// position cannot heal it: the table is seeded, the gap stays open and is
// due again at the next pass, until the producer's next generation covers it.
TEST_F(SeedingPass, AGapNoChainCoversStaysOpenUntilOneDoes) {
  makeStream(stream(), 10, 6);  // holds 7..10
  ASSERT_TRUE(c_->persistSeq(stream(), 3));
  route({stream()});
  putChain(R"({"gen": 1, "cdc_stream": ")" + stream() +
               R"(", "base": {"object": "full", "cutoff": "2024-01-01", "gen": 1}})",
           {{"full", stepJson(kCols, R"([[1, "a", "v1", null]])")}});
  std::vector<std::string> seeded;
  {
    StderrCapture err;
    ASSERT_TRUE(c_->gapAndSeed(&seeded)) << err.text();
    EXPECT_TRUE(err.contains(stream() + ": the gap stays open " + kDash +
                             " no chain past the stream's oldest message (7) yet; waiting for the producer's next "
                             "generation"))
        << err.text();
  }
  EXPECT_EQ(seeded, std::vector<std::string>{"items"});
  EXPECT_EQ(items(), std::vector<std::string>{"1|a"});
  EXPECT_TRUE(c_->open_gaps.contains(stream()));
  EXPECT_TRUE(c_->gapDue());
  EXPECT_EQ(position(), 3u);

  // The next generation is cut inside what the stream holds.
  putChain(R"({"gen": 2, "cdc_stream": ")" + stream() +
               R"(", "cutoff_seq": 8, "base": {"object": "full2", "cutoff": "2024-02-01", "gen": 2}})",
           {{"full2", stepJson(kCols, R"([[1, "a", "v2", null], [2, "b", "v2", null]])")}});
  c_->reseed_pending = false;  // as the next poll does before its pass
  ASSERT_TRUE(c_->gapAndSeed(nullptr));
  EXPECT_FALSE(c_->reseed_pending);
  EXPECT_FALSE(c_->open_gaps.contains(stream()));
  EXPECT_EQ(position(), 8u);
  EXPECT_EQ(items(), (std::vector<std::string>{"1|a", "2|b"}));
}

// An on-demand table gets its rows as query answers, never from a chain,
// even when a stream it reads (the open tenant's, for a tenant table) is
// gapped; with no other reader the stream keeps its position.
TEST_F(SeedingPass, OnDemandTablesAreNeverSeeded) {
  makeStream(stream(), 10, 6);
  ASSERT_TRUE(c_->persistSeq(stream(), 3));
  const std::string tn = tenant_ + "a";
  TableState& items_state = *c_->states.find("items");
  items_state.tenant_col = "name";
  items_state.routes = {};
  items_state.shared_route = stream();
  c_->tenants = {tn};
  c_->opts.ondemand = {"items"};
  putChain(std::string("{") + kFullAt2024 + "}", {{"full", stepJson(kCols, R"([[1, "a", "v1", null]])")}}, tn);
  std::vector<std::string> seeded;
  StderrCapture err;
  ASSERT_TRUE(c_->gapAndSeed(&seeded)) << err.text();
  EXPECT_TRUE(seeded.empty());
  EXPECT_EQ(items(), std::vector<std::string>{});
  EXPECT_EQ(rows("SELECT count(*) FROM _qvx_generations"), std::vector<std::string>{"0"});
  EXPECT_FALSE(c_->reseed_pending);
  EXPECT_EQ(position(), 3u);
  EXPECT_FALSE(err.contains("gap stays open")) << err.text();
}

// A tenant table whose seeding fails for one tenant and succeeds for the
// other: the last attempt of the pass decides whether it stays unseeded.
TEST_F(SeedingPass, TheLastTenantSeededDecidesUnseeded) {
  const std::string good = tenant_ + "g";
  const std::string bad = tenant_ + "b";
  TableState& items_state = *c_->states.find("items");
  items_state.tenant_col = "name";
  items_state.routes = {"CDC_" + good, "CDC_" + bad};
  makeStream("CDC_" + good, 0);
  makeStream("CDC_" + bad, 0);
  putChain(std::string("{") + kFullAt2024 + "}", {{"full", stepJson(kCols, "[[1, \"" + good + "\", \"v1\", null]]")}},
           good);
  putChain(std::string("{") + kFullAt2024 + "}", {{"other", stepJson(kCols, "[]")}}, bad);
  struct Order {
    std::vector<std::string> tenants;
    bool unseeded;
  };
  for (const Order& o : {Order{{bad, good}, false}, Order{{good, bad}, true}}) {
    SCOPED_TRACE(o.tenants[0]);
    c_->tenants = o.tenants;
    c_->unseeded = {};
    exec("DELETE FROM _qvx_generations");
    std::vector<std::string> seeded;
    ASSERT_TRUE(c_->gapAndSeed(&seeded));
    EXPECT_EQ(seeded, std::vector<std::string>{"items"});
    const Unseeded* why = c_->unseeded.find("items");
    EXPECT_EQ(why != nullptr, o.unseeded);
    if (why != nullptr) {
      EXPECT_EQ(why->reason, "ObjectNotFound");
    }
    EXPECT_TRUE(c_->reseed_pending);
    EXPECT_EQ(rows("SELECT tenant FROM _qvx_generations"), std::vector<std::string>{good});
    c_->reseed_pending = false;
  }
}

// A step object whose metadata claims 2^63 bytes fails its chain by name,
// read whole or through the chunk reader: the table stays unseeded, another
// pass is asked for and the position stays.
TEST_F(SeedingPass, AStepObjectThatLiesAboutItsSizeFailsByName) {
  makeStream(stream(), 10, 6);
  ASSERT_TRUE(c_->persistSeq(stream(), 3));
  route({stream()});
  putChain(R"({"gen": 1, "cdc_stream": ")" + stream() +
               R"(", "cutoff_seq": 8, "base": {"object": "full", "cutoff": "2024-01-01", "gen": 1}})",
           {{"full", stepJson(kCols, R"([[1, "a", "v1", null]])")}});
  auto os = c_->t->objectStore("gen-" + tenant_);
  ASSERT_TRUE(os);
  auto meta = (*os)->infoIncludingDeleted("full");
  ASSERT_TRUE(meta);
  meta->size = uint64_t{1} << 63;
  ASSERT_TRUE((*os)->publishMetaJson((*os)->getMetaSubject("full"), jetstream::serializeObjectInfo(*meta)));
  for (const auto& [streaming, reason] : {std::pair{false, "ChunkMismatch"}, {true, "ObjectTruncated"}}) {
    c_->opts.seed_streaming = streaming;
    c_->opts.seed_streaming_above = UINT64_MAX;
    c_->reseed_pending = false;
    StderrCapture err;
    ASSERT_TRUE(c_->gapAndSeed(nullptr)) << err.text();
    ASSERT_NE(c_->unseeded.find("items"), nullptr) << reason;
    EXPECT_EQ(c_->unseeded.find("items")->reason, reason);
    EXPECT_TRUE(c_->reseed_pending) << reason;
    EXPECT_EQ(position(), 3u);
    EXPECT_TRUE(items().empty());
  }
}

// A tenant name that is no single subject token is left out of the pass,
// with one warning, as the tails leave it out: no chain is asked for, and no
// pass after pass is due for it.
TEST_F(SeedingPass, ATenantThatIsNoSubjectTokenIsLeftOut) {
  makeStream(stream(), 3);
  route({stream()});
  c_->states.find("items")->tenant_col = "name";
  c_->tenants = {tenant_, "a b"};
  putChain(R"({"gen": 1, "cdc_stream": ")" + stream() +
               R"(", "cutoff_seq": 3, "base": {"object": "full", "cutoff": "2024-01-01", "gen": 1}})",
           {{"full", stepJson(kCols, R"([[1, "a", "v1", null]])")}});
  StderrCapture err;
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(c_->gapAndSeed(nullptr)) << err.text();
    EXPECT_FALSE(c_->reseed_pending) << pass;
  }
  EXPECT_FALSE(c_->unseeded.contains("items"));
  EXPECT_FALSE(err.contains("seeding failed")) << err.text();
  const std::string warning = "tenant 'a b' is not a single subject token";
  const std::string text = err.text();
  EXPECT_EQ(text.find(warning), text.rfind(warning)) << text;
  EXPECT_NE(text.find(warning), std::string::npos) << text;
  EXPECT_EQ(position(), 3u);
}

}  // namespace
}  // namespace qv::client::testing

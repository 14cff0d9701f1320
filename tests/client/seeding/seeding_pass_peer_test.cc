// The seeding pass against a real nats-server, with chains put by the
// official JavaScript client: a purged stream is seeded and resumes at the
// cut, an unreadable stream is set aside while the pass goes on, and a
// recreated stream starts again from nothing.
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
  EXPECT_EQ(*c_->unseeded.find("items"), "ObjectNotFound");
  EXPECT_TRUE(seeded.empty());
  EXPECT_TRUE(c_->reseed_pending);
  EXPECT_EQ(position(), 3u);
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
    EXPECT_EQ(*c_->unseeded.find("items"), reason);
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

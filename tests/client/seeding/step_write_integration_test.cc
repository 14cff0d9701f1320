// Writing steps into real SQLite, PostgreSQL and DuckDB tables, whole and
// streamed: rows of one key within a chunk, the wipes, a refused row and
// empty full steps.
#include <gtest/gtest.h>

#include "client/seeding/seed_fixture.h"
#include "client/seeding/step_apply.h"
#include "jetstream/stderr_capture.h"
#include "storage/engines_fixture.h"

namespace qv::client::seeding {
namespace {

using storage::Engine;
using storage::testing::EnginePair;
using testing::dump;
using testing::execOk;
using testing::Mode;
using testing::rowsOf;
using testing::stepDoc;

struct Target {
  Engine engine;
  Mode mode;
};

std::string targetName(const ::testing::TestParamInfo<Target>& info) {
  return std::string(storage::testing::engineName(info.param.engine)) + "_" + testing::modeName(info.param.mode);
}
void PrintTo(const Target& t, std::ostream* os) {
  *os << storage::testing::engineName(t.engine) << " " << testing::modeName(t.mode);
}

class StepWriteTest : public ::testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<EnginePair>(GetParam().engine);
    ASSERT_TRUE(db_->rw);
    table_.name = "items";
    table_.cols = {"id", "name", "v", "gone", "tenant"};
    table_.pk = {"id"};
    table_.tombstone_col = "gone";
    table_.tenant_col = "tenant";
    execOk(st(), "CREATE TABLE items (id BIGINT PRIMARY KEY, name TEXT NOT NULL, v TEXT, gone BIGINT, tenant TEXT)");
  }
  storage::Storage& st() { return *db_->rw; }

  SeedInput input(uint64_t chunk_rows) {
    SeedInput in;
    in.st = &st();
    in.table = &table_;
    in.tenant = "acme";
    in.chunk_rows = chunk_rows;
    in.manifest_version_col = "v";
    return in;
  }

  Res<uint64_t> apply(const SeedInput& in, const std::string& doc, bool is_full) {
    Phases ph{};
    const Mode mode = GetParam().mode;
    if (mode == Mode::whole) {
      auto r = applyStepBytes(in, StepPlan{"step", is_full, false}, doc, ph);
      if (!r) return fail(r.error());
      return r->rows;
    }
    testing::BytesSource src(doc, 11);
    return applyStepStreaming(in, StepPlan{"step", is_full, mode == Mode::direct}, src, ph);
  }

  std::vector<std::string> rows() { return dump(st(), "SELECT id, name, v FROM items ORDER BY id"); }

  std::unique_ptr<EnginePair> db_;
  SeedTable table_;
};

const std::vector<std::string> kCols = {"id", "name", "v", "gone"};

// Within one chunk the last row of a key decides: updated then deleted is
// gone, deleted then re-created is present (whatever its version), two live
// rows leave the later one, on every engine and path.
TEST_P(StepWriteTest, LastRowOfAKeyInAChunkDecides) {
  const SeedInput in = input(0);
  ASSERT_TRUE(apply(in,
                    stepDoc(kCols, rowsOf({{10, "ten", "2024-01-01", nullptr},
                                           {11, "eleven", "2024-05-01", nullptr},
                                           {13, "thirteen", "2024-01-01", nullptr}})),
                    true));
  auto n = apply(in,
                 stepDoc(kCols, rowsOf({{10, "ten-updated", "2024-02-01", nullptr},
                                        {11, nullptr, nullptr, 1},
                                        {12, "a", "2024-01-01", nullptr},
                                        {10, nullptr, nullptr, 1},
                                        {11, "eleven-again", "2024-01-02", nullptr},
                                        {12, "b", "2024-01-02", nullptr}})),
                 false);
  ASSERT_TRUE(n) << n.error().name() << " " << st().errMsg();
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"11|eleven-again|2024-01-02", "12|b|2024-01-02", "13|thirteen|2024-01-01"}));
}

// Across the chunks of a full step the later row of a key wins as well,
// whatever its version, and a tombstone between removes the earlier one: the
// step's result does not depend on where the chunks are cut. For the whole
// table (plain insert, COPY, appender) and for one tenant of several.
TEST_P(StepWriteTest, LastRowOfAKeyInAFullStepDecidesAcrossChunks) {
  const std::vector<std::string> cols = {"id", "name", "v", "gone", "tenant"};
  const std::string doc = stepDoc(cols, rowsOf({{1, "a", "2024-02-01", nullptr, "acme"},
                                                {2, "b", "2024-02-01", nullptr, "acme"},
                                                {2, "c", "2024-01-01", nullptr, "acme"},
                                                {3, "d", "2024-01-01", nullptr, "acme"},
                                                {4, "e", "2024-01-01", nullptr, "acme"},
                                                {3, nullptr, nullptr, 1, "acme"},
                                                {4, "f", "2023-01-01", nullptr, "acme"}}));
  for (bool multi_tenant : {false, true}) {
    SCOPED_TRACE(multi_tenant ? "one tenant of several" : "the whole table");
    execOk(st(), "INSERT INTO items (id, name, tenant) VALUES (9, 'before', 'acme')");
    SeedInput in = input(2);
    in.multi_tenant = multi_tenant;
    auto n = apply(in, doc, true);
    ASSERT_TRUE(n) << n.error().name() << " " << st().errMsg();
    EXPECT_EQ(*n, 7u);
    EXPECT_EQ(rows(), (std::vector<std::string>{"1|a|2024-02-01", "2|c|2024-01-01", "4|f|2023-01-01"}));
  }
}

// A full step's wipe: the whole table for a client of one tenant, only the
// chain's tenant when the client holds several.
TEST_P(StepWriteTest, FullStepsWipeWhatTheyReplace) {
  execOk(st(), "INSERT INTO items (id, name, tenant) VALUES (1, 'old-acme', 'acme'), (2, 'other', 'zeta')");
  const std::vector<std::string> cols = {"id", "name", "v", "tenant"};
  SeedInput in = input(1);
  in.multi_tenant = true;
  ASSERT_TRUE(
      apply(in, stepDoc(cols, rowsOf({{3, "new", "2024-01-01", "acme"}, {1, "again", "2024-01-01", "acme"}})), true));
  EXPECT_EQ(rows(), (std::vector<std::string>{"1|again|2024-01-01", "2|other|-", "3|new|2024-01-01"}));
  in.multi_tenant = false;
  ASSERT_TRUE(apply(in, stepDoc(cols, rowsOf({{4, "only", "2024-01-01", "acme"}})), true));
  EXPECT_EQ(rows(), (std::vector<std::string>{"4|only|2024-01-01"}));
  // A full without rows still wipes; a delta without rows writes nothing.
  ASSERT_TRUE(apply(in, stepDoc(cols, {}), false));
  EXPECT_EQ(rows().size(), 1u);
  ASSERT_TRUE(apply(in, stepDoc(cols, {}), true));
  EXPECT_TRUE(rows().empty());
}

// The open tenant's rows (naming "_default" or no tenant) that a tenant's
// full carries: left to the wipe of the chain's tenant, replaced with its
// rows, or written alone while the tenant's own rows (a tombstone included)
// are passed over, with one tenant as with several.
TEST_P(StepWriteTest, TheOpenTenantsRowsAFullCarries) {
  struct Case {
    const char* what;
    OpenRows open_rows;
    bool multi_tenant;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"kept", OpenRows::kept, true, {"1|a1|-", "2|other|-", "3|a3|-", "5|d5|-", "6|old6|-", "7|old7|-", "8|d8|-"}},
      {"replaced", OpenRows::replaced, true, {"1|a1|-", "2|other|-", "3|a3|-", "5|d5|-", "8|d8|-"}},
      {"alone, several tenants", OpenRows::alone, true, {"1|old1|-", "2|other|-", "4|old4|-", "5|d5|-", "8|d8|-"}},
      {"alone, one tenant", OpenRows::alone, false, {"1|old1|-", "2|other|-", "4|old4|-", "5|d5|-", "8|d8|-"}},
  };
  const std::vector<std::string> cols = {"id", "name", "gone", "tenant"};
  const std::string doc = stepDoc(cols, rowsOf({{1, "a1", nullptr, "acme"},
                                                {3, "a3", nullptr, "acme"},
                                                {4, nullptr, 1, "acme"},
                                                {5, "d5", nullptr, "_default"},
                                                {8, "d8", nullptr, nullptr}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    execOk(st(), "DELETE FROM items");
    execOk(st(),
           "INSERT INTO items (id, name, tenant) VALUES (1, 'old1', 'acme'), (2, 'other', 'zeta'), (4, 'old4', "
           "'acme'), (5, 'old5', '_default'), (6, 'old6', NULL), (7, 'old7', '_default')");
    SeedInput in = input(2);
    in.multi_tenant = c.multi_tenant;
    in.open_tenant = "_default";
    in.open_rows = c.open_rows;
    auto n = apply(in, doc, true);
    ASSERT_TRUE(n) << n.error().name() << " " << st().errMsg();
    EXPECT_EQ(rows(), c.want);
  }
}

// A refused row rolls its own chunk back; chunks before it stay.
TEST_P(StepWriteTest, ARefusedRowRollsBackItsChunkOnly) {
  const SeedInput in = input(2);
  const std::string doc = stepDoc(
      kCols,
      rowsOf({{1, "a", "v1", nullptr}, {2, "b", "v1", nullptr}, {3, "c", "v1", nullptr}, {4, nullptr, "v1", nullptr}}));
  jetstream::testing::StderrCapture capture;
  auto r = apply(in, doc, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(rows(), (std::vector<std::string>{"1|a|v1", "2|b|v1"}));
  if (GetParam().engine == Engine::sqlite) {
    // The row's place among the rows its chunk was cut from: the whole
    // object's, or the streamed chunk's or page's own.
    const char* line = GetParam().mode == Mode::whole ? "items: row 3 of 4 refused: error.StepFailed"
                                                      : "items: row 1 of 2 refused: error.StepFailed";
    EXPECT_TRUE(capture.contains(std::string(line) + " \xe2\x80\x94 sqlite: NOT NULL")) << capture.text();
  }
}

// A row that is no array is indexed (with an empty key) but fails when written.
TEST_P(StepWriteTest, ARowThatIsNoArrayFailsItsChunk) {
  msgpack::Array rows = rowsOf({{1, "a", "v1", nullptr}});
  rows.emplace_back(msgpack::Map{{"id", 2}});
  auto r = apply(input(0), stepDoc(kCols, rows), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error(Code::ChainObjectMalformed));
  EXPECT_TRUE(this->rows().empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, StepWriteTest,
                         ::testing::Values(Target{Engine::sqlite, Mode::whole}, Target{Engine::sqlite, Mode::direct},
                                           Target{Engine::sqlite, Mode::staged}, Target{Engine::postgres, Mode::whole},
                                           Target{Engine::postgres, Mode::direct}, Target{Engine::duckdb, Mode::whole},
                                           Target{Engine::duckdb, Mode::direct}),
                         targetName);

}  // namespace
}  // namespace qv::client::seeding

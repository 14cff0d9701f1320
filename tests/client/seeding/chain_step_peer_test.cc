// Chain steps put by the official JavaScript client (@msgpack/msgpack, zstd
// frames from the zstd command line, small object chunks) into a real
// nats-server object store, fetched and applied on SQLite, PostgreSQL and
// DuckDB, whole and streamed: a full step, then a delta step, give the same
// rows everywhere.
#include <gtest/gtest.h>

#include "client/seeding/seed_fixture.h"
#include "client/seeding/step_apply.h"
#include "jetstream/store/store_fixture.h"
#include "jetstream/store/store_peer.h"
#include "platform/json.h"
#include "platform/sha256.h"
#include "storage/engines_fixture.h"

namespace qv::client::seeding {
namespace {

using storage::Engine;
using storage::testing::EnginePair;
using testing::dump;
using testing::execOk;

constexpr const char* kBucket = "gen-acme";
constexpr size_t kBigNote = 150000;  // more than one 128 KiB read of the streamed path

// The shared table of cases, as the JavaScript peer encodes them. A quote in
// a column name; the full arrives out of key order, with a text of every
// escape COPY knows, an unsigned 2^63, a blob and a note longer than one read.
const char* kColumns = R"(["id", "na\"me", "v", "big", "b", "gone", "note"])";
const char* kFullRows = R"([
  [4, "blob", "2024-01-01T00:00:00Z", null, {"$bin": "AAEC/w=="}, null, "a"],
  [2, "tab\there\nnl\rcr\\bs", "2024-01-01T00:00:00Z", null, null, null, {"$big": "7", "$len": 150000}],
  [7, "keep", "2024-06-01T00:00:00Z", null, null, null, "a"],
  [1, "plain", "2024-01-01T00:00:00Z", null, null, null, "a"],
  [6, "del-zero", "2024-01-01T00:00:00Z", null, null, null, "a"],
  [3, "big", "2024-01-01T00:00:00Z", {"$u64": "9223372036854775808"}, null, null, "a"],
  [5, "del-false", "2024-01-01T00:00:00Z", null, null, null, "a"]])";
// An older version (whose note would win were the note the version), two
// tombstones false and 0, a nil tombstone that writes, a newer version.
const char* kDeltaRows = R"([
  [7, "older", "2024-03-01T00:00:00Z", null, null, null, "zzz"],
  [5, null, null, null, null, false, null],
  [8, "new", "2024-02-01T00:00:00Z", null, null, null, "n"],
  [6, null, null, null, null, 0, null],
  [1, "updated", "2024-02-01T00:00:00Z", null, null, null, "u"]])";

const std::vector<std::string> kAfterFull = {
    "1|plain|2024-01-01T00:00:00Z|-",     "2|tab\there\nnl\rcr\\bs|2024-01-01T00:00:00Z|-",
    "3|big|2024-01-01T00:00:00Z|-",       "4|blob|2024-01-01T00:00:00Z|x000102ff",
    "5|del-false|2024-01-01T00:00:00Z|-", "6|del-zero|2024-01-01T00:00:00Z|-",
    "7|keep|2024-06-01T00:00:00Z|-"};
const std::vector<std::string> kAfterDelta = {
    "1|updated|2024-02-01T00:00:00Z|-", "2|tab\there\nnl\rcr\\bs|2024-01-01T00:00:00Z|-",
    "3|big|2024-01-01T00:00:00Z|-",     "4|blob|2024-01-01T00:00:00Z|x000102ff",
    "7|keep|2024-06-01T00:00:00Z|-",    "8|new|2024-02-01T00:00:00Z|-"};

std::string ddl(Engine e) {
  switch (e) {
    case Engine::sqlite:
      return R"(CREATE TABLE items (id INTEGER PRIMARY KEY, "na""me" TEXT, v TEXT, big REAL, b BLOB, gone INTEGER, note TEXT))";
    case Engine::postgres:
      return R"(CREATE TABLE items (id BIGINT PRIMARY KEY, "na""me" TEXT, v TEXT, big NUMERIC, b BYTEA, gone BIGINT, note TEXT))";
    case Engine::duckdb:
      return R"(CREATE TABLE items (id BIGINT PRIMARY KEY, "na""me" VARCHAR, v VARCHAR, big DOUBLE, b BLOB, gone BIGINT, note VARCHAR))";
  }
  return "";
}

enum class Read { get, pull, direct, staged };

struct Target {
  Engine engine;
  Read read;
  const char* full;  // object names: plain, ".zs" sized frame, ".zu" frame without a size
  const char* delta;
};
void PrintTo(const Target& t, std::ostream* os) {
  *os << storage::testing::engineName(t.engine) << " " << static_cast<int>(t.read) << " " << t.full << " " << t.delta;
}
std::string targetName(const ::testing::TestParamInfo<Target>& info) {
  static const char* reads[] = {"get", "pull", "direct", "staged"};
  return std::string(storage::testing::engineName(info.param.engine)) + "_" + reads[static_cast<int>(info.param.read)];
}

class ChainStepPeerTest : public jetstream::testing::StoreTest, public ::testing::WithParamInterface<Target> {
 protected:
  static void SetUpTestSuite() {
    StoreTest::SetUpTestSuite();
    qv::testing::TempDir dir("qvseedpeer");
    const std::string layout_path = dir.file("layout.json");
    std::string layout = R"({"bucket": ")" + std::string(kBucket) + R"(", "max_chunk": 256, "objects": [)";
    bool first = true;
    for (const char* kind : {"full", "delta"}) {
      // Both objects name their version column ahead of the rows.
      const std::string doc = R"({"version_column": "v", "columns": )" + std::string(kColumns) + R"(, "rows": )" +
                              (kind == std::string("full") ? kFullRows : kDeltaRows) + "}";
      for (const auto& [suffix, zstd] : {std::pair{"", "none"}, {".zs", "sized"}, {".zu", "unsized"}}) {
        layout += std::string(first ? "" : ",") + R"({"name": ")" + kind + suffix + R"(", "zstd": ")" + zstd +
                  R"(", "doc": )" + doc + "}";
        first = false;
      }
    }
    layout += "]}";
    qv::testing::writeFile(layout_path, layout);
    std::string output;
    auto put = jetstream::testing::runPeer("seed_peer.mjs", {"put", server_->url(), layout_path}, &output);
    ASSERT_TRUE(put) << output;
    sizes_ = *put;
  }

  void SetUp() override {
    StoreTest::SetUp();
    db_ = std::make_unique<EnginePair>(GetParam().engine);
    ASSERT_TRUE(db_->rw);
    execOk(*db_->rw, ddl(GetParam().engine));
    table_.name = "items";
    table_.cols = {"id", "na\"me", "v", "big", "b", "gone", "note"};
    table_.pk = {"id"};
    table_.tombstone_col = "gone";
  }

  Res<StepOutcome> step(const char* name, bool is_full) {
    SeedInput in;
    in.st = db_->rw.get();
    in.table = &table_;
    in.tenant = "acme";
    in.chunk_rows = 2;
    // Not the version: the objects' own "version_column" must win.
    in.manifest_version_col = "note";
    StreamingOptions streaming;
    const Read read = GetParam().read;
    streaming.enabled = read != Read::get;
    streaming.above_bytes = read == Read::pull ? UINT64_MAX : 0;
    Phases ph{};
    return applyChainStep(in, *t_, kBucket, StepPlan{name, is_full, read == Read::direct}, streaming, ph);
  }

  std::vector<std::string> rows() { return dump(*db_->rw, R"(SELECT id, "na""me", v, b FROM items ORDER BY id)"); }

  static inline json::Value sizes_;
  std::unique_ptr<EnginePair> db_;
  SeedTable table_;
};

TEST_P(ChainStepPeerTest, FullThenDelta) {
  execOk(*db_->rw, "INSERT INTO items (id, note) VALUES (99, 'before the full')");
  auto full = step(GetParam().full, true);
  ASSERT_TRUE(full) << full.error().name() << " " << db_->rw->errMsg();
  EXPECT_EQ(full->rows, 7u);
  EXPECT_EQ(full->streamed, GetParam().read == Read::direct || GetParam().read == Read::staged);
  EXPECT_EQ(rows(), kAfterFull);
  EXPECT_EQ(dump(*db_->rw, "SELECT length(note) FROM items WHERE id = 2"),
            std::vector<std::string>{std::to_string(kBigNote)});
  // 2^63: a real on SQLite and DuckDB, the exact integer through COPY.
  EXPECT_EQ(dump(*db_->rw, "SELECT count(*) FROM items WHERE big = 9223372036854775808"),
            std::vector<std::string>{"1"});
  if (GetParam().engine == Engine::postgres) {
    EXPECT_EQ(dump(*db_->rw, "SELECT big::text FROM items WHERE id = 3"),
              std::vector<std::string>{"9223372036854775808"});
  }

  auto delta = step(GetParam().delta, false);
  ASSERT_TRUE(delta) << delta.error().name() << " " << db_->rw->errMsg();
  EXPECT_EQ(delta->rows, 5u);
  EXPECT_EQ(rows(), kAfterDelta);
}

TEST_P(ChainStepPeerTest, AMissingObject) {
  EXPECT_EQ(step("never-put", false).error(), Error(jetstream::StoreCode::ObjectNotFound));
}

INSTANTIATE_TEST_SUITE_P(Engines, ChainStepPeerTest,
                         ::testing::Values(Target{Engine::sqlite, Read::get, "full.zs", "delta.zu"},
                                           Target{Engine::sqlite, Read::pull, "full.zu", "delta"},
                                           Target{Engine::sqlite, Read::staged, "full", "delta.zs"},
                                           Target{Engine::sqlite, Read::direct, "full.zu", "delta.zs"},
                                           Target{Engine::postgres, Read::get, "full.zs", "delta.zu"},
                                           Target{Engine::postgres, Read::direct, "full.zu", "delta"},
                                           Target{Engine::duckdb, Read::get, "full", "delta.zs"},
                                           Target{Engine::duckdb, Read::direct, "full.zs", "delta.zu"}),
                         targetName);

// A streamed object whose digest does not match: staged, nothing reaches the
// table; direct, the chunks written before the check stay.
class DigestPeerTest : public jetstream::testing::StoreTest {};

TEST_F(DigestPeerTest, MismatchLeavesAStagedTableUntouched) {
  const std::string doc =
      testing::stepDoc({"id", "note"}, testing::rowsOf({{3, "c"}, {1, "a"}, {2, "b"}, {4, "d"}, {5, "e"}}));
  jetstream::ObjectInfo info;
  info.bucket = "gen-bad";
  info.name = "full";
  info.nuid = jetstream::testing::uniqueName("nuid");
  info.size = doc.size();
  info.chunks = 2;
  info.digest = "SHA-256=" + std::string(43, 'A') + "=";
  writeRawObject(info.bucket, info, {doc.substr(0, 10), doc.substr(10)});

  SeedTable table;
  table.name = "items";
  table.cols = {"id", "note"};
  table.pk = {"id"};
  for (bool sorted : {false, true}) {
    qv::testing::TempDir dir("qvdigest");
    auto st = storage::Storage::open(dir.file("r.db").c_str());
    ASSERT_TRUE(st);
    execOk(**st, "CREATE TABLE items (id INTEGER PRIMARY KEY, note TEXT)");
    execOk(**st, "INSERT INTO items VALUES (99, 'kept')");
    SeedInput in{st->get(), &table, "acme", false, 2, std::nullopt};
    Phases ph{};
    auto r = applyChainStep(in, *t_, info.bucket, StepPlan{"full", true, sorted}, StreamingOptions{true, 0}, ph);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error(jetstream::StoreCode::ObjectDigestMismatch));
    const std::vector<std::string> want =
        sorted ? std::vector<std::string>{"1|a", "2|b", "3|c", "4|d", "5|e"} : std::vector<std::string>{"99|kept"};
    EXPECT_EQ(dump(**st, "SELECT id, note FROM items ORDER BY id"), want) << "sorted " << sorted;
    // Staging leaves nothing behind.
    EXPECT_EQ(dump(**st, "SELECT count(*) FROM sqlite_temp_master WHERE name LIKE '_qvx_stage%'"),
              std::vector<std::string>{"0"});
  }
}

}  // namespace
}  // namespace qv::client::seeding

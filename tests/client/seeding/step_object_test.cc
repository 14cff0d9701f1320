// Step objects: zstd frames made by the zstd command line, the top-level map
// rules on the whole-object path and on the streamed path.
#include "client/seeding/step_object.h"

#include <gtest/gtest.h>

#include "client/seeding/seed_fixture.h"
#include "client/seeding/step_apply.h"
#include "jetstream/stderr_capture.h"
#include "platform/base64.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qv::client::seeding {
namespace {

using testing::bytes;
using testing::rowsOf;
using testing::stepDoc;

// The zstd command line's frame of `data`, with or without the content size.
std::string zstdCli(const std::string& data, bool content_size) {
  qv::testing::TempDir dir("qvzstd");
  qv::testing::writeFile(dir.file("in"), data);
  std::string output;
  const int rc = qv::testing::runCommand({"zstd", "-q", "-f", content_size ? "--content-size" : "--no-content-size",
                                          dir.file("in"), "-o", dir.file("out")},
                                         &output);
  EXPECT_EQ(rc, 0) << output;
  return qv::testing::readFile(dir.file("out"));
}

// Text that repeats a block of pseudo-random letters, so a frame of a few
// KiB inflates to `size` bytes.
std::string repetitive(size_t size) {
  std::string block;
  uint32_t state = 9;
  for (int i = 0; i < 4096; ++i) {
    state = state * 1664525u + 1013904223u;
    block.push_back(static_cast<char>('a' + (state >> 24) % 26));
  }
  std::string out;
  while (out.size() < size) out += block;
  out.resize(size);
  return out;
}

TEST(MaybeZstdTest, PassesThroughWhatIsNoFrame) {
  for (const std::string& in : {bytes({0x28, 0xb5, 0x2f}), bytes({0x83, 0xa1, 'k'}), std::string()}) {
    auto out = maybeZstd(in);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, in);
  }
  // Unchanged input is handed back, not copied.
  std::string plain(1000, 'p');
  const char* at = plain.data();
  auto out = maybeZstd(std::move(plain));
  EXPECT_EQ(out->data(), at);
}

TEST(MaybeZstdTest, FramesOfTheCommandLine) {
  const std::string doc = stepDoc({"id"}, rowsOf({{1}}));
  for (bool sized : {true, false}) {
    auto out = maybeZstd(zstdCli(doc, sized));
    ASSERT_TRUE(out) << sized << ": " << out.error().name();
    EXPECT_EQ(*out, doc);
  }
  // Empty content: an empty result, which then is no step object.
  auto empty = maybeZstd(zstdCli("", true));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  qv::client::seeding::SeedTable t;
  EXPECT_EQ(readStepObject(*empty, t, "o").error(), Error(Code::ChainObjectMalformed));
}

TEST(MaybeZstdTest, GrowsToAMebibyteWithoutAContentSize) {
  const std::string payload = repetitive(1 << 20);
  const std::string frame = zstdCli(payload, false);
  ASSERT_LT(frame.size(), 16384u);  // so the buffer starts at 64 KiB and must grow
  auto out = maybeZstd(frame);
  ASSERT_TRUE(out) << out.error().name();
  EXPECT_EQ(out->size(), payload.size());
  EXPECT_TRUE(*out == payload);
}

TEST(MaybeZstdTest, BrokenFramesFail) {
  const std::string payload = repetitive(200000);
  for (bool sized : {true, false}) {
    const std::string frame = zstdCli(payload, sized);
    EXPECT_EQ(maybeZstd(frame.substr(0, frame.size() / 2)).error(), Error(Code::ZstdDecompressFailed)) << sized;
    std::string garbled = frame;
    for (size_t i = 12; i < garbled.size(); i += 7) garbled[i] = static_cast<char>(garbled[i] ^ 0x5a);
    EXPECT_EQ(maybeZstd(garbled).error(), Error(Code::ZstdDecompressFailed)) << sized;
  }
  // A header claiming far more than any frame of this length can hold.
  EXPECT_EQ(maybeZstd(bytes({0x28, 0xb5, 0x2f, 0xfd, 0xe0, 0, 0, 0, 0, 0, 0x01, 0, 0})).error(),
            Error(Code::ZstdDecompressFailed));
}

SeedTable table() {
  SeedTable t;
  t.name = "items";
  t.cols = {"id", "v", "note"};
  t.pk = {"id"};
  return t;
}

// Malformed objects fail alike whole and streamed.
TEST(StepObjectTest, MalformedObjects) {
  const msgpack::Array one_row = rowsOf({{1, "a"}});
  struct Case {
    const char* what;
    std::string in;
    // Streamed, a value cut off by the end of the object is the decoder's.
    const char* streamed = "ChainObjectMalformed";
  };
  const Case cases[] = {
      {"empty", ""},
      {"no map", msgpack::encode(msgpack::Value(msgpack::Array{1}))},
      {"map without entries", bytes({0x80})},
      {"map16 header cut", bytes({0xde, 0x00})},
      {"key not a string", bytes({0x81, 0x01, 0x02})},
      {"rows before columns",
       msgpack::encode(msgpack::Value(msgpack::Map{{"rows", one_row}, {"columns", msgpack::Array{"id"}}}))},
      {"empty columns", stepDoc({}, one_row)},
      {"rows not an array",
       msgpack::encode(msgpack::Value(msgpack::Map{{"columns", msgpack::Array{"id"}}, {"rows", "no"}}))},
      {"no rows", msgpack::encode(msgpack::Value(msgpack::Map{{"columns", msgpack::Array{"id"}}}))},
      {"columns cut short", bytes({0x82, 0xa7, 'c', 'o', 'l', 'u', 'm', 'n', 's', 0x92, 0xa2, 'i'}), "Truncated"},
      {"ends inside the rows header", stepDoc({"id"}, {}).substr(0, 18) + bytes({0xdc, 0x00})},
      {"columns not an array", stepDoc({}, one_row, {{"columns", 5}})},
      {"a column that is no text",
       msgpack::encode(msgpack::Value(msgpack::Map{{"columns", msgpack::Array{"id", 5}}, {"rows", one_row}}))},
      {"columns twice before the rows", stepDoc({"id", "v"}, one_row, {{"columns", msgpack::Array{"id"}}})},
      {"columns again after the rows", stepDoc({"id", "v"}, one_row, {}, {{"columns", msgpack::Array{"id"}}})},
      {"rows twice", stepDoc({"id", "v"}, one_row, {}, {{"rows", one_row}})},
      // Found by the fuzzer: a second "columns" (no array) after the rows
      // emptied the column list of an object read as valid.
      {"columns again, no array",
       platform::base64Decode("hKdjb2x1bW5zkqJpZKF2pHJvd3OTkqFiAQKSomFkoXanY29sdW1uc5KiaWShdqdjb2x1bW5z8BIqAOBgAABvdmVyc2lvbKF2"
                              "pHJvd3N3c5OSoWIBApKiYXgB")
           .value()},
  };
  const SeedTable t = table();
  qv::testing::TempDir dir("qvseed");
  auto st = storage::Storage::open(dir.file("r.db").c_str());
  ASSERT_TRUE(st);
  testing::execOk(**st, "CREATE TABLE items (id INTEGER PRIMARY KEY, v TEXT, note TEXT)");
  for (const Case& c : cases) {
    auto whole = readStepObject(c.in, t, "o");
    ASSERT_FALSE(whole) << c.what;
    EXPECT_EQ(whole.error(), Error(Code::ChainObjectMalformed)) << c.what;
    for (bool sorted : {false, true}) {
      SeedInput in{st->get(), &t, "", false, 2, std::nullopt};
      testing::BytesSource src(c.in, 3);
      Phases ph{};
      auto r = applyStepStreaming(in, StepPlan{"o", true, sorted}, src, ph);
      ASSERT_FALSE(r) << c.what;
      EXPECT_STREQ(r.error().name(), c.streamed) << c.what << " sorted " << sorted;
    }
  }
}

TEST(StepObjectTest, KeysInAnyOrderAndTheVersionColumn) {
  const SeedTable t = table();
  const msgpack::Array rows = rowsOf({{2, "b"}, {1, "a"}});
  // "version_column" first, an extra "kind" after the rows: both read.
  const std::string doc = stepDoc({"id", "v"}, rows, {{"version_column", "v"}}, {{"kind", msgpack::Map{{"x", 1}}}});
  auto obj = readStepObject(doc, t, "o");
  ASSERT_TRUE(obj) << obj.error().name();
  EXPECT_EQ(obj->nrows, 2u);
  EXPECT_EQ(obj->version_col, "v");
  EXPECT_EQ(obj->index.keys[0], "00000000000000000002");
  EXPECT_EQ(stepVersionColumn(obj->version_col, "note", obj->cols), "v");

  // An integer "version_column" is ignored: the manifest's applies, and only
  // when it is one of the object's columns.
  auto ignored = readStepObject(stepDoc({"id", "v"}, rows, {{"version_column", 5}}), t, "o");
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(ignored->version_col);
  EXPECT_EQ(stepVersionColumn(ignored->version_col, "v", ignored->cols), "v");
  EXPECT_EQ(stepVersionColumn(ignored->version_col, "note", ignored->cols), std::nullopt);
  EXPECT_EQ(stepVersionColumn(std::string("gone"), "v", ignored->cols), std::nullopt);
}

TEST(StepObjectTest, AColumnTheReplicaLacksMakesTheChainWait) {
  const SeedTable t = table();
  const std::string doc = stepDoc({"id", "extra"}, rowsOf({{1, 2}}));
  jetstream::testing::StderrCapture capture;
  auto obj = readStepObject(doc, t, "g7.full");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->missing_column, "extra");
  EXPECT_TRUE(
      capture.contains("items: chain object g7.full names column extra, which the replica lacks \xe2\x80\x94 "
                       "predates the schema, waiting for the producer's full"))
      << capture.text();
}

}  // namespace
}  // namespace qv::client::seeding

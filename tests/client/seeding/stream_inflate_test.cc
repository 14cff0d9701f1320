// The streamed reader at every refill size: plain and zstd objects parse the
// same however the bytes are cut.
#include "client/seeding/stream_inflate.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include "client/seeding/seed_fixture.h"

namespace qv::client::seeding {
namespace {

using testing::BytesSource;
using testing::stepDoc;

std::string compress(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

struct Parsed {
  std::vector<std::string> keys;
  std::vector<std::string> rows;  // raw row bytes
  bool operator==(const Parsed&) const = default;
};

// Walks a step object as the streamed path does.
Res<Parsed> parse(const std::string& object, size_t input_size) {
  BytesSource src(object, 5);
  StreamInflate inf(src, input_size);
  Parsed p;
  auto n = inf.parseMapLen();
  if (!n) return fail(n.error());
  for (uint64_t k = 0; k < *n; ++k) {
    auto key = inf.parseStr();
    if (!key) return fail(key.error());
    p.keys.push_back(*key);
    if (*key != "rows") {
      if (auto v = inf.parseValue(); !v) return fail(v.error());
      continue;
    }
    auto rows = inf.parseArrayLen();
    if (!rows) return fail(rows.error());
    for (uint64_t i = 0; i < *rows; ++i) {
      auto len = inf.parseRowLen();
      if (!len) return fail(len.error());
      p.rows.emplace_back(inf.unparsed().substr(0, *len));
      inf.consume(*len);
    }
  }
  return p;
}

TEST(StreamInflateTest, EverySplitParsesTheSame) {
  msgpack::Array rows;
  for (int i = 0; i < 40; ++i) rows.push_back(msgpack::Array{i, std::string(static_cast<size_t>(i * 7), 'x'), nullptr});
  const std::string doc =
      stepDoc({"id", "note", "gone"}, rows, {{"version_column", "v"}}, {{"trailer", msgpack::Array{1, 2, 3}}});
  auto whole = parse(doc, StreamInflate::kInputSize);
  ASSERT_TRUE(whole) << whole.error().name();
  ASSERT_EQ(whole->rows.size(), 40u);
  EXPECT_EQ(whole->rows[3], msgpack::encode(rows[3]));
  const std::string frame = compress(doc);
  for (size_t size = 1; size <= 40; ++size) {
    auto plain = parse(doc, size);
    ASSERT_TRUE(plain) << size << ": " << plain.error().name();
    EXPECT_EQ(*plain, *whole) << size;
    auto inflated = parse(frame, size);
    ASSERT_TRUE(inflated) << size << ": " << inflated.error().name();
    EXPECT_EQ(*inflated, *whole) << size;
  }
}

TEST(StreamInflateTest, OnlyTheFirstFrameIsRead) {
  const std::string doc = stepDoc({"id"}, testing::rowsOf({{1}}));
  BytesSource src(compress(doc) + compress("more") + "junk");
  StreamInflate inf(src, 4);
  while (!inf.eof()) ASSERT_TRUE(inf.fill());
  EXPECT_EQ(inf.unparsed(), doc);
}

TEST(StreamInflateTest, EndsOfInput) {
  // Fewer than four bytes are plain; a header cut off at the end is
  // malformed, a value cut off is the decoder's error.
  BytesSource tiny(testing::bytes({0x81, 0xa1}));
  StreamInflate a(tiny);
  ASSERT_TRUE(a.parseMapLen());
  EXPECT_EQ(a.parseStr().error(), Error(Code::ChainObjectMalformed));

  const std::string doc = stepDoc({"id"}, testing::rowsOf({{1, "long enough to cut"}}));
  BytesSource cut(doc.substr(0, doc.size() - 3));
  StreamInflate b(cut, 2);
  ASSERT_TRUE(b.parseMapLen());
  ASSERT_TRUE(b.parseStr());
  ASSERT_TRUE(b.parseValue());
  ASSERT_TRUE(b.parseStr());
  ASSERT_TRUE(b.parseArrayLen());
  EXPECT_STREQ(b.parseRowLen().error().name(), "Truncated");

  // A frame cut short ends the input; the parse fails there.
  const std::string frame = compress(doc);
  BytesSource cut_frame(frame.substr(0, frame.size() / 2));
  StreamInflate c(cut_frame, 3);
  ASSERT_TRUE(c.parseMapLen());
  Res<msgpack::Value> last = fail(Code::Unknown);
  while (c.parseStr() && (last = c.parseValue())) {
  }
  EXPECT_TRUE(c.eof());

  // A map marker that is wrong fails at once, without reading on.
  BytesSource wrong(testing::bytes({0x93, 1, 2, 3}) + std::string(100000, 'x'), 1);
  StreamInflate d(wrong, 16);
  EXPECT_EQ(d.parseMapLen().error(), Error(Code::ChainObjectMalformed));
  EXPECT_FALSE(d.eof());
}

}  // namespace
}  // namespace qv::client::seeding

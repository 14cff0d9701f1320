// The answer transport's pure parts: which answers are references, the
// statistics splice, the compression rule, object names, and the cap on
// inflating an answer.
#include "client/requests/answers.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include "client/requests/answer_texts.h"
#include "client/seeding/step_object.h"

namespace qv::client::requests {
namespace {

using client::testing::noisyBytes;
using client::testing::runObject;

// Calls the helpers directly on literal strings and generated bytes, with no server or database.
// The first two tests are tables of an input and its exact expected text. The compression and
// inflation tests use zstd itself for the opposite direction, so compressAnswer and maybeZstd are
// each checked against the library and not against each other. The tests share no state and can
// run in any order.
TEST(Answers, OnlyAWellFormedReferenceIsOne) {
  const struct {
    const char* answer;
    const char* found;  // "bucket/name", or nullptr for an inline answer
  } cases[] = {
      {R"({"qv_object":{"bucket":"res-t","name":"ans-1-0-2","bytes":9}})", "res-t/ans-1-0-2"},
      {R"({"x":1,"qv_object":{"name":"n","bucket":"b"}})", "b/n"},
      {R"({"s":"\"qv_object\""})", nullptr},
      {R"({"qv_object":{"bucket":"b"}})", nullptr},
      {R"({"qv_object":{"bucket":"b","name":2}})", nullptr},
      {R"({"qv_object":"b/n"})", nullptr},
      {R"({"qv_object":{"bucket":"b","name":"n"})", nullptr},  // cut short
      {R"( {"qv_object":{"bucket":"b","name":"n"}})", nullptr},
      {R"([{"qv_object":{"bucket":"b","name":"n"}}])", nullptr},
      {"", nullptr},
  };
  for (const auto& k : cases) {
    auto ref = objectReference(k.answer);
    // Two layers: the outer result holds even for empty or cut-short text, and only the inner
    // optional tells a reference from an inline answer.
    ASSERT_TRUE(ref) << k.answer;
    if (k.found == nullptr) {
      EXPECT_FALSE(ref->has_value()) << k.answer;
    } else {
      ASSERT_TRUE(ref->has_value()) << k.answer;
      EXPECT_EQ((*ref)->bucket + "/" + (*ref)->name, k.found);
    }
  }
  EXPECT_EQ(*referenceText("res-t", "ans-1-0-2", 262145),
            R"({"qv_object":{"bucket":"res-t","name":"ans-1-0-2","bytes":262145}})");
  EXPECT_EQ(*answerObjectName(4242, 0, 17), "ans-4242-0-17");
  // The extremes: -1 keeps its sign after the separator, hence the double hyphen, and the largest
  // 32-bit and 64-bit unsigned values must not wrap or turn negative.
  EXPECT_EQ(*answerObjectName(-1, 4294967295u, 18446744073709551615ull), "ans--1-4294967295-18446744073709551615");
}

TEST(Answers, SpliceLeadsTheObjectWithTheStatistics) {
  // Left without its closing brace, because each spliced result goes on with what followed the
  // answer's own "{": for {"a":1} that is a comma and then "a":1}, for {} just the brace.
  const char* head = R"({"qv_transport":{"via":"object","bytes":12,"wire_ms":-3,"fetch_ms":40})";
  const struct {
    const char* answer;
    std::string expected;
  } cases[] = {
      {"{}", std::string(head) + "}"},
      {"{ \n}", std::string(head) + " \n}"},
      {R"({"a":1})", std::string(head) + R"(,"a":1})"},
      {"{\t\"a\" : 1 }", std::string(head) + ",\t\"a\" : 1 }"},
      {"{", std::string(head)},  // not validated
      {"[1]", "[1]"},
      {" {}", " {}"},
      {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(*spliceTransport(k.answer, "object", 12, -3, 40), k.expected) << k.answer;
}

// The content of a frame, inflated by zstd itself.
std::string inflate(const std::string& frame) {
  // Needs a frame that declares its content size; otherwise zstd returns a huge sentinel value
  // here and the allocation fails.
  std::string out(ZSTD_getFrameContentSize(frame.data(), frame.size()), '\0');
  EXPECT_EQ(ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size()), out.size());
  return out;
}

TEST(Answers, CompressionOnlyWhenItIsAllowedAndSaves) {
  const std::string at511 = runObject(511);
  const std::string at512 = runObject(512);
  const std::string noise = noisyBytes(1000, 9);
  EXPECT_EQ(*compressAnswer(at511), at511);
  const std::string frame = *compressAnswer(at512);
  EXPECT_LT(frame.size(), at512.size());
  EXPECT_EQ(inflate(frame), at512);
  // Larger than the 512 case yet returned as it came, since compressing noise saves nothing.
  EXPECT_EQ(*compressAnswer(noise), noise);
}

// A frame of `n` zero bytes, with or without its size in the header.
std::string zeroFrame(size_t n, bool declared) {
  const std::string zeros(n, '\0');
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // Clearing the flag is what keeps the size out: given all input with ZSTD_e_end in the first
  // call, zstd knows the size even without a pledge.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, declared ? 1 : 0);
  std::string out(ZSTD_compressBound(n), '\0');
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer in{zeros.data(), zeros.size(), 0};
  if (declared) ZSTD_CCtx_setPledgedSrcSize(cctx, n);
  // Zero means the frame is complete and flushed; one call is enough because the output has
  // ZSTD_compressBound(n) bytes.
  EXPECT_EQ(ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  out.resize(o.pos);
  return out;
}

TEST(Answers, InflatingStopsAtTheCap) {
  // An undeclared size shows only while inflating, so both forms must accept exactly 300000 bytes
  // and refuse a cap one byte lower.
  for (bool declared : {true, false}) {
    const std::string frame = zeroFrame(300000, declared);
    auto whole = seeding::maybeZstd(frame, 300000);
    ASSERT_TRUE(whole) << declared;
    EXPECT_EQ(*whole, std::string(300000, '\0'));
    auto over = seeding::maybeZstd(frame, 299999);
    ASSERT_FALSE(over) << declared;
    EXPECT_EQ(over.error(), Error(Code::AnswerTooLarge)) << declared;
  }
  // A frame that declares more than the cap is refused before the
  // plausibility check could call it broken.
  std::string liar = zeroFrame(1000, true);
  EXPECT_EQ(seeding::maybeZstd(liar, 999).error(), Error(Code::AnswerTooLarge));
}

}  // namespace
}  // namespace qv::client::requests

/*
 * Checks the two ways text leaves the C interface. Reply strings from errJson, errJsonDetail,
 * dupeZ and the grammar calls belong to the caller, who gives them back through qv_free. The last
 * error is state kept for each thread, read through a pointer that is not freed. Tests that set it
 * clear it before they end, so no text is left for a later test on the same thread.
 */
#include "capi/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/json.h"
#include "platform/sha256.h"
#include "qvcore.h"

namespace qv::capi {
namespace {

// Takes a result string, frees it, returns its text.
std::string take(char* p) {
  EXPECT_NE(p, nullptr);
  // EXPECT_NE records the failure but carries on, and building a std::string from null is
  // undefined.
  if (p == nullptr) return {};
  std::string s(p);
  qv_free(p);
  return s;
}

TEST(Frame, Constants) {
  EXPECT_EQ(qv_abi_version(), 6);
  // Freeing null must do nothing; the test passes this line by not crashing.
  qv_free(nullptr);
  std::string grammar = take(qv_grammar_json());
  EXPECT_EQ(grammar.size(), 937u);
  EXPECT_EQ(grammar.back(), '\n');
  std::string hash = take(qv_grammar_hash());
  EXPECT_EQ(hash, "848d9fc837290875e2a9065e6b624e4faf9602563575e984b76c76d53ba54fe1");
  // The hash covers the whole text, its closing newline included.
  EXPECT_EQ(hash, platform::sha256Hex(grammar));
}

TEST(Frame, ErrJson) {
  EXPECT_EQ(take(errJson("UnknownHandle")), R"({"error":"UnknownHandle"})");
  EXPECT_EQ(take(errJson("")), R"({"error":""})");
  // The frame {"error":""} takes 12 bytes, so 148 more fill the 160 exactly. One byte more and the
  // name is replaced, not cut, which keeps the reply valid JSON.
  std::string fits(148, 'a');
  std::string reply = take(errJson(fits));
  EXPECT_EQ(reply.size(), 160u);
  EXPECT_EQ(reply, "{\"error\":\"" + fits + "\"}");
  EXPECT_EQ(take(errJson(std::string(149, 'a'))), R"({"error":"error"})");
  EXPECT_EQ(take(errJson(std::string(5000, 'a'))), R"({"error":"error"})");
}

TEST(Frame, ErrJsonDetailEscapes) {
  std::string reply = take(errJsonDetail("StepFailed", "near \"x\": syntax\\error\nline 2\x01"));
  EXPECT_EQ(reply, R"({"error":"StepFailed","detail":"near \"x\": syntax\\error\nline 2\u0001"})");
  auto parsed = json::parse(reply);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->find("detail")->asString(), "near \"x\": syntax\\error\nline 2\x01");
  // A long detail is not cut: only errJson has the fixed buffer.
  std::string long_detail(1000, 'd');
  EXPECT_EQ(take(errJsonDetail("E", long_detail)), "{\"error\":\"E\",\"detail\":\"" + long_detail + "\"}");
}

TEST(Frame, LastErrorIsCutAt511Bytes) {
  std::string text(600, 'x');
  // A repeating alphabet shows a shifted copy, which a run of one letter would hide. The prefix
  // takes 26 bytes, so 485 of the text fit: 26 + 485 = 511.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  setLastError("qv_client_connect failed: {s}", {text});
  const char* got = qv_last_error();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::strlen(got), 511u);
  EXPECT_EQ(std::string(got), "qv_client_connect failed: " + text.substr(0, 485));

  // A shorter text after a long one must leave no tail of the old one.
  setLastError("qv_client_connect failed: {s}", {"NoOptions"});
  EXPECT_STREQ(qv_last_error(), "qv_client_connect failed: NoOptions");
  clearLastError();
  EXPECT_EQ(qv_last_error(), nullptr);
}

TEST(Frame, LastErrorIsPerThread) {
  // A thread that never failed sees none, whatever other threads did.
  std::thread([] { EXPECT_EQ(qv_last_error(), nullptr); }).join();
  setLastError("main {d}", {1});
  std::string seen_elsewhere = "unset";
  std::thread other([&] {
    // The text is copied into a string here because it belongs to this thread, which ends before
    // the main thread looks.
    seen_elsewhere = qv_last_error() == nullptr ? "none" : qv_last_error();
    setLastError("other {d}", {2});
    seen_elsewhere += std::string("/") + qv_last_error();
  });
  other.join();
  EXPECT_EQ(seen_elsewhere, "none/other 2");
  EXPECT_STREQ(qv_last_error(), "main 1");
  // Clearing on another thread leaves this one alone.
  std::thread([] { clearLastError(); }).join();
  EXPECT_STREQ(qv_last_error(), "main 1");
  clearLastError();
}

TEST(Frame, DupeZ) {
  EXPECT_EQ(take(dupeZ("")), "");
  // The explicit length carries the NUL inside the view; the literal alone would end at it.
  // Comparing four bytes covers both the inner NUL and the terminator, which take() could not
  // show.
  char* p = dupeZ(std::string_view("a\0b", 3));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, "a\0b\0", 4), 0);
  qv_free(p);
}

}  // namespace
}  // namespace qv::capi

// qv_creds_file_text's error table and text, and qv_create_user's shape.
#include <gtest/gtest.h>

#include <string>

#include "enroll/creds.h"
#include "qvcore.h"

namespace qv::enroll {
namespace {

// Checks the exported calls by the text they return. Each result is copied and handed to qv_free
// at once, so the assertions compare owned strings, and a null result turns into "<NULL>" and
// fails a comparison instead of crashing.
std::string take(char* text) {
  std::string out = text ? text : "<NULL>";
  qv_free(text);
  return out;
}

TEST(CredsFileText, ErrorTable) {
  const struct {
    const char* jwt;
    const char* seed;
    const char* answer;
  } cases[] = {
      {nullptr, nullptr, R"({"error":"NoJwt"})"}, {"", nullptr, R"({"error":"NoSeed"})"},
      {"", "S", R"({"error":"NoJwt"})"},          {"x", "", R"({"error":"NotASeed"})"},
      {"x", "UABC", R"({"error":"NotASeed"})"},   {nullptr, "S", R"({"error":"NoJwt"})"},
      {"x", "sU", R"({"error":"NotASeed"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(take(qv_creds_file_text(c.jwt, c.seed)), c.answer)
        << (c.jwt ? c.jwt : "NULL") << " / " << (c.seed ? c.seed : "NULL");
  }
}

TEST(CredsFileText, MinimalTextRoundTrips) {
  std::string text = take(qv_creds_file_text("x", "S"));
  EXPECT_EQ(text.size(), 371u);
  EXPECT_EQ(section(text, kJwtBegin, kJwtEnd), "x");
  EXPECT_EQ(section(text, kSeedBegin, kSeedEnd), "S");
  EXPECT_EQ(text, *credsText("x", "S"));
}

TEST(CreateUser, Shape) {
  std::string text = take(qv_create_user());
  ASSERT_EQ(text.size(), 140u) << text;
  // The offsets add up: 14 + 56 (key) + 10 + 58 (seed) + 2 = 140.
  EXPECT_EQ(text.substr(0, 14), "{\"publicKey\":\"");
  EXPECT_EQ(text.substr(14, 1), "U");
  EXPECT_EQ(text.substr(70, 10), "\",\"seed\":\"");
  EXPECT_EQ(text.substr(80, 2), "SU");
  EXPECT_EQ(text.substr(138), "\"}");
}

}  // namespace
}  // namespace qv::enroll

// Credentials text, its sections, the JWT claims and the renewal rule.
#include "enroll/creds.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "enroll/failure.h"
#include "platform/base64.h"
#include "support/temp_dir.h"

namespace qv::enroll {
namespace {

// Checks credentials text from literal inputs: its layout and sections, the times, name and clock
// offset read from the JWT inside it, the moment a renewal falls due, and the failure text and
// purge flag kept per thread. jwtWithClaims encodes claims for jwtWithPayload, and credsWith wraps
// the JWT with a fixed seed; payloads that must be malformed go straight to jwtWithPayload, past
// the encoder. The signature part is the same for different claims, so these readers work without
// verifying it.
std::string jwtWithPayload(std::string_view payload) {
  return "eyJ0eXAiOiJKV1QiLCJhbGciOiJlZDI1NTE5LW5rZXkifQ." + std::string(payload) + ".c2ln";
}
std::string jwtWithClaims(std::string_view claims_json) {
  return jwtWithPayload(platform::base64UrlEncode(claims_json));
}
std::string credsWith(std::string_view jwt) {
  return *credsText(jwt, "SUAAVGKFUNV2IVBWZRYRDMNSBKNFAAH4OUGLB3BYSJ5ZMOU6BMEHHKCZKA");
}

TEST(CredsText, LayoutAndSections) {
  std::string jwt(100, 'j');
  std::string seed = "SU" + std::string(56, 'A');
  std::string text = *credsText(jwt, seed);
  // 100 bytes of JWT and 58 of seed leave 369 for the markers, the notice and the line breaks.
  EXPECT_EQ(text.size(), 527u);
  EXPECT_EQ(text, "-----BEGIN NATS USER JWT-----\n" + jwt +
                      "\n------END NATS USER JWT------\n\n"
                      "************************* IMPORTANT *************************\n"
                      "NKEY Seed printed below can be used to sign and prove identity.\n"
                      "NKEYs are sensitive and should be treated as secrets.\n\n"
                      "-----BEGIN USER NKEY SEED-----\n" +
                      seed +
                      "\n------END USER NKEY SEED------\n\n"
                      "*************************************************************\n");
  EXPECT_EQ(section(text, kJwtBegin, kJwtEnd), jwt);
  EXPECT_EQ(section(text, kSeedBegin, kSeedEnd), seed);

  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // Each line break is now CR LF, so equality with the bare JWT holds only if section drops the CR
  // beside both markers.
  EXPECT_EQ(section(crlf, kJwtBegin, kJwtEnd), jwt);
  EXPECT_EQ(section(crlf, kSeedBegin, kSeedEnd), seed);
}

TEST(CredsText, SectionEdges) {
  EXPECT_FALSE(section("no markers", kJwtBegin, kJwtEnd));
  EXPECT_FALSE(section(std::string(kJwtBegin) + "\nabc\n", kJwtBegin, kJwtEnd));
  // The end marker is searched after the begin marker only.
  EXPECT_FALSE(section(std::string(kJwtEnd) + std::string(kJwtBegin), kJwtBegin, kJwtEnd));
  auto empty = section(std::string(kJwtBegin) + " \t\r\n" + std::string(kJwtEnd), kJwtBegin, kJwtEnd);
  ASSERT_TRUE(empty);
  // A block holding only white space is found but empty, which a caller can tell from a missing
  // block.
  EXPECT_EQ(*empty, "");
}

TEST(JwtClaims, Times) {
  auto t = jwtTimes(credsWith(jwtWithClaims(R"({"iat":1000,"exp":2000,"name":"ann"})")));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->iat, 1000);
  EXPECT_EQ(t->exp, 2000);

  std::string padded = platform::base64UrlEncode(R"({"iat":1,"exp":2})", true);
  ASSERT_NE(padded.find('='), std::string::npos);
  // The 18 bytes of JSON encode to 24 characters and the extra one makes 25, a length of 4k+1 that
  // no base64 text can have.
  std::string four_k_plus_one = platform::base64UrlEncode(R"({"iat":1,"exp":2} )") + "A";
  ASSERT_EQ(four_k_plus_one.size() % 4, 1u);
  // The oversized case has valid claims around its 4100 bytes of filler, so its size is the sole
  // reason it gives no times.
  const struct {
    const char* what;
    std::string creds;
  } none[] = {
      {"no exp", credsWith(jwtWithClaims(R"({"iat":1000})"))},
      {"float exp", credsWith(jwtWithClaims(R"({"iat":1000,"exp":2000.0})"))},
      {"string iat", credsWith(jwtWithClaims(R"({"iat":"1000","exp":2000})"))},
      {"not an object", credsWith(jwtWithClaims(R"([1000,2000])"))},
      {"not JSON", credsWith(jwtWithClaims("iat=1000"))},
      {"padded payload", credsWith(jwtWithPayload(padded))},
      {"length 4k+1", credsWith(jwtWithPayload(four_k_plus_one))},
      {"no dot", credsWith("abcdef")},
      {"over 4 KiB", credsWith(jwtWithClaims(R"({"iat":1,"exp":2,"x":")" + std::string(4100, 'x') + "\"}"))},
      {"no JWT block", "just text"},
  };
  for (const auto& c : none) EXPECT_FALSE(jwtTimes(c.creds)) << c.what;

  // No second dot: the payload runs to the end.
  EXPECT_TRUE(jwtTimes(credsWith("h." + platform::base64UrlEncode(R"({"iat":5,"exp":6})"))));
}

TEST(JwtClaims, RenewDueBoundary) {
  std::string creds = credsWith(jwtWithClaims(R"({"iat":1000,"exp":2000})"));
  // A life of 1000 s is three quarters over at 1750; renewal falls due just after that point, so
  // 1751 is the first due time.
  EXPECT_FALSE(renewDue(creds, 1750));
  EXPECT_TRUE(renewDue(creds, 1751));
  EXPECT_TRUE(renewDue(creds, 5000));  // expired
  EXPECT_FALSE(renewDue(creds, 0));
  // A life of zero or less, or a missing exp, leaves no point to measure from: even 9999 is not
  // due.
  EXPECT_FALSE(renewDue(credsWith(jwtWithClaims(R"({"iat":2000,"exp":2000})")), 9999));
  EXPECT_FALSE(renewDue(credsWith(jwtWithClaims(R"({"iat":2000,"exp":1000})")), 9999));
  EXPECT_FALSE(renewDue(credsWith(jwtWithClaims(R"({"iat":1000})")), 9999));
  // Extreme claims neither overflow nor come out due by wrap-around.
  std::string wide = credsWith(jwtWithClaims(R"({"iat":-9223372036854775808,"exp":9223372036854775807})"));
  // This life is 2^64 - 1, more than int64_t can hold. Time 0 is about halfway through it, and the
  // largest time is its end.
  EXPECT_FALSE(renewDue(wide, 0));
  EXPECT_TRUE(renewDue(wide, 9223372036854775807));
}

TEST(JwtClaims, OffsetAndPrincipal) {
  std::string creds = credsWith(jwtWithClaims(R"({"iat":1100,"exp":2000,"name":"ann"})"));
  // The offset is issue time minus local time, 1100 - 1000 here; without iat it is 0 and not a
  // failure.
  EXPECT_EQ(offsetFrom(creds, 1000), 100);
  EXPECT_EQ(offsetFrom(credsWith(jwtWithClaims(R"({"exp":2000})")), 1000), 0);
  EXPECT_EQ(principalFromCreds(creds), "ann");
  EXPECT_FALSE(principalFromCreds(credsWith(jwtWithClaims(R"({"name":""})"))));
  EXPECT_FALSE(principalFromCreds(credsWith(jwtWithClaims(R"({"name":7})"))));

  testing::TempDir dir;
  testing::writeFile(dir.file("user.creds"), creds);
  EXPECT_EQ(principalFromCredsFile(dir.file("user.creds")), "ann");
  EXPECT_FALSE(principalFromCredsFile(dir.file("missing.creds")));
  EXPECT_FALSE(principalFromCredsFile(dir.path()));
  // Only the first 16 KiB are read.
  testing::writeFile(dir.file("late.creds"), std::string(16384, ' ') + creds);
  // The spaces fill exactly 16384 bytes, so the credentials start at the first byte that is not
  // read.
  EXPECT_FALSE(principalFromCredsFile(dir.file("late.creds")));
}

TEST(FailureText, CutAt512AndPerThread) {
  clearLastFailure();
  std::string long_text(600, 'x');
  fail("%s", long_text.c_str());
  ASSERT_TRUE(lastFailure());
  EXPECT_EQ(*lastFailure(), long_text.substr(0, 512));
  setLastPurge(true);
  std::thread([] {
    // A new thread sees neither the text nor the flag set above, and its own fail call must leave
    // this thread's 512 characters in place.
    EXPECT_FALSE(lastFailure());
    EXPECT_FALSE(lastPurge());
    fail("other %d", 1);
  }).join();
  EXPECT_EQ(lastFailure()->size(), 512u);
  EXPECT_TRUE(lastPurge());
  setLastPurge(false);
  clearLastFailure();
  EXPECT_FALSE(lastFailure());
}

}  // namespace
}  // namespace qv::enroll

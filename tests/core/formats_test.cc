/*
 * Pins down small text builders by exact output: decimal numbers, subjects, SQL fragments and
 * names. Separate tests check that a failed allocation comes back as an Error value, and that the
 * embedded grammar text keeps its exact bytes and its published hash. The tests share no state, so
 * they can run in any order.
 */
#include "core/formats.h"

#include <gtest/gtest.h>

#include "core/grammar.h"
#include "platform/sha256.h"

namespace qv::core {
namespace {

TEST(Formats, Numbers) {
  // The lowest value has no positive counterpart in 64 bits, so a formatter that negates first and
  // prints the digits afterwards would overflow here.
  EXPECT_EQ(formatSigned(INT64_MIN).value(), "-9223372036854775808");
  EXPECT_EQ(formatSigned(0).value(), "0");
  EXPECT_EQ(formatSigned(-1).value(), "-1");
  EXPECT_EQ(formatSigned(INT64_MAX).value(), "9223372036854775807");
  EXPECT_EQ(formatUnsigned(UINT64_MAX).value(), "18446744073709551615");
  EXPECT_EQ(formatUnsigned(0).value(), "0");
}

TEST(Formats, Texts) {
  struct Case {
    Result<std::string, Error> got;
    const char* want;
  } cases[] = {
      {subjectWithNumber("abc.", 17), "abc.17"},
      {subjectWithNumber("", 0), "0"},
      {wildcardSubject("_INBOX.p."), "_INBOX.p.*"},
      {copyTableSql("\"a\", \"b\"", "t"), "CREATE OR REPLACE TEMP TABLE _qvx_copy AS SELECT \"a\", \"b\" FROM t LIMIT 0"},
      {deleteByColumnSql("t", "id"), "DELETE FROM t WHERE \"id\" = ?"},
      {deleteByColumnSql("t", "i\"d"), "DELETE FROM t WHERE \"i\"\"d\" = ?"},
      {defaultClause("CURRENT_TIMESTAMP"), " DEFAULT CURRENT_TIMESTAMP"},
      {migratingName("orders"), "orders__migrating"},
      {dropViewSql("orders"), "DROP VIEW IF EXISTS orders_view;"},
      {inboxPrefix("alice"), "_INBOX.alice"},
      {inboxPrefix(""), "_INBOX"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.value(), c.want);
}

TEST(CoreError, BadAllocBecomesOutOfMemory) {
  // The return type is spelled out because a lambda that only throws would otherwise be deduced as
  // returning void.
  Result<std::string, Error> failed = guardAlloc([]() -> std::string { throw std::bad_alloc(); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_STREQ(errorName(failed.error()), "OutOfMemory");
  Result<void, Error> ok = guardAlloc([] {});
  EXPECT_TRUE(ok.has_value());
}

TEST(Grammar, BytesAndHash) {
  EXPECT_EQ(kGrammarJson.size(), 937u);
  EXPECT_EQ(kGrammarJson.back(), '\n');
  EXPECT_EQ(std::count(kGrammarJson.begin(), kGrammarJson.end(), '\n'), 37);
  // The explicit length of 3 puts the NUL byte into the searched set; built from the bare literal,
  // the view would end before it.
  EXPECT_EQ(kGrammarJson.find_first_of(std::string_view("\r\t\0", 3)), std::string_view::npos);
  // A SHA-256 digest is 32 bytes, so its hex form fills these 64 characters exactly and leaves no
  // room for a terminator. The result is therefore handled as a sized view.
  char buf[64];
  std::string_view hash = grammarHashHex(buf);
  EXPECT_EQ(hash, "848d9fc837290875e2a9065e6b624e4faf9602563575e984b76c76d53ba54fe1");
  EXPECT_EQ(hash, platform::sha256Hex(kGrammarJson));
}

}  // namespace
}  // namespace qv::core

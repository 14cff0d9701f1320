// Statement texts the external engines rewrite or skip.
#include "storage/sql_text.h"

#include <gtest/gtest.h>

namespace qv::storage {
namespace {

// Checks the text helpers on small inputs: pgSql numbers the placeholders outside quotes and
// shortens BEGIN IMMEDIATE to BEGIN, while trimSql strips the blanks and semicolons around a text
// before isPragma and isBeginImmediate look at it.
TEST(PgSql, NumbersPlaceholdersOutsideQuotesOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"SELECT ?, '?', \"?\"", "SELECT $1, '?', \"?\""},
      {"INSERT INTO t VALUES (?, ?, ?)", "INSERT INTO t VALUES ($1, $2, $3)"},
      {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1"},
      {"SELECT \"a'b\", ?", "SELECT \"a'b\", $1"},
      {"SELECT '\"', ?, '\"?'", "SELECT '\"', $1, '\"?'"},
      {"  begin IMMEDIATE ;\n", "BEGIN"},
      {"BEGIN IMMEDIATE;", "BEGIN"},
      {"COMMIT;", "COMMIT;"},
  };
  for (const Case& c : cases) EXPECT_EQ(pgSql(c.in), c.out) << c.in;
  // Twelve placeholders reach $10 to $12, where a number takes two digits and one mark grows into
  // three characters.
  std::string many = "SELECT ";
  std::string expected = "SELECT ";
  for (int i = 1; i <= 12; ++i) {
    many += i > 1 ? ", ?" : "?";
    expected += (i > 1 ? ", $" : "$") + std::to_string(i);
  }
  EXPECT_EQ(pgSql(many), expected);
}

TEST(SqlText, TrimsAndRecognisesPragmaAndBegin) {
  EXPECT_EQ(trimSql(" \t;SELECT 1;;\r\n"), "SELECT 1");
  EXPECT_EQ(trimSql(";; \n"), "");
  EXPECT_TRUE(isPragma(trimSql("  PRAGMA foreign_keys = ON;")));
  EXPECT_TRUE(isPragma("pRaGmA x"));
  EXPECT_FALSE(isPragma("SELECT 'pragma'"));
  EXPECT_TRUE(isBeginImmediate(trimSql("\tBegin Immediate;;")));
  // Only a single space between the two words is recognised.
  EXPECT_FALSE(isBeginImmediate("begin  immediate"));
  EXPECT_FALSE(isBeginImmediate("begin"));
  // 2147483647 is the largest signed 32-bit length; one more no longer fits.
  EXPECT_TRUE(fitsBindLength(2147483647u));
  EXPECT_FALSE(fitsBindLength(2147483648u));
}

}  // namespace
}  // namespace qv::storage

/*
 * Checks both Base64 alphabets in each direction, with padding required in the standard one and
 * optional when reading the URL one.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\1\2", 3), "AAEC"},
               {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
  }
  // Refusals include unused bits that are not zero: "Zg==" is "f", while "Zh==" sets a bit below
  // the first byte and is refused.
  for (const char* bad : {"AAE", "A===", "AA=A", "Zg=", "-_8=", "Zh==", "AAEC===="}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

TEST(Base64, UrlAlphabetPaddedOrNot) {
  EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64UrlEncode("\xfb\xff", true), "-_8=");
  EXPECT_EQ(base64UrlDecode("-_8"), "\xfb\xff");
  EXPECT_EQ(base64UrlDecode("-_8="), "\xfb\xff");
  EXPECT_FALSE(base64UrlDecode("+/8="));
  EXPECT_FALSE(base64UrlDecode("A"));
}

}  // namespace
}  // namespace qv::platform

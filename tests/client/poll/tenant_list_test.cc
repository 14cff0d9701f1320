// The tenants bucket entry read as a list of tenant names, in every form the
// value takes: a JSON array, a single name, blank text, each as plain text or
// inside a MessagePack string.
#include "client/poll/tenant_list.h"

#include <gtest/gtest.h>

#include "platform/msgpack.h"

namespace qv::client {
namespace {

std::string mpString(std::string_view text) { return msgpack::encode(msgpack::Value(std::string(text))); }

TEST(TenantList, EveryValueForm) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> tenants;
  };
  const std::vector<Case> cases = {
      {"one name with blanks around", " \t acme\r\n", {"acme"}},
      {"a name keeps inner blanks", "  big co ", {"big co"}},
      {"array: sorted, each once, no empty or non-string",
       R"(["zeta","alpha","",  "zeta", 7, null, ["x"]])",
       {"alpha", "zeta"}},
      {"array around blanks", "\n [\"b\",\"a\"] \n", {"a", "b"}},
      {"a prefix sorts first", R"(["ab","a","b"])", {"a", "ab", "b"}},
      {"elements are not trimmed", R"([" a"])", {" a"}},
      {"empty array", "[]", {}},
      {"blank text", " \t\r\n", {}},
      {"empty text", "", {}},
      {"bytes compare unsigned", "[\"\xc3\xa9\",\"z\"]", {"z", "\xc3\xa9"}},
      {"not an array: the whole text", R"({"a":1})", {R"({"a":1})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& value : {c.text, mpString(c.text)}) {
      auto got = parseTenantList(tenantEntryText(value));
      ASSERT_TRUE(got) << got.error().name();
      EXPECT_EQ(*got, c.tenants);
    }
  }
}

TEST(TenantList, AnOpeningBracketThatIsNoArrayIsMalformed) {
  for (const char* text : {"[", "[\"a\",", " [1,2", "[\"a\"] x"}) {
    for (const std::string& value : {std::string(text), mpString(text)}) {
      auto got = parseTenantList(tenantEntryText(value));
      ASSERT_FALSE(got) << text;
      EXPECT_EQ(got.error(), Error(Code::TenantListMalformed));
    }
  }
}

TEST(TenantList, OnlyAMessagePackStringIsUnwrapped) {
  // A MessagePack integer or array is not text: its bytes are the text.
  const std::string five = msgpack::encode(msgpack::Value(5));
  EXPECT_EQ(tenantEntryText(five), five);
  EXPECT_EQ(tenantEntryText(mpString("acme")), "acme");
  EXPECT_EQ(tenantEntryText("acme"), "acme");
}

}  // namespace
}  // namespace qv::client

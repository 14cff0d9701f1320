/*
 * Checks how a JSON mutation request becomes a message envelope, or an error when it can't. Both
 * tables send their requests through build, which turns either outcome into one string to compare
 * with the expected text. The envelope table then repeats each request through the overload that
 * takes the values apart and writes the payload to a string, and demands that both routes agree.
 * The last test covers the two text helpers alone. The tests share no state, so they can run in
 * any order.
 */
#include "core/mutation.h"

#include <gtest/gtest.h>

namespace qv::core {
namespace {

// Text that doesn't parse is a non-fatal failure: the text is logged and the test goes on with a
// default value instead of reading an empty result.
json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// An error comes back as "error:" plus its name, for example "error:KeyChange", so a refusal and
// an envelope can be compared the same way.
std::string build(std::string_view argument) {
  auto r = buildMutation(J(argument));
  if (!r) return std::string("error:") + errorName(r.error());
  return json::toString(*r);
}

TEST(Mutation, Envelopes) {
  struct Case {
    const char* argument;
    const char* envelope;
  };
  // The message id joins client id, table, row id and version with "-", after making the parts
  // subject-safe. With no client id or version, the row id "2.5|x.y|null" gives
  // "-t-2-5|x-y|null-": dots are replaced, "|" stays. The plain id keeps its dots. In the
  // optimistic row the key sets the member order and a value replaces the key's own, so key 7 with
  // values n:1, id:"7" gives id:"7" first, then n:1.
  const Case cases[] = {
      // Update: subject, message id, id, payload with data, optimistic row = key then values.
      {R"({"principal":"alice","clientId":"c1","table":"items","op":"update","version":"2024-01-01T00:00:00.000000Z",
           "key":{"id":7},"values":{"id":7,"name":"x"},"pkCols":["id"],"mutationsPrefix":"mut"})",
       R"({"subject":"mut.alice.items.update","msgId":"c1-items-7-2024-01-01T00:00:00-000000Z","id":"7",)"
       R"("payload":{"key":{"id":7},"version":"2024-01-01T00:00:00.000000Z","client_id":"c1","data":{"id":7,"name":"x"}},)"
       R"("optimistic":{"table":"items","operation":"UPDATE","data":{"id":7,"name":"x"},"lsn":9007199254740991,"optimistic":true}})"},
      // Delete in mixed case: no data in the payload, the key as optimistic data; default prefix.
      {R"({"principal":"p","clientId":"c","table":"t","op":"Delete","version":"v","key":{"id":1},"pkCols":["id"]})",
       R"({"subject":"mutation.p.t.delete","msgId":"c-t-1-v","id":"1",)"
       R"("payload":{"key":{"id":1},"version":"v","client_id":"c"},)"
       R"("optimistic":{"table":"t","operation":"DELETE","data":{"id":1},"lsn":9007199254740991,"optimistic":true}})"},
      // Insert without values: empty data; missing clientId and version are empty.
      {R"({"principal":"p","table":"t","op":"INSERT","key":{"id":1},"pkCols":["id"]})",
       R"({"subject":"mutation.p.t.insert","msgId":"-t-1-","id":"1",)"
       R"("payload":{"key":{"id":1},"version":"","client_id":"","data":{}},)"
       R"("optimistic":{"table":"t","operation":"INSERT","data":{"id":1},"lsn":9007199254740991,"optimistic":true}})"},
      // Id in pkCols order; a missing key member renders null; no key at all is null.
      {R"({"principal":"p","table":"t","op":"delete","key":{"b":"x.y","a":2.5},"pkCols":["a","b","c"]})",
       R"({"subject":"mutation.p.t.delete","msgId":"-t-2-5|x-y|null-","id":"2.5|x.y|null",)"
       R"("payload":{"key":{"b":"x.y","a":2.5},"version":"","client_id":""},)"
       R"("optimistic":{"table":"t","operation":"DELETE","data":{"b":"x.y","a":2.5},"lsn":9007199254740991,"optimistic":true}})"},
      {R"({"principal":"p","table":"t","op":"delete","pkCols":["id"]})",
       R"({"subject":"mutation.p.t.delete","msgId":"-t-null-","id":"null",)"
       R"("payload":{"key":null,"version":"","client_id":""},)"
       R"("optimistic":{"table":"t","operation":"DELETE","data":null,"lsn":9007199254740991,"optimistic":true}})"},
      // Id parts: strings bare, others as JSON text; "*" becomes "-" only in the message id.
      {R"({"principal":"p","table":"t","op":"insert","key":{"a":"*","b":[1],"c":true},"values":null,"pkCols":["a","b","c"]})",
       R"({"subject":"mutation.p.t.insert","msgId":"-t--|[1]|true-","id":"*|[1]|true",)"
       R"("payload":{"key":{"a":"*","b":[1],"c":true},"version":"","client_id":"","data":{}},)"
       R"("optimistic":{"table":"t","operation":"INSERT","data":{"a":"*","b":[1],"c":true},"lsn":9007199254740991,"optimistic":true}})"},
      // The string "7" for the integer key 7 is no key change.
      {R"({"principal":"p","table":"t","op":"update","key":{"id":7},"values":{"n":1,"id":"7"},"pkCols":["id"]})",
       R"({"subject":"mutation.p.t.update","msgId":"-t-7-","id":"7",)"
       R"("payload":{"key":{"id":7},"version":"","client_id":"","data":{"n":1,"id":"7"}},)"
       R"("optimistic":{"table":"t","operation":"UPDATE","data":{"id":"7","n":1},"lsn":9007199254740991,"optimistic":true}})"},
      // Non-object values travel unchanged and add nothing to the optimistic row.
      {R"({"principal":"p","table":"t","op":"update","key":{"id":1},"values":[1],"pkCols":["id"]})",
       R"({"subject":"mutation.p.t.update","msgId":"-t-1-","id":"1",)"
       R"("payload":{"key":{"id":1},"version":"","client_id":"","data":[1]},)"
       R"("optimistic":{"table":"t","operation":"UPDATE","data":{"id":1},"lsn":9007199254740991,"optimistic":true}})"},
  };
  for (const Case& c : cases) {
    // The comparison is on text, so member order is part of the expected result.
    EXPECT_EQ(build(c.argument), c.envelope) << c.argument;
    // The values given apart: the same envelope, the payload as its text.
    const json::Value argument = J(c.argument);
    std::string payload;
    // The request still has its own "values" member here; the second argument points at that same
    // member, or at nothing when the request has none.
    auto apart = buildMutation(argument, argument.find("values"), payload);
    // Must be fatal, because the result is dereferenced below.
    ASSERT_TRUE(apart) << c.argument;
    json::Value whole = J(c.envelope);
    // Compare the payload before the erase below, which removes it from the expected envelope.
    EXPECT_EQ(payload, json::toString(*whole.find("payload"))) << c.argument;
    // The separate form returns the envelope without a payload member, so what is left must match
    // exactly.
    whole.asObject().erase("payload");
    EXPECT_EQ(json::toString(*apart), json::toString(whole)) << c.argument;
  }
}

// The operation is judged before the names: "[1]" has neither principal nor table, yet reports
// UnknownOperation. The KeyChange rows give no pkCols, so the check goes by the members of the key
// itself, and it applies to inserts as well as updates: 7 against 8 or 7.5 is refused.
TEST(Mutation, Refusals) {
  struct Case {
    const char* argument;
    const char* error;
  };
  const Case cases[] = {
      {"[1]", "error:UnknownOperation"},
      {R"({"principal":"p","table":"t"})", "error:UnknownOperation"},
      {R"({"principal":"p","table":"t","op":"upsert"})", "error:UnknownOperation"},
      {R"({"principal":"p","table":"t","op":"del"})", "error:UnknownOperation"},
      {R"({"principal":"p","table":"t","op":"inserts"})", "error:UnknownOperation"},
      {R"({"principal":"p","table":"t","op":1})", "error:UnknownOperation"},
      {R"({"principal":"p","table":"t","op":"update","key":{"id":7},"values":{"id":8}})", "error:KeyChange"},
      {R"({"principal":"p","table":"t","op":"insert","key":{"id":7},"values":{"id":7.5}})", "error:KeyChange"},
      // Principal and table must each be one literal subject token.
      {R"({"table":"t","op":"insert"})", "error:InvalidPrincipal"},
      {R"({"principal":"a.b","table":"t","op":"insert"})", "error:InvalidPrincipal"},
      {R"({"principal":"*","table":"t","op":"insert"})", "error:InvalidPrincipal"},
      {R"({"principal":"p","op":"insert"})", "error:InvalidTable"},
      {R"({"principal":"p","table":"my items","op":"insert"})", "error:InvalidTable"},
      {R"({"principal":"p","table":">","op":"insert"})", "error:InvalidTable"},
      {R"({"principal":"p","table":"a\tb","op":"insert"})", "error:InvalidTable"},
      {R"({"principal":"p","table":"a\u007fb","op":"insert"})", "error:InvalidTable"},
      {R"({"principal":"p","table":7,"op":"insert"})", "error:InvalidTable"},
  };
  for (const Case& c : cases) EXPECT_EQ(build(c.argument), c.error) << c.argument;
}

TEST(Mutation, NormalizeOpAndSafeToken) {
  EXPECT_EQ(normalizeOp("uPdAtE").value_or("none"), "UPDATE");
  // The word must match whole; a trailing blank is not trimmed away.
  EXPECT_EQ(normalizeOp("insert ").value_or("none"), "none");
  EXPECT_EQ(normalizeOp("").value_or("none"), "none");
  // Replacement is one for one and runs are not merged: the four control characters after "e"
  // become four dashes, so the length stays the same.
  EXPECT_EQ(*subjectSafeToken("a b\t.c*d>e\n\v\f\rf"), "a-b--c-d-e----f");
  EXPECT_EQ(*subjectSafeToken(""), "");
}

}  // namespace
}  // namespace qv::core

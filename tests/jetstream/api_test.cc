// API subjects, the error-code table, error answers and the answer rules.
#include "jetstream/api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "jetstream/stderr_capture.h"
#include "jetstream/stream.h"

namespace qv::jetstream {
namespace {

// The first argument chooses the prefix: without a domain the subject starts with $JS.API, and
// with "hub" the domain becomes a token of its own between $JS and API.
TEST(ApiSubject, WithAndWithoutDomain) {
  EXPECT_EQ(apiSubject(std::nullopt, "STREAM.NAMES"), "$JS.API.STREAM.NAMES");
  EXPECT_EQ(apiSubject(std::string("hub"), "STREAM.NAMES"), "$JS.hub.API.STREAM.NAMES");
  // An empty domain is inserted as it is; the subject rule then refuses it.
  EXPECT_EQ(apiSubject(std::string(""), "STREAM.NAMES"), "$JS..API.STREAM.NAMES");
  // apiSubject reports no failure itself, so an unusable domain shows up only when the finished
  // subject goes through checkSubject.
  EXPECT_FALSE(checkSubject(apiSubject(std::string(""), "STREAM.NAMES")));
}

// The last four rows have no error of their own: 10198 and 10001 lie just outside the mapped rows
// listed here, and 9999 and 0 lie further below. They must give UnknownError and not the nearest
// row. Code 10039 is checked in DecidedByErrCodeOnly.
TEST(ErrorCodes, MapsEveryRowInCodeOrder) {
  struct Case {
    uint16_t code;
    Error error;
  } cases[] = {
      {10002, Error::AccountResourcesExceeded},
      {10003, Error::BadRequest},
      {10013, Error::ConsumerNameExist},
      {10014, Error::ConsumerNotFound},
      {10037, Error::NoMessageFound},
      {10059, Error::StreamNotFound},
      {10070, Error::StreamWrongLastMsgID},
      {10071, Error::StreamWrongLastSequence},
      {10105, Error::ConsumerExistingActive},
      {10148, Error::ConsumerAlreadyExists},
      {10197, Error::ConsumerPinnedTTLWithoutPriorityPolicyNone},
      {10198, Error::UnknownError},
      {10001, Error::UnknownError},
      {9999, Error::UnknownError},
      {0, Error::UnknownError},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mapErrorCode(c.code), c.error) << c.code;
  }
  // Goes from number to enum to text, so a name that no longer fits its enumerator is caught too.
  EXPECT_STREQ(errorName(mapErrorCode(10059)), "StreamNotFound");
  EXPECT_STREQ(errorName(Error::ConsumerPinnedTTLWithoutPriorityPolicyNone),
               "ConsumerPinnedTTLWithoutPriorityPolicyNone");
}

Result<json::Value, Error> read(std::string_view body) { return readAnswer(body); }

// The "code" member never picks the error: 404 with err_code 10059 gives StreamNotFound, but 404
// alone gives UnknownError. Extra members inside or beside the error object change nothing.
TEST(ErrorAnswer, DecidedByErrCodeOnly) {
  struct Case {
    const char* body;
    Error error;
  } cases[] = {
      {R"({"error":{"code":404,"err_code":10059,"description":"stream not found"}})", Error::StreamNotFound},
      {R"({"error":{"code":404,"description":"x"}})", Error::UnknownError},
      {R"({"error":{"code":400,"err_code":10198}})", Error::UnknownError},
      {R"({"error":{"code":400,"err_code":9999}})", Error::UnknownError},
      {R"({"error":{"code":400,"err_code":10003}})", Error::BadRequest},
      {R"({"type":"io.nats","error":{"code":503,"err_code":10039,"extra":[1,2]},"more":true})",
       Error::NotEnabledForAccount},
  };
  for (const Case& c : cases) {
    auto r = read(c.body);
    // The assertion comes first because error() is only meaningful on a failed result.
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
}

// Debug lines are part of what is checked here; the level is read once, at
// the first line the process logs (and so is colour).
const bool kDebugLevel = (::setenv("QV_LOG_LEVEL", "debug", 1), ::setenv("NO_COLOR", "1", 1), true);

// kDebugLevel sets the environment during static initialisation, before a test can log a first
// line and fix the level.
TEST(ErrorAnswer, LogLines) {
  ASSERT_TRUE(kDebugLevel);
  const char* body = R"({"error":{"code":404,"err_code":10059,"description":"stream not found"}})";
  {
    // The block ends this capture before the second one starts, so each comparison sees only its
    // own lines.
    testing::StderrCapture log;
    EXPECT_EQ(read(body).error(), Error::StreamNotFound);
    EXPECT_EQ(log.text(),
              std::string("debug(nats): JetStream error: code=404 err_code=10059 description=stream not found\n"
                          "debug(nats): Full response: ") +
                  body + "\n");
  }
  testing::StderrCapture log;
  // An unparsable body logs its first line at error level, while a well-formed error answer logs
  // both lines at debug level.
  EXPECT_EQ(read("nope").error(), Error::JetStreamParseError);
  EXPECT_EQ(log.text(), "error(nats): Failed to parse response: error.SyntaxError\ndebug(nats): Full response: nope\n");
}

TEST(ErrorAnswer, LargeErrorAnswerIsStillAnError) {
  // An error answer far beyond any small scratch area must not decode as a
  // successful acknowledgement.
  std::string description(8000, 'x');
  // With "stream" and "seq" in front, the body also has the shape of an acknowledgement, so the
  // error member has to win even when 8000 characters of description follow.
  std::string body =
      R"({"stream":"S","seq":0,"error":{"code":400,"err_code":10071,"description":")" + description + R"("}})";
  auto r = read(body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::StreamWrongLastSequence);
}

// An empty body, plain text, a top-level array and a repeated key at either depth all count as
// parse errors. UnknownError is kept for readable answers whose code is missing or unmapped.
TEST(ReadAnswer, UndecodableBodies) {
  for (const char* body : {"", "not json", "[1,2]", "{\"a\":1,\"a\":2}", "{\"x\":{\"b\":1,\"b\":1}}"}) {
    auto r = read(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(), Error::JetStreamParseError) << body;
  }
  // Same keys in different objects are fine; unknown keys are skipped.
  EXPECT_TRUE(read(R"({"a":{"k":1},"b":{"k":1},"unknown":[{"k":1},{"k":2}]})"));
  auto names = decodeAnswer<StreamNamesResponse>(R"({"total":1,"offset":0,"limit":1024,"streams":["S"],"x":1})",
                                                 decodeStreamNames);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->streams->at(0), "S");
}

// In the first body the repeated "a" sits inside an escaped string, and the two array elements are
// separate objects, so neither counts as a duplicate.
TEST(DuplicateKeys, FoundAtEveryLevelAndNotInStrings) {
  EXPECT_FALSE(hasDuplicateKeys(R"({"a":"{\"a\":1,\"a\":2}","b":[{"a":1},{"a":1}]})"));
  EXPECT_TRUE(hasDuplicateKeys(R"({"a":[{"q":1,"q":2}]})"));
  // The second "a" comes after a nested object has closed, so the outer object's keys must be
  // remembered while the inner one is scanned.
  EXPECT_TRUE(hasDuplicateKeys(R"({"a":1,"b":{"c":2},"a":3})"));
}

TEST(NameRules, NamedErrors) {
  EXPECT_TRUE(checkStreamName("ORDERS"));
  EXPECT_EQ(checkStreamName("a.b").error(), Error::InvalidStreamName);
  EXPECT_EQ(checkStreamName(std::string(256, 'a')).error(), Error::InvalidStreamName);
  EXPECT_EQ(checkConsumerName("a b").error(), Error::InvalidConsumerName);
  EXPECT_EQ(checkSubject("a..b").error(), Error::InvalidSubject);
  // errorNamed turns a name back into an Error, and a name it doesn't know falls back to
  // ConnectionError.
  EXPECT_EQ(errorNamed("NoSuchName"), Error::ConnectionError);
  EXPECT_EQ(errorNamed("Timeout"), Error::Timeout);
}

// The argument is the current time. A duration of 5 at time 100 ends at 105, while a deadline
// ignores the current time in toDeadline.
TEST(TimeoutValue, Conversions) {
  EXPECT_EQ(TimeoutValue::duration(5).toDeadline(100), 105);
  EXPECT_EQ(TimeoutValue::deadline(50).toDeadline(100), 50);
  EXPECT_EQ(TimeoutValue::none().toDeadline(100), std::nullopt);
  EXPECT_EQ(TimeoutValue::duration(5).remaining(100), 5);
  // 50 - 100 gives -50: a passed deadline is not clamped to zero, so callers must expect negative
  // values.
  EXPECT_EQ(TimeoutValue::deadline(50).remaining(100), -50);
  EXPECT_EQ(TimeoutValue::none().remaining(100), std::nullopt);
}

}  // namespace
}  // namespace qv::jetstream

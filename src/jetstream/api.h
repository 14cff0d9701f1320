// The request and answer layer of the JetStream API, without the connection:
// API subjects, timeout values, error answers and the answer reader.
//
// Pure functions, callable from any thread. Log lines (scope nats) are the
// only side effect: the reader logs undecodable answers and error answers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jetstream/decode.h"
#include "jetstream/errors.h"
#include "nats/errors.h"
#include "platform/json.h"
#include "platform/result.h"

namespace qv::jetstream {

// None (wait without limit), a duration, or a deadline; both in nanoseconds
// on the monotonic clock.
struct TimeoutValue {
  enum class Kind : uint8_t { None, Duration, Deadline };
  Kind kind = Kind::None;
  int64_t ns = 0;

  static TimeoutValue none() { return {}; }
  static TimeoutValue duration(int64_t ns) { return {Kind::Duration, ns}; }
  static TimeoutValue deadline(int64_t ns) { return {Kind::Deadline, ns}; }

  // A duration counts from `now`; a deadline stays; none stays none.
  std::optional<int64_t> toDeadline(int64_t now) const;
  // A duration gives itself; a deadline its distance from `now` (negative
  // when past); none gives nothing.
  std::optional<int64_t> remaining(int64_t now) const;
};

int64_t monotonicNowNs();

struct JetStreamOptions {
  TimeoutValue request_timeout = TimeoutValue::duration(5'000'000'000);
  std::optional<std::string> domain;
};

// "$JS.API.<name>", or "$JS.<domain>.API.<name>" with a domain (verbatim).
std::string apiSubject(const std::optional<std::string>& domain, std::string_view api_name);

// When the answer's top-level object has an "error" member, the named error
// of its "err_code" (two debug lines are written); otherwise nothing.
std::optional<Error> errorAnswer(const json::Value& answer, std::string_view body);

// Reads an answer body: an error answer gives its mapped error; a body that
// is not a JSON object without repeated keys gives `parse_failure` after the
// error line "Failed to parse response: ..." and the debug line "Full
// response: ...". Otherwise the parsed value, for a record decoder.
Result<json::Value, Error> readAnswer(std::string_view body, Error parse_failure = Error::JetStreamParseError);

// The two log lines of an answer that does not decode.
void logParseFailure(DecodeError e, std::string_view body);

// Runs readAnswer and then `decode` (a function json::Value -> Result<T,
// DecodeError>), logging and answering `parse_failure` when it fails.
template <class T, class Decode>
Result<T, Error> decodeAnswer(std::string_view body, Decode decode, Error parse_failure = Error::JetStreamParseError) {
  auto value = readAnswer(body, parse_failure);
  if (!value) return unexpected(value.error());
  Result<T, DecodeError> record = decode(*value);
  if (!record) {
    logParseFailure(record.error(), body);
    return unexpected(parse_failure);
  }
  return std::move(*record);
}

// An error of the NATS client, passed on under its own name.
Error fromNats(nats::Error e);

// Name and subject rules, checked before anything is sent:
// InvalidStreamName, InvalidConsumerName, InvalidSubject.
Result<void, Error> checkStreamName(std::string_view name);
Result<void, Error> checkConsumerName(std::string_view name);
Result<void, Error> checkSubject(std::string_view subject);

}  // namespace qv::jetstream

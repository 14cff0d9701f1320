// API subjects, timeout values, error answers and the answer reader.
#include "jetstream/api.h"

#include <chrono>
#include <string>

#include "jetstream/js_log.h"
#include "nats/validation.h"

namespace qv::jetstream {

// With now at 100, a duration of 50 gives 150, while a deadline of 120 gives 120 whatever now is.
std::optional<int64_t> TimeoutValue::toDeadline(int64_t now) const {
  switch (kind) {
    case Kind::None:
      return std::nullopt;
    case Kind::Duration:
      return now + ns;
    case Kind::Deadline:
      return ns;
  }
  return std::nullopt;
}

// A duration ignores now and comes back whole on each call, so a wait made of several steps must
// convert it with toDeadline once and measure against that.
std::optional<int64_t> TimeoutValue::remaining(int64_t now) const {
  switch (kind) {
    case Kind::None:
      return std::nullopt;
    case Kind::Duration:
      return ns;
    case Kind::Deadline:
      return ns - now;
  }
  return std::nullopt;
}

// Counts from the steady clock's own starting point: wall clock changes do not move it, and its
// values mean nothing as dates.
int64_t monotonicNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Domain "hub" and name "INFO" give "$JS.hub.API.INFO".
std::string apiSubject(const std::optional<std::string>& domain, std::string_view api_name) {
  std::string subject;
  if (domain) {
    subject.reserve(9 + domain->size() + api_name.size());
    subject += "$JS.";
    subject += *domain;
    subject += ".API.";
  } else {
    subject.reserve(8 + api_name.size());
    subject += "$JS.API.";
  }
  subject.append(api_name);
  return subject;
}

std::optional<Error> errorAnswer(const json::Value& answer, std::string_view body) {
  // Any answer with a top-level "error" member is an error answer, however
  // large it is: taking it for a success would report, for example, a failed
  // publish as stored.
  const json::Value* error = answer.find("error");
  if (!error) return std::nullopt;
  uint64_t code = 0;
  uint64_t err_code = 0;
  std::string description;
  if (const json::Value* v = error->find("code"); v && v->isInt() && v->asInt() >= 0) code = v->asInt();
  // The range check keeps the cast to uint16_t below exact: 65537 would otherwise become 1 and
  // name an unrelated error. Values out of range leave err_code at 0.
  if (const json::Value* v = error->find("err_code"); v && v->isInt() && v->asInt() >= 0 && v->asInt() <= 0xFFFF) {
    err_code = v->asInt();
  }
  if (const json::Value* v = error->find("description"); v && v->isString()) description = v->asString();
  std::string line = "JetStream error: code=" + std::to_string(code) + " err_code=" + std::to_string(err_code) +
                     " description=" + description;
  logging::debug(line);
  logging::debug(std::string("Full response: ").append(body));
  return mapErrorCode(static_cast<uint16_t>(err_code));
}

void logParseFailure(DecodeError e, std::string_view body) {
  logging::error(std::string("Failed to parse response: error.") + decodeErrorName(e));
  logging::debug(std::string("Full response: ").append(body));
}

Result<json::Value, Error> readAnswer(std::string_view body, Error parse_failure) {
  auto value = parseAnswerJson(body);
  if (!value) {
    logParseFailure(value.error(), body);
    return unexpected(parse_failure);
  }
  if (auto e = errorAnswer(*value, body)) return unexpected(*e);
  // Valid JSON such as [] or 7 is stopped here; UnexpectedToken only names the problem in the log,
  // and the caller sees parse_failure.
  if (!value->isObject()) {
    logParseFailure(DecodeError::UnexpectedToken, body);
    return unexpected(parse_failure);
  }
  // value is a different Result type from the one returned, so without the explicit move the
  // parsed tree would be copied.
  return std::move(*value);
}

// The two enums are matched by the text of the name, not by number, so a name must be spelled the
// same on both sides.
Error fromNats(nats::Error e) { return errorNamed(nats::errorName(e)); }

namespace {

Result<void, Error> passOn(const nats::Result<void>& r) {
  if (r) return {};
  return unexpected(fromNats(r.error()));
}

}  // namespace

Result<void, Error> checkStreamName(std::string_view name) {
  return passOn(nats::validation::validateStreamName(name));
}
Result<void, Error> checkConsumerName(std::string_view name) {
  return passOn(nats::validation::validateConsumerName(name));
}
Result<void, Error> checkSubject(std::string_view subject) {
  return passOn(nats::validation::validateSubject(subject));
}

}  // namespace qv::jetstream

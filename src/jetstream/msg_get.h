// Stored-message get: option checks, the direct and legacy request subjects
// and bodies, and the legacy answer reader. Pure; the request and the
// resulting Message are JetStream::getMsg's (jetstream.h).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "jetstream/api.h"

namespace qv::jetstream {

struct GetMsgOptions {
  std::optional<uint64_t> seq;
  std::optional<std::string> last_by_subj;
  std::optional<std::string> next_by_subj;
  bool direct = false;
};

// InvalidGetMessageOptions for a combination the API does not accept.
Result<void, Error> checkGetMsgOptions(const GetMsgOptions& o);

struct GetMsgRequest {
  std::string api_name;  // behind the API prefix
  std::string body;      // empty for a direct get by last subject
};
GetMsgRequest directGetRequest(std::string_view stream, const GetMsgOptions& o);
GetMsgRequest legacyGetRequest(std::string_view stream, const GetMsgOptions& o);

// The error of a direct answer's status: 404 MessageNotFound, 408
// BadRequest, 413 TooManySubjects; other statuses are messages.
std::optional<Error> directStatusError(uint16_t status);

// The "message" of a legacy answer, as read: "data" and "hdrs" still in
// base64. The server leaves "data" out for an empty payload, so a missing
// "data" reads as empty.
struct StoredMessage {
  std::string subject;
  uint64_t seq = 0;
  std::string time;  // RFC 3339 text
  std::optional<std::string> hdrs;
  std::string data;
};
Result<StoredMessage, DecodeError> decodeGetMsgResponse(const json::Value& answer);

// Standard base64 with padding: InvalidPadding when the length is not a
// multiple of four, InvalidBase64 for other faults.
Result<std::string, Error> decodeStoredBase64(const std::string& text);

}  // namespace qv::jetstream

// Stored-message get requests and the legacy answer.
#include "jetstream/msg_get.h"

#include "platform/base64.h"

namespace qv::jetstream {

// Checks the selectors of a stored-message request, builds its subject and body in a direct or a
// legacy form, and reads the answer's status, JSON and base64. The accepted selections are a
// sequence alone, a sequence with next_by_subj, or last_by_subj alone. The request builders don't
// repeat this check and put whatever selectors are set into the request.
Result<void, Error> checkGetMsgOptions(const GetMsgOptions& o) {
  if (o.last_by_subj && (o.seq || o.next_by_subj)) return unexpected(Error::InvalidGetMessageOptions);
  if (o.next_by_subj && !o.seq) return unexpected(Error::InvalidGetMessageOptions);
  if (!o.seq && !o.last_by_subj && !o.next_by_subj) return unexpected(Error::InvalidGetMessageOptions);
  return {};
}

namespace {

std::string requestBody(const GetMsgOptions& o) {
  json::Object body;
  if (o.seq) body.append("seq", u64Json(*o.seq));
  if (o.last_by_subj) body.append("last_by_subj", *o.last_by_subj);
  if (o.next_by_subj) body.append("next_by_subj", *o.next_by_subj);
  return json::toString(json::Value(std::move(body)));
}

}  // namespace

GetMsgRequest directGetRequest(std::string_view stream, const GetMsgOptions& o) {
  GetMsgRequest r;
  r.api_name = "DIRECT.GET.";
  r.api_name.append(stream);
  // Here the selector travels in the request subject: stream S with last subject a.b gives
  // "DIRECT.GET.S.a.b" and an empty body. The other selections go into a JSON body.
  if (o.last_by_subj) {
    r.api_name += '.';
    r.api_name += *o.last_by_subj;
  } else {
    r.body = requestBody(o);
  }
  return r;
}

GetMsgRequest legacyGetRequest(std::string_view stream, const GetMsgOptions& o) {
  GetMsgRequest r;
  r.api_name = "STREAM.MSG.GET.";
  r.api_name.append(stream);
  r.body = requestBody(o);
  return r;
}

std::optional<Error> directStatusError(uint16_t status) {
  switch (status) {
    case 404:
      return Error::MessageNotFound;
    case 408:
      return Error::BadRequest;
    case 413:
      return Error::TooManySubjects;
    default:
      return std::nullopt;
  }
}

Result<StoredMessage, DecodeError> decodeGetMsgResponse(const json::Value& answer) {
  StoredMessage out;
  Fields f(answer);
  if (const json::Value* m = f.object("message", true)) {
    Fields mf(*m);
    mf.req("subject", out.subject);
    mf.req("seq", out.seq);
    mf.req("time", out.time);
    mf.opt("hdrs", out.hdrs);
    mf.def("data", out.data);
    // Passes a fault inside "message" to the outer reader, so the one check below covers both
    // levels.
    if (!mf.ok()) f.fail(mf.error());
  }
  if (!f.ok()) return unexpected(f.error());
  return out;
}

Result<std::string, Error> decodeStoredBase64(const std::string& text) {
  // Tested before decoding so that a length such as 6 gives InvalidPadding rather than
  // InvalidBase64. Empty text passes this test, as 0 is a multiple of four.
  if (text.size() % 4 != 0) return unexpected(Error::InvalidPadding);
  auto bytes = platform::base64Decode(text);
  if (!bytes) return unexpected(Error::InvalidBase64);
  return std::move(*bytes);
}

}  // namespace qv::jetstream

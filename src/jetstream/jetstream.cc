// API requests, streams, publishing with acknowledgement and message get.
#include "jetstream/jetstream.h"

#include <algorithm>
#include <charconv>

#include "jetstream/js_log.h"
#include "nats/connection.h"
#include "nats/timestamp.h"

namespace qv::jetstream {

// A Duration is passed on as a length of time, a Deadline as a fixed point on the monotonic clock.
// publishMsgInternal relies on the second form so that its resends share one limit. A kind outside
// the enumeration ends up without a limit.
platform::Timeout toPlatformTimeout(const TimeoutValue& t) {
  switch (t.kind) {
    case TimeoutValue::Kind::None:
      return platform::Timeout::none();
    case TimeoutValue::Kind::Duration:
      return platform::Timeout::after(std::chrono::nanoseconds(t.ns));
    case TimeoutValue::Kind::Deadline:
      return platform::Timeout::at(platform::MonoTime(std::chrono::nanoseconds(t.ns)));
  }
  return platform::Timeout::none();
}

// Success here means only that a reply arrived. Its content is not looked at, so an error answer
// from the server also comes back as a message; request() finds it when decoding and getMsgDirect
// through the status code. `body` must stay valid until the call returns.
Result<nats::MessagePtr, Error> JetStream::sendRequest(std::string_view api_name, std::string_view body) const {
  std::string subject = apiSubject(opts_.domain, api_name);
  auto msg = nats::Message::create();
  if (!msg) return unexpected(fromNats(msg.error()));
  if (auto r = (*msg)->setSubject(subject); !r) return unexpected(fromNats(r.error()));
  if (auto r = (*msg)->setPayload(body, false); !r) return unexpected(fromNats(r.error()));
  auto reply = nc_->requestMsg(**msg, toPlatformTimeout(opts_.request_timeout));
  if (!reply) return unexpected(fromNats(reply.error()));
  return std::move(*reply);
}

// ---------------------------------------------------------------- streams

Result<StreamInfo, Error> JetStream::getStreamInfo(std::string_view stream) const {
  // The name becomes part of the request subject, so it is checked before the subject is built; a
  // bad name costs no round trip.
  if (auto r = checkStreamName(stream); !r) return unexpected(r.error());
  return request<StreamInfo>("STREAM.INFO." + std::string(stream), "", decodeStreamInfo);
}

Result<std::string, Error> JetStream::streamFor(const std::optional<std::string>& stream,
                                                const std::optional<std::string>& subject) const {
  // A named stream wins and is returned as it is, with no check and no request; `subject` is then
  // ignored. Only the lookup below asks the server.
  if (stream) return *stream;
  if (subject) return lookupStreamBySubject(*subject);
  return unexpected(Error::StreamOrSubjectRequired);
}

Result<std::string, Error> JetStream::lookupStreamBySubject(std::string_view subject) const {
  if (auto r = checkSubject(subject); !r) return unexpected(r.error());
  auto names = request<StreamNamesResponse>("STREAM.NAMES", streamNamesBody(subject), decodeStreamNames);
  if (!names) return unexpected(names.error());
  // The server answers with a list of names; this reduces it to one name or an error.
  return singleStreamMatch(*names);
}

Result<StreamInfo, Error> JetStream::addStream(const StreamConfig& config) const {
  if (auto r = checkStreamName(config.name); !r) return unexpected(r.error());
  // The name goes out in the request subject, while streamCreateBody builds the body from the same
  // config.
  return request<StreamInfo>("STREAM.CREATE." + config.name, streamCreateBody(config), decodeStreamInfo);
}

Result<StreamPurgeResponse, Error> JetStream::purgeStream(std::string_view stream,
                                                          const StreamPurgeRequest& purge) const {
  if (auto r = checkStreamName(stream); !r) return unexpected(r.error());
  // Without a filter there is no subject to check; the request is then shaped by the other purge
  // fields alone.
  if (purge.filter) {
    if (auto r = checkSubject(*purge.filter); !r) return unexpected(r.error());
  }
  return request<StreamPurgeResponse>("STREAM.PURGE." + std::string(stream), streamPurgeBody(purge), decodeStreamPurge);
}

// ---------------------------------------------------------------- publish

Result<PubAck, Error> JetStream::publish(std::string_view subject, std::string_view payload,
                                         const PublishOptions& options) const {
  if (auto r = checkSubject(subject); !r) return unexpected(r.error());
  auto msg = nats::Message::create();
  if (!msg) return unexpected(fromNats(msg.error()));
  if (auto r = (*msg)->setSubject(subject); !r) return unexpected(fromNats(r.error()));
  // The message lives only inside this call, which blocks until the publish is over, so the
  // caller's payload outlasts it.
  if (auto r = (*msg)->setPayload(payload, false); !r) return unexpected(fromNats(r.error()));
  return publishMsgInternal(**msg, options);
}

// The option headers are set on the caller's own message and remain there after the call, also
// when the publish fails.
Result<PubAck, Error> JetStream::publishMsg(nats::Message& msg, const PublishOptions& options) const {
  if (auto r = checkSubject(msg.subject); !r) return unexpected(r.error());
  return publishMsgInternal(msg, options);
}

Result<PubAck, Error> JetStream::publishMsgInternal(nats::Message& msg, const PublishOptions& options) const {
  // Checked before any header is set, so this failure leaves the message untouched. It applies
  // even when retry_attempts is 0.
  if (options.retry_wait <= 0) return unexpected(Error::InvalidRetryWait);
  for (const auto& [name, value] : publishHeaders(options)) {
    if (auto r = msg.headerSet(name, value); !r) return unexpected(fromNats(r.error()));
  }
  // One deadline for the whole publish, resends included.
  std::optional<int64_t> deadline = opts_.request_timeout.toDeadline(monotonicNowNs());
  // Without a request timeout there is no deadline: each attempt waits without limit and the
  // pauses below are not shortened.
  TimeoutValue wait = deadline ? TimeoutValue::deadline(*deadline) : TimeoutValue::none();
  // Counts resends, not sends: with retry_attempts 2 the message goes out at most three times.
  uint32_t retries_left = options.retry_attempts;
  while (true) {
    // Starts false for each attempt, while may_be_stored is only ever raised, so one doubtful
    // attempt still counts after later ones. The caller sets its starting value.
    bool handed = false;
    nats::RequestOptions request;
    request.handed = &handed;
    auto reply = nc_->requestMsg(msg, toPlatformTimeout(wait), request);
    // Only "no responders" tells that nothing stored an attempt that went out.
    if (options.may_be_stored != nullptr && handed && (reply || reply.error() != nats::Error::NoResponders)) {
      *options.may_be_stored = true;
    }
    if (reply) return decodeAnswer<PubAck>((*reply)->data(), decodePubAck, Error::InvalidJSAck);
    // Other failures end the publish at once. After a timeout, for example, the message may
    // already be stored, and a resend could store it twice.
    if (reply.error() != nats::Error::NoResponders) return unexpected(fromNats(reply.error()));
    // No stream listens on the subject (yet): pause and send again.
    if (retries_left == 0) return unexpected(Error::NoStreamResponse);
    // The zero check above keeps this unsigned counter from wrapping.
    --retries_left;
    int64_t pause = options.retry_wait;
    if (deadline) {
      int64_t remaining = *deadline - monotonicNowNs();
      if (remaining <= 0) return unexpected(Error::Timeout);
      // With a retry wait of 250 ms and 100 ms left, the pause is 100 ms and the check after it
      // returns Timeout.
      pause = std::min(pause, remaining);
    }
    if (auto slept = platform::sleepFor(std::chrono::nanoseconds(pause)); !slept) {
      return unexpected(Error::Canceled);
    }
    // The sleep may have used up the remaining time; without this check another attempt would
    // start with an expired deadline.
    if (deadline && monotonicNowNs() >= *deadline) return unexpected(Error::Timeout);
  }
}

// ---------------------------------------------------------------- message get

Result<nats::MessagePtr, Error> JetStream::getMsg(std::string_view stream, const GetMsgOptions& options) const {
  // The options are checked once here for both ways; the names are checked in each of them by
  // checkGetNames.
  if (auto r = checkGetMsgOptions(options); !r) return unexpected(r.error());
  return options.direct ? getMsgDirect(stream, options) : getMsgLegacy(stream, options);
}

namespace {

Result<void, Error> checkGetNames(std::string_view stream, const GetMsgOptions& o) {
  if (auto r = checkStreamName(stream); !r) return r;
  if (o.last_by_subj) {
    if (auto r = checkSubject(*o.last_by_subj); !r) return r;
  }
  if (o.next_by_subj) {
    if (auto r = checkSubject(*o.next_by_subj); !r) return r;
  }
  return {};
}

}  // namespace

Result<nats::MessagePtr, Error> JetStream::getMsgDirect(std::string_view stream, const GetMsgOptions& o) const {
  // Built only when written: every direct get passes here.
  if (logging::debugEnabled()) logging::debug("getMsgDirect: Starting with stream_name=" + std::string(stream));
  if (auto r = checkGetNames(stream, o); !r) return unexpected(r.error());
  logging::debug("getMsgDirect: Stream name validation passed");
  GetMsgRequest req = directGetRequest(stream, o);
  auto reply = sendRequest(req.api_name, req.body);
  if (!reply) return unexpected(reply.error());
  nats::Message& m = **reply;
  // A direct reply is the stored message itself, not a JSON answer, so failure shows in the status
  // code and must be ruled out before the headers are used.
  if (auto e = directStatusError(m.status_code)) return unexpected(*e);
  // The reply arrived under the request's reply subject; the header carries the subject the
  // message was stored under. Without the header the subject stays as received.
  if (auto subject = m.headerGet("Nats-Subject")) {
    if (auto r = m.setSubject(*subject); !r) return unexpected(fromNats(r.error()));
  }
  if (auto seq = m.headerGet("Nats-Sequence")) {
    uint64_t n = 0;
    auto res = std::from_chars(seq->data(), seq->data() + seq->size(), n);
    // The whole header must be a number that fits 64 bits: "42" gives 42, while "42x", an empty
    // value or an overflow gives 0.
    m.seq = res.ec == std::errc() && res.ptr == seq->data() + seq->size() ? n : 0;
  }
  return std::move(*reply);
}

// Here the answer is JSON with the payload and headers in base64, so a new message is built from
// its fields. An error in any field fails the whole get.
Result<nats::MessagePtr, Error> JetStream::getMsgLegacy(std::string_view stream, const GetMsgOptions& o) const {
  if (auto r = checkGetNames(stream, o); !r) return unexpected(r.error());
  GetMsgRequest req = legacyGetRequest(stream, o);
  auto stored = request<StoredMessage>(req.api_name, req.body, decodeGetMsgResponse);
  if (!stored) return unexpected(stored.error());
  auto msg = nats::Message::create();
  if (!msg) return unexpected(fromNats(msg.error()));
  nats::Message& m = **msg;
  if (auto r = m.setSubject(stored->subject); !r) return unexpected(fromNats(r.error()));
  m.seq = stored->seq;
  auto time = nats::timestamp::parseTimestamp(stored->time);
  if (!time) return unexpected(fromNats(time.error()));
  m.time = static_cast<uint64_t>(*time);
  auto data = decodeStoredBase64(stored->data);
  if (!data) return unexpected(data.error());
  // The decoded bytes are in a local that ends with this call while the message goes on to the
  // caller, hence true here and for the headers below, where sendRequest and publish pass false.
  if (auto r = m.setPayload(*data, true); !r) return unexpected(fromNats(r.error()));
  // Headers are absent for a message stored without them; the new message then has none set.
  if (stored->hdrs) {
    auto hdrs = decodeStoredBase64(*stored->hdrs);
    if (!hdrs) return unexpected(hdrs.error());
    if (auto r = m.setRawHeaders(*hdrs, true); !r) return unexpected(fromNats(r.error()));
  }
  return std::move(*msg);
}

}  // namespace qv::jetstream

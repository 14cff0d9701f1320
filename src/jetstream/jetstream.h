// The JetStream API context: streams, consumers, publishing with
// acknowledgement and stored-message get over one NATS connection.
//
// JetStream is a plain value (options and a connection reference), copied
// freely into subscriptions; the connection must outlive every copy. It has
// no state of its own, so any thread may use it, several at once. Each call
// sends one request (publish may resend after no responders) and blocks the
// calling thread for at most the request timeout. Errors: the layer's named
// errors (errors.h): name and subject rules, API error answers mapped by
// their err_code, JetStreamParseError, and the connection's own errors
// (Timeout, NoResponders, ConnectionClosed, ...) passed on by name.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jetstream/api.h"
#include "jetstream/consumer.h"
#include "jetstream/msg_get.h"
#include "jetstream/publish.h"
#include "jetstream/stream.h"
#include "nats/message.h"

namespace qv::nats {
class Connection;
}

namespace qv::jetstream {

class PullSubscription;
class PullInbox;
class JetStreamSubscription;
struct PullSubscribeOptions;
struct SubscribeOptions;

class JetStream {
 public:
  explicit JetStream(nats::Connection& nc, JetStreamOptions opts = {}) : opts_(std::move(opts)), nc_(&nc) {}

  nats::Connection& connection() const { return *nc_; }
  const JetStreamOptions& options() const { return opts_; }

  // One API request with the request timeout; the reply is the caller's.
  Result<nats::MessagePtr, Error> sendRequest(std::string_view api_name, std::string_view body) const;
  // sendRequest, then the answer rules with `decode` (decode.h).
  template <class T, class Decode>
  Result<T, Error> request(std::string_view api_name, std::string_view body, Decode decode) const {
    auto reply = sendRequest(api_name, body);
    if (!reply) return unexpected(reply.error());
    return decodeAnswer<T>((*reply)->data(), decode);
  }

  // Streams.
  Result<StreamInfo, Error> getStreamInfo(std::string_view stream) const;
  // The one stream whose subjects capture `subject`.
  Result<std::string, Error> lookupStreamBySubject(std::string_view subject) const;
  Result<StreamInfo, Error> addStream(const StreamConfig& config) const;
  Result<StreamPurgeResponse, Error> purgeStream(std::string_view stream, const StreamPurgeRequest& request) const;

  // Publishing with acknowledgement. `publish` borrows subject and payload
  // for the call; `publishMsg` adds the option headers to the caller's
  // message. Resends after no responders as the options say.
  Result<PubAck, Error> publish(std::string_view subject, std::string_view payload,
                                const PublishOptions& options = {}) const;
  Result<PubAck, Error> publishMsg(nats::Message& msg, const PublishOptions& options = {}) const;

  // Stored-message get, direct or through the stream API.
  Result<nats::MessagePtr, Error> getMsg(std::string_view stream, const GetMsgOptions& options) const;

  // Consumers (consumers.cc).
  Result<ConsumerInfo, Error> addConsumer(std::string_view stream, const ConsumerConfig& config) const;
  Result<ConsumerInfo, Error> getConsumerInfo(std::string_view stream, std::string_view consumer) const;
  // ConsumerNotFound when the server has no consumer of that name.
  Result<void, Error> deleteConsumer(std::string_view stream, std::string_view consumer) const;
  // None when there is no consumer name or the server has no such consumer.
  Result<std::optional<ConsumerInfo>, Error> lookupConsumer(std::string_view stream,
                                                            const std::optional<std::string>& consumer) const;
  // Reuses a matching consumer of that name, else creates one.
  Result<ConsumerInfo, Error> getOrCreateConsumer(std::string_view stream,
                                                  const std::optional<std::string>& filter_subject,
                                                  const std::optional<std::string>& consumer_name,
                                                  const std::optional<ConsumerConfig>& base_config, bool is_pull) const;

  // Pull subscriptions (pull.h): `subject` is the consumer's filter and the
  // key to find the stream when the options name none; `durable` its name,
  // else the configuration's name (created at once when the stream is named).
  Result<std::unique_ptr<PullSubscription>, Error> pullSubscribe(const std::optional<std::string>& subject,
                                                                 const std::optional<std::string>& durable,
                                                                 const PullSubscribeOptions& options) const;
  Result<std::unique_ptr<PullInbox>, Error> pullInbox() const;
  // Push subscriptions (push.h).
  Result<std::unique_ptr<JetStreamSubscription>, Error> subscribeSync(const std::optional<std::string>& subject,
                                                                      const SubscribeOptions& options) const;

 private:
  // The stream a subscription binds to: the one named, else the one that
  // stores `subject`; StreamOrSubjectRequired when neither is given.
  Result<std::string, Error> streamFor(const std::optional<std::string>& stream,
                                       const std::optional<std::string>& subject) const;
  Result<PubAck, Error> publishMsgInternal(nats::Message& msg, const PublishOptions& options) const;
  Result<nats::MessagePtr, Error> getMsgDirect(std::string_view stream, const GetMsgOptions& options) const;
  Result<nats::MessagePtr, Error> getMsgLegacy(std::string_view stream, const GetMsgOptions& options) const;

  JetStreamOptions opts_;
  nats::Connection* nc_;
};

// The connection's timeout type for a timeout value.
platform::Timeout toPlatformTimeout(const TimeoutValue& t);

}  // namespace qv::jetstream

// Consumer create, info, delete, lookup and get-or-create.
#include "jetstream/consumer_check.h"
#include "jetstream/jetstream.h"
#include "jetstream/js_log.h"

namespace qv::jetstream {

// Runs the consumer requests of JetStream: create, info, delete, and the get-or-create path built
// on them. Names are checked before they become part of a request subject, and a failed check
// returns without sending. getOrCreateConsumer prepares a configuration, looks the name up, and
// then either checks and returns the consumer found or calls addConsumer.
Result<ConsumerInfo, Error> JetStream::addConsumer(std::string_view stream, const ConsumerConfig& config) const {
  if (auto r = checkStreamName(stream); !r) return unexpected(r.error());
  if (config.name) {
    if (auto r = checkConsumerName(*config.name); !r) return unexpected(r.error());
  }
  // Checked even when `name` is set and supplies the subject, since the durable name still goes
  // into the body.
  if (config.durable_name) {
    if (auto r = checkConsumerName(*config.durable_name); !r) return unexpected(r.error());
  }
  logging::debug("adding consumer");
  return request<ConsumerInfo>(consumerCreateApiName(stream, config), consumerCreateBody(stream, config),
                               decodeConsumerInfo);
}

Result<ConsumerInfo, Error> JetStream::getConsumerInfo(std::string_view stream, std::string_view consumer) const {
  if (auto r = checkStreamName(stream); !r) return unexpected(r.error());
  if (auto r = checkConsumerName(consumer); !r) return unexpected(r.error());
  return request<ConsumerInfo>(consumerInfoApiName(stream, consumer), "", decodeConsumerInfo);
}

Result<void, Error> JetStream::deleteConsumer(std::string_view stream, std::string_view consumer) const {
  if (auto r = checkStreamName(stream); !r) return unexpected(r.error());
  if (auto r = checkConsumerName(consumer); !r) return unexpected(r.error());
  auto reply = sendRequest("CONSUMER.DELETE." + std::string(stream) + "." + std::string(consumer), "");
  if (!reply) return unexpected(reply.error());
  // The answer is read only for an error it may carry; nothing in it is returned.
  if (auto answer = readAnswer((*reply)->data()); !answer) return unexpected(answer.error());
  return {};
}

Result<std::optional<ConsumerInfo>, Error> JetStream::lookupConsumer(std::string_view stream,
                                                                     const std::optional<std::string>& consumer) const {
  // No name means there is nothing to look up: the result is empty and no request is sent.
  if (!consumer) return std::optional<ConsumerInfo>();
  auto info = getConsumerInfo(stream, *consumer);
  if (info) {
    logging::debug("Found existing consumer: " + *consumer);
    return std::optional<ConsumerInfo>(std::move(*info));
  }
  // Only this error counts as absence. Any other, a timeout for example, is passed on, since
  // treating it as absence would make getOrCreateConsumer create a consumer without knowing
  // whether one exists.
  if (info.error() == Error::ConsumerNotFound) {
    logging::debug("Consumer " + *consumer + " not found, creating new one");
    return std::optional<ConsumerInfo>();
  }
  return unexpected(info.error());
}

Result<ConsumerInfo, Error> JetStream::getOrCreateConsumer(std::string_view stream,
                                                           const std::optional<std::string>& filter_subject,
                                                           const std::optional<std::string>& consumer_name,
                                                           const std::optional<ConsumerConfig>& base_config,
                                                           bool is_pull) const {
  // With its defaults, this configuration serves creation only. A found consumer with max_waiting
  // 128 is accepted if the caller left that field unset, although 512 is filled in here.
  ConsumerConfig config = buildConsumerConfig(base_config, is_pull);
  // Both names are overwritten, even by an unset consumer_name, so names in base_config have no
  // effect. With none given, the create subject ends after the stream.
  config.name = consumer_name;
  config.durable_name = consumer_name;
  // The argument replaces the base filter; when unset, the base filter stays.
  if (filter_subject) config.filter_subject = filter_subject;
  auto found = lookupConsumer(stream, consumer_name);
  if (!found) return unexpected(found.error());
  // Two layers: the Result was checked above, and this tests the optional inside it.
  if (*found) {
    // Checked against what the caller asked for, not the defaults filled in.
    auto check = checkExistingConsumerLogged(**found, base_config.value_or(ConsumerConfig{}), is_pull, filter_subject);
    if (!check) return unexpected(check.error());
    return std::move(**found);
  }
  return addConsumer(stream, config);
}

}  // namespace qv::jetstream

// The NATS client's named errors. One family for the whole client, so an error
// passes unchanged from a queue or the parser up to the connection's caller.
#pragma once
#include "platform/result.h"
#include "platform/task.h"

namespace qv::nats {

enum class Error {
  OutOfMemory,
  Canceled,
  Timeout,
  // queues and the write buffer
  Closed,
  NoSpace,
  ChunkLimitExceeded,
  BufferReset,
  ConcurrentConsumer,
  // subscriptions
  SlowConsumer,
  ConnectionClosed,
  // protocol parser and number reading
  InvalidProtocol,
  InvalidCharacter,
  Overflow,
  // messages and headers
  InvalidHeader,
  InvalidTimestamp,
  // nkeys
  InvalidSeed,
  InvalidEncoding,
  InvalidChecksum,
  InvalidPrefix,
  RandomUnavailable,
  // names
  InvalidSubject,
  InvalidQueueName,
  InvalidStreamName,
  InvalidConsumerName,
  InvalidKVBucketName,
  InvalidOSBucketName,
  InvalidOSObjectName,
  InvalidKVKeyName,
};

const char* errorName(Error e);

template <class T>
using Result = qv::Result<T, Error>;

inline Error fromTaskError(platform::TaskError e) {
  return e == platform::TaskError::Canceled ? Error::Canceled : Error::Timeout;
}

}  // namespace qv::nats

#include "nats/errors.h"

namespace qv::nats {

const char* errorName(Error e) {
  switch (e) {
    case Error::OutOfMemory:
      return "OutOfMemory";
    case Error::Canceled:
      return "Canceled";
    case Error::Timeout:
      return "Timeout";
    case Error::Closed:
      return "Closed";
    case Error::NoSpace:
      return "NoSpace";
    case Error::ChunkLimitExceeded:
      return "ChunkLimitExceeded";
    case Error::BufferReset:
      return "BufferReset";
    case Error::ConcurrentConsumer:
      return "ConcurrentConsumer";
    case Error::SlowConsumer:
      return "SlowConsumer";
    case Error::ConnectionClosed:
      return "ConnectionClosed";
    case Error::InvalidProtocol:
      return "InvalidProtocol";
    case Error::InvalidCharacter:
      return "InvalidCharacter";
    case Error::Overflow:
      return "Overflow";
    case Error::InvalidHeader:
      return "InvalidHeader";
    case Error::InvalidTimestamp:
      return "InvalidTimestamp";
    case Error::InvalidSeed:
      return "InvalidSeed";
    case Error::InvalidEncoding:
      return "InvalidEncoding";
    case Error::InvalidChecksum:
      return "InvalidChecksum";
    case Error::InvalidPrefix:
      return "InvalidPrefix";
    case Error::RandomUnavailable:
      return "RandomUnavailable";
    case Error::InvalidSubject:
      return "InvalidSubject";
    case Error::InvalidQueueName:
      return "InvalidQueueName";
    case Error::InvalidStreamName:
      return "InvalidStreamName";
    case Error::InvalidConsumerName:
      return "InvalidConsumerName";
    case Error::InvalidKVBucketName:
      return "InvalidKVBucketName";
    case Error::InvalidOSBucketName:
      return "InvalidOSBucketName";
    case Error::InvalidOSObjectName:
      return "InvalidOSObjectName";
    case Error::InvalidKVKeyName:
      return "InvalidKVKeyName";
  }
  return "Unknown";
}

}  // namespace qv::nats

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
  // connection, handshake and dial
  InvalidUrl,
  NoServerAvailable,
  ConnectionFailed,
  ShouldClose,
  StaleConnection,
  AlreadyConnected,
  ClockUnavailable,
  InvalidInboxPrefix,
  MissingTlsKeyPair,
  // TLS: files loaded for a handshake, the session's own failures
  InvalidCaFile,
  InvalidCertificate,
  InvalidPrivateKey,
  TlsCertificateVerificationFailed,
  TlsHostNameMismatch,
  TlsAlertReceived,
  TlsProtocolError,
  TlsConnectionFailed,
  TlsCipherNoSpaceLeft,
  MissingUserJwt,
  MissingNKeySeed,
  MissingNKey,
  NoInfoReceived,
  ConcurrencyUnavailable,
  DrainInProgress,
  MaxPayload,
  NoResponders,
  UnknownRequest,
  Interrupted,
  NameTooLong,
  InvalidHostName,
  UnknownHostName,
  ConnectionRefused,
  NetworkUnreachable,
  ConnectionResetByPeer,
  BrokenPipe,
  SocketError,
  FileNotFound,
  AccessDenied,
  FileTooBig,
  ReadFailed,
  // server errors of -ERR
  AuthorizationViolation,
  AuthExpired,
  AuthRevoked,
  AccountAuthExpired,
  PermissionViolation,
  MaxConnectionsExceeded,
  ConnectionThrottling,
  MaxPayloadViolation,
  MaxSubscriptionsExceeded,
  SecureConnectionRequired,
  InvalidClientProtocol,
  UnknownProtocolOperation,
  InvalidPublishSubject,
  NoRespondersRequiresHeaders,
  FailedAccountRegistration,
  UnknownServerError,
};

const char* errorName(Error e);

template <class T>
using Result = qv::Result<T, Error>;

inline Error fromTaskError(platform::TaskError e) {
  return e == platform::TaskError::Canceled ? Error::Canceled : Error::Timeout;
}

}  // namespace qv::nats

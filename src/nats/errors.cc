#include "nats/errors.h"

namespace qv::nats {

const char* errorName(Error e) {
  switch (e) {
    case Error::OutOfMemory: return "OutOfMemory";
    case Error::Canceled: return "Canceled";
    case Error::Timeout: return "Timeout";
    case Error::Closed: return "Closed";
    case Error::NoSpace: return "NoSpace";
    case Error::ChunkLimitExceeded: return "ChunkLimitExceeded";
    case Error::BufferReset: return "BufferReset";
    case Error::ConcurrentConsumer: return "ConcurrentConsumer";
    case Error::SlowConsumer: return "SlowConsumer";
    case Error::ConnectionClosed: return "ConnectionClosed";
    case Error::InvalidProtocol: return "InvalidProtocol";
    case Error::InvalidCharacter: return "InvalidCharacter";
    case Error::Overflow: return "Overflow";
    case Error::InvalidHeader: return "InvalidHeader";
    case Error::InvalidTimestamp: return "InvalidTimestamp";
    case Error::InvalidSeed: return "InvalidSeed";
    case Error::InvalidEncoding: return "InvalidEncoding";
    case Error::InvalidChecksum: return "InvalidChecksum";
    case Error::InvalidPrefix: return "InvalidPrefix";
    case Error::InvalidSignature: return "InvalidSignature";
    case Error::RandomUnavailable: return "RandomUnavailable";
    case Error::InvalidSubject: return "InvalidSubject";
    case Error::InvalidQueueName: return "InvalidQueueName";
    case Error::InvalidStreamName: return "InvalidStreamName";
    case Error::InvalidConsumerName: return "InvalidConsumerName";
    case Error::InvalidKVBucketName: return "InvalidKVBucketName";
    case Error::InvalidOSBucketName: return "InvalidOSBucketName";
    case Error::InvalidOSObjectName: return "InvalidOSObjectName";
    case Error::InvalidKVKeyName: return "InvalidKVKeyName";
    case Error::InvalidUrl: return "InvalidUrl";
    case Error::NoServerAvailable: return "NoServerAvailable";
    case Error::ConnectionFailed: return "ConnectionFailed";
    case Error::ShouldClose: return "ShouldClose";
    case Error::StaleConnection: return "StaleConnection";
    case Error::AlreadyConnected: return "AlreadyConnected";
    case Error::ClockUnavailable: return "ClockUnavailable";
    case Error::InvalidInboxPrefix: return "InvalidInboxPrefix";
    case Error::MissingTlsKeyPair: return "MissingTlsKeyPair";
    case Error::InvalidCaFile: return "InvalidCaFile";
    case Error::InvalidCertificate: return "InvalidCertificate";
    case Error::InvalidPrivateKey: return "InvalidPrivateKey";
    case Error::TlsCertificateVerificationFailed: return "TlsCertificateVerificationFailed";
    case Error::TlsHostNameMismatch: return "TlsHostNameMismatch";
    case Error::TlsAlertReceived: return "TlsAlertReceived";
    case Error::TlsProtocolError: return "TlsProtocolError";
    case Error::TlsConnectionFailed: return "TlsConnectionFailed";
    case Error::TlsCipherNoSpaceLeft: return "TlsCipherNoSpaceLeft";
    case Error::MissingUserJwt: return "MissingUserJwt";
    case Error::MissingNKeySeed: return "MissingNKeySeed";
    case Error::MissingNKey: return "MissingNKey";
    case Error::NoInfoReceived: return "NoInfoReceived";
    case Error::ConcurrencyUnavailable: return "ConcurrencyUnavailable";
    case Error::DrainInProgress: return "DrainInProgress";
    case Error::MaxPayload: return "MaxPayload";
    case Error::NoResponders: return "NoResponders";
    case Error::UnknownRequest: return "UnknownRequest";
    case Error::NameTooLong: return "NameTooLong";
    case Error::InvalidHostName: return "InvalidHostName";
    case Error::UnknownHostName: return "UnknownHostName";
    case Error::ConnectionRefused: return "ConnectionRefused";
    case Error::NetworkUnreachable: return "NetworkUnreachable";
    case Error::ConnectionResetByPeer: return "ConnectionResetByPeer";
    case Error::BrokenPipe: return "BrokenPipe";
    case Error::SocketError: return "SocketError";
    case Error::FileNotFound: return "FileNotFound";
    case Error::AccessDenied: return "AccessDenied";
    case Error::FileTooBig: return "FileTooBig";
    case Error::ReadFailed: return "ReadFailed";
    case Error::AuthorizationViolation: return "AuthorizationViolation";
    case Error::AuthExpired: return "AuthExpired";
    case Error::AuthRevoked: return "AuthRevoked";
    case Error::AccountAuthExpired: return "AccountAuthExpired";
    case Error::PermissionViolation: return "PermissionViolation";
    case Error::MaxConnectionsExceeded: return "MaxConnectionsExceeded";
    case Error::ConnectionThrottling: return "ConnectionThrottling";
    case Error::MaxPayloadViolation: return "MaxPayloadViolation";
    case Error::MaxSubscriptionsExceeded: return "MaxSubscriptionsExceeded";
    case Error::SecureConnectionRequired: return "SecureConnectionRequired";
    case Error::InvalidClientProtocol: return "InvalidClientProtocol";
    case Error::UnknownProtocolOperation: return "UnknownProtocolOperation";
    case Error::InvalidPublishSubject: return "InvalidPublishSubject";
    case Error::NoRespondersRequiresHeaders: return "NoRespondersRequiresHeaders";
    case Error::FailedAccountRegistration: return "FailedAccountRegistration";
    case Error::UnknownServerError: return "UnknownServerError";
  }
  return "Unknown";
}

}  // namespace qv::nats

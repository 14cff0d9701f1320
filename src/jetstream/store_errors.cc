// Names of the store errors.
#include "jetstream/store_errors.h"

namespace qv::jetstream {

// Turns store-layer errors into their printable names. The StoreCode overload names this layer's
// own codes, while the StoreError overload uses the stored kind to pick the enum its number
// belongs to and passes it to that enum's naming function.
const char* errorName(StoreCode c) {
  switch (c) {
    case StoreCode::InvalidKVBucketName:
      return "InvalidKVBucketName";
    case StoreCode::InvalidKVKeyName:
      return "InvalidKVKeyName";
    case StoreCode::BucketNotFound:
      return "BucketNotFound";
    case StoreCode::KeyNotFound:
      return "KeyNotFound";
    case StoreCode::KeyDeleted:
      return "KeyDeleted";
    case StoreCode::InvalidOperation:
      return "InvalidOperation";
    case StoreCode::InvalidOSBucketName:
      return "InvalidOSBucketName";
    case StoreCode::InvalidOSObjectName:
      return "InvalidOSObjectName";
    case StoreCode::ObjectNotFound:
      return "ObjectNotFound";
    case StoreCode::ChunkMismatch:
      return "ChunkMismatch";
    case StoreCode::DigestMismatch:
      return "DigestMismatch";
    case StoreCode::ObjectTruncated:
      return "ObjectTruncated";
    case StoreCode::ObjectDigestMismatch:
      return "ObjectDigestMismatch";
    case StoreCode::ObjectTooLarge:
      return "ObjectTooLarge";
  }
  return "UnknownError";
}

// The number alone is ambiguous: code 3 is KeyNotFound under Kind::Store but belongs to another
// enum under the other kinds. Each cast must therefore undo the one in the matching StoreError
// constructor.
const char* errorName(const StoreError& e) {
  switch (e.kind_) {
    case StoreError::Kind::Store:
      return errorName(static_cast<StoreCode>(e.code_));
    case StoreError::Kind::JetStream:
      return errorName(static_cast<Error>(e.code_));
    case StoreError::Kind::Decode:
      return decodeErrorName(static_cast<DecodeError>(e.code_));
    case StoreError::Kind::Nats:
      return nats::errorName(static_cast<nats::Error>(e.code_));
  }
  // Reached only if kind_ holds no listed enumerator.
  return "UnknownError";
}

}  // namespace qv::jetstream

// Errors of the key-value buckets, object stores, the object chunk pull and
// the transport facade.
//
// A StoreError is one of four kinds: a name of this layer (StoreCode), an
// error of the JetStream layer passed on unchanged (jetstream::Error), a
// reading error of a stored record (DecodeError), or an error of the NATS
// connection passed on unchanged (nats::Error, from connect, plain publish and
// subscribe). Each compares equal to the value it holds; errorName gives the
// held value's own name. Plain value; any thread.
#pragma once
#include <cstdint>

#include "jetstream/decode.h"
#include "jetstream/errors.h"
#include "nats/errors.h"

namespace qv::jetstream {

enum class StoreCode : uint8_t {
  InvalidKVBucketName,
  InvalidKVKeyName,
  BucketNotFound,
  KeyNotFound,
  KeyDeleted,
  InvalidOperation,
  InvalidOSBucketName,
  InvalidOSObjectName,
  ObjectNotFound,
  ChunkMismatch,
  DigestMismatch,
  ObjectTruncated,
  ObjectDigestMismatch,
  ObjectTooLarge,
};
const char* errorName(StoreCode c);

class StoreError {
 public:
  enum class Kind : uint8_t { Store, JetStream, Decode, Nats };

  // Result<void, StoreError> needs a default; it is never reported as such.
  StoreError() : StoreError(Error::UnknownError) {}
  StoreError(StoreCode c) : kind_(Kind::Store), code_(static_cast<uint16_t>(c)) {}
  StoreError(Error e) : kind_(Kind::JetStream), code_(static_cast<uint16_t>(e)) {}
  StoreError(DecodeError e) : kind_(Kind::Decode), code_(static_cast<uint16_t>(e)) {}
  StoreError(nats::Error e) : kind_(Kind::Nats), code_(static_cast<uint16_t>(e)) {}

  Kind kind() const { return kind_; }
  bool operator==(const StoreError& o) const { return kind_ == o.kind_ && code_ == o.code_; }
  bool operator==(StoreCode c) const { return *this == StoreError(c); }
  bool operator==(Error e) const { return *this == StoreError(e); }
  bool operator==(DecodeError e) const { return *this == StoreError(e); }
  bool operator==(nats::Error e) const { return *this == StoreError(e); }

 private:
  friend const char* errorName(const StoreError& e);
  Kind kind_;
  uint16_t code_;
};
const char* errorName(const StoreError& e);

}  // namespace qv::jetstream

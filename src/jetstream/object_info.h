// The object-store layout without a connection: bucket and object name
// rules, stream and subject names, the metadata record and its JSON, the
// digest text and a running SHA-256.
//
// Layout, for bucket B and object name N: stream "OBJ_B" with the subjects
// "$O.B.C.>" (chunks) and "$O.B.M.>" (metadata). An object's bytes are a run
// of chunk messages on "$O.B.C.<nuid>"; its newest metadata message on
// "$O.B.M.<N in URL-safe base64 with padding>" names the current run.
// Pure functions and plain values; any thread.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jetstream/decode.h"
#include "jetstream/store_errors.h"
#include "platform/result.h"

struct evp_md_ctx_st;

namespace qv::jetstream {

constexpr uint32_t kDefaultChunkSize = 131072;

// 1 to 255 bytes of ASCII letters, digits, "_" and "-": InvalidOSBucketName.
Result<void, StoreError> validateOSBucketName(std::string_view bucket);

std::string objectStreamName(std::string_view bucket);    // "OBJ_" + B
std::string chunkSubjectPrefix(std::string_view bucket);  // "$O." + B + ".C."
std::string metaSubjectPrefix(std::string_view bucket);   // "$O." + B + ".M."
// URL-safe base64 with "=" padding: every byte of a name becomes subject-safe.
std::string encodeObjectName(std::string_view name);

// "SHA-256=" + the padded URL-safe base64 of the digest: 52 characters.
std::string digestText(const std::array<uint8_t, 32>& digest);

// SHA-256 fed piece by piece. One thread at a time; finish() once.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  std::array<uint8_t, 32> finish();

 private:
  evp_md_ctx_st* ctx_;
};

struct ObjectMetaOptions {
  std::optional<uint32_t> max_chunk_size;
};

struct ObjectInfo {
  std::string name;
  std::optional<std::string> description;
  std::string bucket;
  std::string nuid;
  uint64_t size = 0;
  std::string digest;
  std::optional<ObjectMetaOptions> opts;
  uint32_t chunks = 0;
  bool deleted = false;
};

// Compact JSON, keys in the order name, description, options, bucket, nuid,
// size, chunks, digest, deleted; an absent description or options is left out.
std::string serializeObjectInfo(const ObjectInfo& info);
// Keys in any order, unknown keys skipped: MissingField for a missing name,
// bucket or nuid, DuplicateField for a repeated key, the reader's error for a
// value of the wrong kind or bad JSON.
Result<ObjectInfo, DecodeError> parseObjectInfo(std::string_view json);

}  // namespace qv::jetstream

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
#include <algorithm>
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

// A whole object of `declared` bytes from `read` (a reader's read: bytes
// placed in the buffer, 0 at the end). The metadata's size is trusted for no
// more than a first reservation of at most kFirstReservation bytes; the
// buffer then doubles as the chunks fill it, never past the declared size.
// Fewer bytes than declared answer `too_few`; more, ChunkMismatch. Errors of
// `read` come back as they are.
inline constexpr uint64_t kFirstReservation = uint64_t{16} << 20;
template <class Read>
Result<std::string, StoreError> readDeclared(uint64_t declared, StoreError too_few, Read&& read) {
  std::string out;
  out.resize(static_cast<size_t>(std::min(declared, kFirstReservation)));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got == declared) {
        char past;
        auto more = read(&past, 1);
        if (!more) return unexpected(more.error());
        if (*more > 0) return unexpected(StoreCode::ChunkMismatch);
        break;
      }
      out.resize(static_cast<size_t>(std::min<uint64_t>(declared, std::max<uint64_t>(2 * out.size(), 1))));
    }
    auto n = read(out.data() + got, out.size() - got);
    if (!n) return unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  if (got < declared) return unexpected(too_few);
  return out;
}

}  // namespace qv::jetstream

// Object-store names, metadata JSON and digests.
#include "jetstream/object_info.h"

#include <openssl/evp.h>

#include <new>

#include "platform/base64.h"
#include "platform/json.h"

namespace qv::jetstream {

// Builds the names used by an object bucket, converts the metadata record to and from JSON, and
// computes SHA-256 digests. The name builders only join strings, so the bucket should have passed
// validateOSBucketName first, while encodeObjectName takes any bytes. A digest comes from feeding
// Sha256Stream piece by piece, calling finish once and giving the result to digestText.
Result<void, StoreError> validateOSBucketName(std::string_view bucket) {
  if (bucket.empty() || bucket.size() > 255) return unexpected(StoreCode::InvalidOSBucketName);
  for (char c : bucket) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return unexpected(StoreCode::InvalidOSBucketName);
  }
  return {};
}

std::string objectStreamName(std::string_view bucket) { return "OBJ_" + std::string(bucket); }
std::string chunkSubjectPrefix(std::string_view bucket) { return "$O." + std::string(bucket) + ".C."; }
std::string metaSubjectPrefix(std::string_view bucket) { return "$O." + std::string(bucket) + ".M."; }
std::string encodeObjectName(std::string_view name) { return platform::base64UrlEncode(name, true); }

std::string digestText(const std::array<uint8_t, 32>& digest) {
  // The prefix has 8 characters; 32 bytes make 11 base64 groups of 4, the last padded with one
  // "=", so 44 more and 52 in total.
  return "SHA-256=" +
         platform::base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), true);
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    // The destructor doesn't run when a constructor throws, so the context is released here.
    // EVP_MD_CTX_free accepts null, which covers a failed allocation too.
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

void Sha256Stream::update(std::string_view bytes) {
  // Cannot fail for SHA-256 once initialised.
  if (!bytes.empty()) EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}

std::array<uint8_t, 32> Sha256Stream::finish() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  // Finalising ends the computation: the context takes no further update or finish without a new
  // initialisation, which this class doesn't offer.
  EVP_DigestFinal_ex(ctx_, out.data(), &len);
  return out;
}

std::string serializeObjectInfo(const ObjectInfo& info) {
  json::Object o;
  o.append("name", info.name);
  if (info.description) o.append("description", *info.description);
  if (info.opts) {
    json::Object opts;
    // Options without a chunk size are written as {"max_chunk_size":null}, which stays distinct
    // from having no "options" key at all.
    opts.append("max_chunk_size",
                info.opts->max_chunk_size ? json::Value(*info.opts->max_chunk_size) : json::Value(nullptr));
    o.append("options", std::move(opts));
  }
  o.append("bucket", info.bucket);
  o.append("nuid", info.nuid);
  o.append("size", u64Json(info.size));
  o.append("chunks", json::Value(info.chunks));
  o.append("digest", info.digest);
  o.append("deleted", info.deleted);
  return json::toString(json::Value(std::move(o)));
}

Result<ObjectInfo, DecodeError> parseObjectInfo(std::string_view text) {
  auto value = parseAnswerJson(text);
  if (!value) return unexpected(value.error());
  if (!value->isObject()) return unexpected(DecodeError::UnexpectedToken);
  ObjectInfo info;
  Fields f(*value);
  f.req("name", info.name);
  f.opt("description", info.description);
  // A null "options" reads as absent and leaves info.opts empty; another value that isn't an
  // object is refused.
  if (const json::Value* opts = f.member("options"); opts && !opts->isNull()) {
    if (!opts->isObject()) return unexpected(DecodeError::UnexpectedToken);
    Fields inner(*opts);
    ObjectMetaOptions o;
    inner.opt("max_chunk_size", o.max_chunk_size);
    // The nested reader keeps its own error state, which the final check on `f` doesn't see, so it
    // is tested before its values are taken over.
    if (!inner.ok()) return unexpected(inner.error());
    info.opts = o;
  }
  f.req("bucket", info.bucket);
  f.req("nuid", info.nuid);
  f.def("size", info.size);
  f.def("chunks", info.chunks);
  f.def("digest", info.digest);
  f.def("deleted", info.deleted);
  // The field calls above record faults rather than return them, so `info` may be incomplete until
  // this check has passed.
  if (!f.ok()) return unexpected(f.error());
  return info;
}

}  // namespace qv::jetstream

// Bucket handles, the key and bucket rules and reading one key.
#include "jetstream/kv.h"

namespace qv::jetstream {
namespace {

// Checks bucket and key names, binds bucket handles and reads a key's newest entry. Both ways of
// opening a bucket end in KV::init, which derives the stream name and subject prefix that reads
// rely on; kvBucket first asks the server for the stream. A read runs from the key check to a
// direct get by last subject, then checks the answer's subject and operation, and get adds the
// deletion test on top.
bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// An error answer of the server: its mapped code, or UnknownError for a code
// without a name. The API codes follow the layer's own errors in the enum.
bool isApiError(Error e) {
  // Depends on the enum's order: a local error placed after AccountResourcesExceeded would count
  // as a server answer, and kvBucket would report it as BucketNotFound.
  return e == Error::UnknownError || static_cast<uint16_t>(e) >= static_cast<uint16_t>(Error::AccountResourcesExceeded);
}

}  // namespace

const char* kvOperationName(KVOperation op) {
  switch (op) {
    case KVOperation::PUT:
      return "PUT";
    case KVOperation::DEL:
      return "DEL";
    case KVOperation::PURGE:
      return "PURGE";
  }
  // Reached only by a value outside the three enumerators.
  return "PUT";
}

Result<void, StoreError> validateKVBucketName(std::string_view bucket) {
  if (bucket.empty() || bucket.size() > 255) return unexpected(StoreCode::InvalidKVBucketName);
  for (char c : bucket) {
    if (!isAsciiAlnum(c) && c != '-' && c != '_') return unexpected(StoreCode::InvalidKVBucketName);
  }
  return {};
}

Result<void, StoreError> validateKVKeyName(std::string_view key) {
  if (key.empty() || key.size() > 255) return unexpected(StoreCode::InvalidKVKeyName);
  if (key.front() == '.' || key.back() == '.') return unexpected(StoreCode::InvalidKVKeyName);
  if (key.starts_with("_kv")) return unexpected(StoreCode::InvalidKVKeyName);
  size_t token_length = 0;
  for (char c : key) {
    if (c == '.') {
      // No characters since the last dot means an empty token: "a..b" has length 1 at its first
      // dot, 0 at the second, and fails there.
      if (token_length == 0) return unexpected(StoreCode::InvalidKVKeyName);
      token_length = 0;
      continue;
    }
    if (!isAsciiAlnum(c) && c != '-' && c != '/' && c != '_' && c != '=') {
      return unexpected(StoreCode::InvalidKVKeyName);
    }
    ++token_length;
  }
  return {};
}

Result<KVOperation, StoreError> entryOperation(const nats::Message& msg) {
  if (auto op = msg.headerGet("KV-Operation")) {
    if (*op == "PUT") return KVOperation::PUT;
    if (*op == "DEL") return KVOperation::DEL;
    if (*op == "PURGE") return KVOperation::PURGE;
    return unexpected(StoreCode::InvalidOperation);
  }
  if (auto reason = msg.headerGet("Nats-Marker-Reason")) {
    if (*reason == "Remove") return KVOperation::DEL;
    if (*reason == "MaxAge" || *reason == "Purge") return KVOperation::PURGE;
  }
  // A marker reason not matched above also lands here, so unlike an unknown "KV-Operation" value
  // it gives a put, not an error.
  return KVOperation::PUT;
}

Result<KV, StoreError> KV::init(const JetStream& js, std::string_view bucket) {
  if (auto r = validateKVBucketName(bucket); !r) return unexpected(r.error());
  KV kv(js);
  kv.bucket_name = bucket;
  kv.stream_name = "KV_" + kv.bucket_name;
  kv.subject_prefix = "$KV." + kv.bucket_name + ".";
  return kv;
}

Result<KV, StoreError> kvBind(const JetStream& js, std::string_view bucket) { return KV::init(js, bucket); }

Result<KV, StoreError> kvBucket(const JetStream& js, std::string_view bucket) {
  // Tested ahead of KV::init because the name goes into a server request first.
  if (auto r = validateKVBucketName(bucket); !r) return unexpected(r.error());
  auto info = js.getStreamInfo("KV_" + std::string(bucket));
  if (!info) {
    if (isApiError(info.error())) return unexpected(StoreCode::BucketNotFound);
    return unexpected(info.error());
  }
  return KV::init(js, bucket);
}

Result<KVEntry, StoreError> KV::getRawEntry(std::string_view key) const {
  // The permitted characters leave out "*" and ">", so the subject built below names one key and
  // can't act as a wildcard.
  if (auto r = validateKVKeyName(key); !r) return unexpected(r.error());
  GetMsgOptions options;
  options.last_by_subj = subject_prefix + std::string(key);
  options.direct = true;
  auto msg = js.getMsg(stream_name, options);
  if (!msg) {
    if (msg.error() == Error::MessageNotFound) return unexpected(StoreCode::KeyNotFound);
    return unexpected(msg.error());
  }
  // An answer that does not name a key of this bucket is unreadable, not a
  // value (a direct-get answer names its subject in a header).
  if ((*msg)->subject.size() <= subject_prefix.size() || !(*msg)->subject.starts_with(subject_prefix)) {
    // For bucket B the prefix "$KV.B." has 6 characters, so a subject needs at least 7 to leave a
    // non-empty key.
    return unexpected(Error::InvalidSubject);
  }
  auto op = entryOperation(**msg);
  if (!op) return unexpected(op.error());
  KVEntry entry;
  entry.created = (*msg)->time;
  entry.bucket = bucket_name;
  entry.revision = (*msg)->seq;
  entry.operation = *op;
  entry.msg = std::move(*msg);
  // The views are taken after the move, through the pointer the entry now owns; `msg` has been
  // moved from by this point.
  entry.key = std::string_view(entry.msg->subject).substr(subject_prefix.size());
  entry.value = entry.msg->data();
  return entry;
}

Result<KVEntry, StoreError> KV::get(std::string_view key) const {
  auto entry = getRawEntry(key);
  if (!entry) return entry;
  if (entry->isDeleted()) return unexpected(StoreCode::KeyDeleted);
  return entry;
}

}  // namespace qv::jetstream

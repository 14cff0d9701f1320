// Key-value buckets: the name rules, the operation of an entry, bucket
// handles and reading a key's newest entry. A bucket B is the stream "KV_B";
// key K lives on the subject "$KV.B.K". Nothing here writes into a bucket.
//
// Ownership: a KV is a plain value holding a JetStream copy (whose
// connection must outlive it) and its three names. A KVEntry owns its
// message; `key` and `value` view into it and `bucket` views into the KV,
// which must outlive the entry. Threads: one thread at a time per handle.
// Errors: InvalidKVBucketName, InvalidKVKeyName, BucketNotFound, KeyNotFound,
// KeyDeleted, InvalidOperation, and the JetStream errors of the requests.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jetstream/jetstream.h"
#include "jetstream/store_errors.h"
#include "nats/message.h"

namespace qv::jetstream {

enum class KVOperation : uint8_t { PUT = 0, DEL = 1, PURGE = 2 };
const char* kvOperationName(KVOperation op);

// 1 to 255 bytes of ASCII letters, digits, "-" and "_".
Result<void, StoreError> validateKVBucketName(std::string_view bucket);
// 1 to 255 bytes; no "." at either end; not starting "_kv"; "."-separated
// non-empty tokens of ASCII letters, digits, "-", "/", "_", "=".
Result<void, StoreError> validateKVKeyName(std::string_view key);

// The operation a stored message stands for, from its "KV-Operation" header,
// else its "Nats-Marker-Reason" header ("Remove" a delete, "MaxAge" and
// "Purge" a purge), else a put. Another "KV-Operation" value:
// InvalidOperation.
Result<KVOperation, StoreError> entryOperation(const nats::Message& msg);

struct KVEntry {
  uint64_t created = 0;  // nanoseconds since the epoch
  std::string_view bucket;
  std::string_view key;
  std::string_view value;
  uint64_t revision = 0;
  uint64_t delta = 0;  // entries still pending for the watcher after this one
  nats::MessagePtr msg;
  KVOperation operation = KVOperation::PUT;

  bool isDeleted() const { return operation != KVOperation::PUT; }
};

class KVWatcher;
struct WatchOptions {
  bool include_history = false;
  bool ignore_deletes = false;
  bool meta_only = false;
  bool updates_only = false;
};

class KV {
 public:
  // Binds without asking the server.
  static Result<KV, StoreError> init(const JetStream& js, std::string_view bucket);

  // The newest entry of `key`: KeyNotFound when there is none, KeyDeleted
  // when it is a delete or purge marker.
  Result<KVEntry, StoreError> get(std::string_view key) const;
  // The same without the deletion check.
  Result<KVEntry, StoreError> getRawEntry(std::string_view key) const;

  // An ephemeral push consumer over every key (kv_watch.cc), kept by the
  // server through outages of up to 15 minutes.
  Result<std::unique_ptr<KVWatcher>, StoreError> watchAll(const WatchOptions& options) const;
  // The live keys, distinct, in arrival order. Ends at the end of the
  // current entries, or with the keys read so far when no entry comes
  // within `per_entry` before that.
  Result<std::vector<std::string>, StoreError> keys(
      const TimeoutValue& per_entry = TimeoutValue::duration(5'000'000'000)) const;

  JetStream js;
  std::string bucket_name;
  std::string stream_name;     // "KV_" + bucket
  std::string subject_prefix;  // "$KV." + bucket + "."

 private:
  explicit KV(const JetStream& js) : js(js) {}
  // `long_lived`: the watch may outlast an outage (watchAll), rather than
  // read the current entries once (keys).
  Result<std::unique_ptr<KVWatcher>, StoreError> watch(const WatchOptions& options, bool long_lived) const;
};

// Opens a bucket that must exist (its stream is looked up): a JetStream API
// refusal becomes BucketNotFound; other errors pass unchanged.
Result<KV, StoreError> kvBucket(const JetStream& js, std::string_view bucket);
// KV::init.
Result<KV, StoreError> kvBind(const JetStream& js, std::string_view bucket);

}  // namespace qv::jetstream

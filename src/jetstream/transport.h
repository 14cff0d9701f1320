// The sync client's gateway to the messaging layer: one NATS connection with
// the fixed client settings, the JetStream context over it, and one cached
// object-store handle. Key-value reads, object put and get, and the chunk
// pull (chunk_pull.h) go through it.
//
// Ownership: Transport::connect returns an owned, connected transport; its
// address must stay fixed (object pulls keep it). Destroying it drops the
// cached handle, then closes the connection and stops its tasks; every
// subscription made through it must be ended before. Messages and
// subscriptions it returns belong to the caller.
// Threads: publish, publishCore, lastBySubject, the subscribes and the
// key-value reads may be called from any thread; the object operations
// (objectStore, dropObjectStore, objectPutBytes, objectGetBytes) change the
// cache and are called from one thread at a time.
// Errors: connect passes the connection's errors on unchanged (nats::Error);
// the others give the errors of the operations they call (store_errors.h).
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jetstream/jetstream.h"
#include "jetstream/object_store.h"
#include "jetstream/store_errors.h"
#include "nats/options.h"

namespace qv::nats {
class Connection;
class Subscription;
}  // namespace qv::nats

namespace qv::jetstream {

struct ConnectOptions {
  std::string url;  // one URL or several separated by commas
  std::optional<std::string> creds_path;
  std::optional<std::string> creds;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string inbox_prefix;
  std::optional<std::string> js_domain;
  std::optional<std::string> ca_file;
  // Called on the connection's manager task each time it is back after a
  // loss; it must not block.
  std::function<void()> reconnected;
};

// TLS options carrying the CA file when one is given and any of the listed
// URLs uses "tls://" (any letter case); otherwise none, and the connection
// decides on TLS from the URL and the server. Every URL counts, not only the
// first: a CA file is honoured wherever the list names a TLS server.
std::optional<nats::TlsOptions> decideTls(std::string_view urls, const std::optional<std::string>& ca_file);
// The connection settings every transport uses.
nats::ConnectionOptions transportConnectionOptions(const ConnectOptions& options);

class Transport {
 public:
  // Connects and waits until the connection is up or has failed.
  static Result<std::unique_ptr<Transport>, StoreError> connect(const ConnectOptions& options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  nats::Connection& conn() { return *conn_; }
  const JetStream& js() const { return *js_; }

  // The cached handle for `bucket`, opened when needed (no server traffic).
  // Valid until objectStore with another bucket, dropObjectStore or
  // destruction. A failure leaves the cache empty.
  Result<ObjectStore*, StoreError> objectStore(std::string_view bucket);
  void dropObjectStore();

  // JetStream publish with a message id; waits for the acknowledgement. No
  // stream on the subject ("no responders") is met `resends` times with a
  // pause of 250 ms and another try, then answers NoStreamResponse.
  // `may_be_stored`, when given, is made true once a stream may hold the
  // message (PublishOptions::may_be_stored).
  Result<void, StoreError> publish(std::string_view subject, std::string_view data, std::string_view msg_id,
                                   uint32_t resends = 2, bool* may_be_stored = nullptr);
  // The newest stored message on `subject`, as the stream's leader answers
  // it: a direct get may be answered by any copy, one that lags or one on a
  // server that stopped answering, whose silence costs the whole time-out.
  // MessageNotFound when none is stored.
  Result<nats::MessagePtr, StoreError> lastBySubject(std::string_view stream, std::string_view subject);
  // A plain synchronous subscription; the caller ends it with deinit().
  Result<nats::Subscription*, StoreError> subscribeSync(std::string_view subject);
  // The same in a queue group: each message goes to one member of `queue`.
  Result<nats::Subscription*, StoreError> queueSubscribeSync(std::string_view subject, std::string_view queue);
  // A plain publish, no acknowledgement.
  Result<void, StoreError> publishCore(std::string_view subject, std::string_view data);

  // The value of the key's newest entry; none when the key has no entry,
  // the entry is a delete or purge marker, or the key breaks the key rules.
  // Every other failure (time-out, no responders, closed connection,
  // unreadable answer, API error) is an error.
  Result<std::optional<std::string>, StoreError> kvGet(std::string_view bucket, std::string_view key);
  // The bucket's live keys (KV::keys on a looked-up bucket).
  Result<std::vector<std::string>, StoreError> kvKeys(std::string_view bucket);

  // Creates the bucket's stream when missing (the outcome is not looked
  // at), then stores the object, replacing one of the same name.
  Result<void, StoreError> objectPutBytes(std::string_view bucket, std::string_view name, std::string_view bytes,
                                          uint64_t max_age_ns);
  // ObjectTooLarge for an object whose metadata gives more than max_size bytes.
  Result<std::string, StoreError> objectGetBytes(std::string_view bucket, std::string_view name,
                                                 uint64_t max_size = UINT64_MAX);

 private:
  Transport() = default;

  std::unique_ptr<nats::Connection> conn_;
  std::optional<JetStream> js_;
  // Object operations only; present exactly when os_bucket_ is not empty.
  std::optional<ObjectStore> os_;
  std::string os_bucket_;
};

}  // namespace qv::jetstream

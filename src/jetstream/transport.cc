// Transport: connection settings, the TLS choice, connect and teardown, the
// pass-through operations, the object-store cache and key-value reads.
#include "jetstream/transport.h"

#include "jetstream/kv.h"
#include "nats/connection.h"
#include "nats/subscription.h"

namespace qv::jetstream {
namespace {

bool startsWithTls(std::string_view url) {
  while (!url.empty() && (url.front() == ' ' || url.front() == '\t')) url.remove_prefix(1);
  if (url.size() < 6) return false;
  static constexpr char kScheme[] = "tls://";
  for (size_t i = 0; i < 6; ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<nats::TlsOptions> decideTls(std::string_view urls, const std::optional<std::string>& ca_file) {
  if (!ca_file) return std::nullopt;
  // Every listed URL counts: a CA file must not be dropped because the
  // first server of the list happens to be a plain one.
  bool any_tls = false;
  size_t start = 0;
  while (start <= urls.size()) {
    size_t comma = urls.find(',', start);
    std::string_view one = urls.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (startsWithTls(one)) any_tls = true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!any_tls) return std::nullopt;
  nats::TlsOptions tls;
  tls.ca_file = *ca_file;
  return tls;
}

nats::ConnectionOptions transportConnectionOptions(const ConnectOptions& options) {
  nats::ConnectionOptions o;
  o.timeout = platform::Timeout::after(std::chrono::seconds(5));
  o.reconnect.reconnect_wait = std::chrono::seconds(2);
  o.reconnect.reconnect_jitter = std::chrono::milliseconds(100);
  o.reconnect.reconnect_jitter_tls = std::chrono::seconds(1);
  o.reconnect.reconnect_buf_size = 8388608;
  o.reconnect.custom_reconnect_delay_cb = nullptr;
  // The largest 32-bit unsigned value: at two seconds a try, some 272 years of attempts.
  o.reconnect.max_reconnect = 4294967295u;
  o.reconnect.allow_reconnect = true;
  o.ping_interval = std::chrono::seconds(120);
  o.name = std::nullopt;
  o.callbacks = {};
  // The function is copied into the lambda because `options` is only borrowed for this call, while
  // a reconnect can come much later. It is set only when given, since calling an empty
  // std::function throws.
  if (options.reconnected) o.callbacks.reconnected_cb = [cb = options.reconnected](nats::Connection&) { cb(); };
  o.max_scratch_size = 10485760;
  o.write_buffer_limit = 8388608;
  o.user = options.user;
  o.password = options.password;
  // Both credential sources are handed on; when both are set, buildConnect reads the file and
  // ignores the text.
  o.user_creds = options.creds_path;
  o.user_creds_content = options.creds;
  o.inbox_prefix = options.inbox_prefix;
  o.tls = decideTls(options.url, options.ca_file);
  o.max_pings_out = 2;
  o.verbose = false;
  o.send_asap = false;
  o.trace = false;
  // buildConnect asks for this only when the server supports headers. It lets a request on a
  // subject nobody serves fail at once instead of running into its time-out.
  o.no_responders = true;
  return o;
}

Result<std::unique_ptr<Transport>, StoreError> Transport::connect(const ConnectOptions& options) {
  // Plain new, because the constructor is private and std::make_unique could not reach it.
  std::unique_ptr<Transport> t(new Transport());
  t->conn_ = std::make_unique<nats::Connection>(transportConnectionOptions(options));
  // A failed connect leaves the connection closed; destroying the transport
  // then stops its tasks, so nothing outlives this call.
  if (auto r = t->conn_->connect(options.url); !r) return unexpected(r.error());
  JetStreamOptions js_options;
  js_options.request_timeout = TimeoutValue::duration(5'000'000'000);
  js_options.domain = options.js_domain;
  // Made only once the connection is up, so js() may be used on a returned transport but not on
  // one whose connect failed.
  t->js_.emplace(*t->conn_, std::move(js_options));
  return t;
}

// Takes things down in the reverse order of their making: the object store was opened from js_,
// and js_ was built on the connection. After a failed connect the first two are empty and
// resetting them does nothing.
Transport::~Transport() {
  dropObjectStore();
  js_.reset();
  conn_.reset();
}

Result<ObjectStore*, StoreError> Transport::objectStore(std::string_view bucket) {
  if (os_ && os_bucket_ == bucket) return &*os_;
  // Dropped before the new bucket is opened, so a failed init cannot leave the old handle cached.
  // The pointer returned leads into os_ itself, which is why a change of bucket ends earlier ones.
  dropObjectStore();
  auto os = ObjectStore::init(*js_, bucket, kDefaultChunkSize);
  if (!os) return unexpected(os.error());
  os_.emplace(std::move(*os));
  // Set only after init succeeded, so the name and the handle are present or absent together.
  os_bucket_ = bucket;
  return &*os_;
}

void Transport::dropObjectStore() {
  os_.reset();
  os_bucket_.clear();
}

Result<void, StoreError> Transport::publish(std::string_view subject, std::string_view data, std::string_view msg_id,
                                            uint32_t resends, bool* may_be_stored) {
  PublishOptions options;
  options.msg_id = std::string(msg_id);
  // In nanoseconds, the 250 ms pause. With the default of two resends that makes up to three tries
  // and 500 ms of pauses.
  options.retry_wait = 250'000'000;
  options.retry_attempts = resends;
  options.may_be_stored = may_be_stored;
  // Resends carry the same message id, by which the stream drops a repeat inside its duplicate
  // window. Of the acknowledgement only success or failure is passed on.
  auto ack = js_->publish(subject, data, options);
  if (!ack) return unexpected(ack.error());
  return {};
}

Result<nats::MessagePtr, StoreError> Transport::lastBySubject(std::string_view stream, std::string_view subject) {
  GetMsgOptions options;
  options.last_by_subj = std::string(subject);
  auto msg = js_->getMsg(stream, options);
  // The stream's own get tells of no message by an error code: told here as
  // a direct get tells it.
  if (!msg && msg.error() == Error::NoMessageFound) return unexpected(Error::MessageNotFound);
  // Other failures go up unchanged, so a time-out is not mistaken for an empty subject.
  if (!msg) return unexpected(msg.error());
  return std::move(*msg);
}

Result<nats::Subscription*, StoreError> Transport::subscribeSync(std::string_view subject) {
  // The transport keeps no record of the subscription, so its destructor does not end it.
  auto sub = conn_->subscribeSync(subject);
  if (!sub) return unexpected(sub.error());
  return *sub;
}

Result<nats::Subscription*, StoreError> Transport::queueSubscribeSync(std::string_view subject,
                                                                      std::string_view queue) {
  auto sub = conn_->queueSubscribeSync(subject, queue);
  if (!sub) return unexpected(sub.error());
  return *sub;
}

Result<void, StoreError> Transport::publishCore(std::string_view subject, std::string_view data) {
  // Success does not mean that a subscriber or a stream received the message.
  auto r = conn_->publish(subject, data);
  if (!r) return unexpected(r.error());
  return {};
}

Result<std::optional<std::string>, StoreError> Transport::kvGet(std::string_view bucket, std::string_view key) {
  auto kv = kvBind(*js_, bucket);
  // A failed bind returns here, ahead of the mapping below, so it is reported as an error and not
  // as an absent key.
  if (!kv) return unexpected(kv.error());
  auto entry = kv->get(key);
  if (!entry) {
    // Only these mean "nothing stored under the key"; any other failure
    // says nothing about the key and must not read as its absence.
    const StoreError& e = entry.error();
    if (e == StoreCode::KeyNotFound || e == StoreCode::KeyDeleted || e == StoreCode::InvalidKVKeyName) {
      return std::optional<std::string>();
    }
    return unexpected(e);
  }
  return std::optional<std::string>(std::string(entry->value));
}

Result<std::vector<std::string>, StoreError> Transport::kvKeys(std::string_view bucket) {
  // Looks the bucket up, where kvGet merely binds to it.
  auto kv = kvBucket(*js_, bucket);
  if (!kv) return unexpected(kv.error());
  return kv->keys();
}

}  // namespace qv::jetstream

// Requests and the response manager.
#include "nats/request.h"

#include <charconv>

#include "nats/connection.h"
#include "nats/connection_internal.h"
#include "nats/nuid.h"
#include "nats/subscription.h"
#include "platform/log.h"

namespace qv::nats {

ResponseManager::ResponseManager(Connection& connection, std::string inbox_prefix)
    : connection_(connection), inbox_prefix_(std::move(inbox_prefix)) {}

Result<void> ResponseManager::ensureInitialized() {
  auto lock = platform::lockCancelable(pending_mutex_);
  if (!lock) return unexpected(Error::Canceled);
  if (is_closed_) return unexpected(Error::ConnectionClosed);
  if (resp_mux_) return {};
  auto id = nuid::next();
  std::string prefix = inbox_prefix_ + "." + std::string(id.data(), id.size()) + ".";
  std::string wildcard = prefix + "*";
  auto sub = connection_.subscribe(wildcard, [this](MessagePtr msg) { return responseHandler(std::move(msg)); });
  if (!sub) return unexpected(sub.error());
  resp_sub_prefix_ = std::move(prefix);
  resp_mux_ = *sub;
  log::debug(log::Scope::Nats, "Initialized response manager with prefix: {s}, wildcard: {s}",
             {resp_sub_prefix_.c_str(), wildcard.c_str()});
  return {};
}

Result<uint64_t> ResponseManager::createRequest() {
  auto lock = platform::lockCancelable(pending_mutex_);
  if (!lock) return unexpected(Error::Canceled);
  if (is_closed_) return unexpected(Error::ConnectionClosed);
  uint64_t rid = rid_counter_++;
  try {
    pending_responses_.emplace(rid, std::nullopt);
  } catch (const std::bad_alloc&) {
    return unexpected(Error::OutOfMemory);
  }
  return rid;
}

Result<std::string> ResponseManager::getReplySubject(uint64_t rid) {
  platform::Lock lock(pending_mutex_);
  return resp_sub_prefix_ + std::to_string(rid);
}

void ResponseManager::cleanupRequestInternal(Pending::iterator it) {
  pending_responses_.erase(it);  // a message still in the slot goes back to its pool
  pending_condition_.broadcast();
}

Result<MessagePtr> ResponseManager::waitForResponse(uint64_t rid, platform::Timeout timeout, const WakeMark& end,
                                                    const WakeMark& wake) {
  auto lock = platform::lockCancelable(pending_mutex_);
  if (!lock) return unexpected(Error::Canceled);
  if (is_closed_) return unexpected(Error::ConnectionClosed);
  auto deadline = timeout.deadline();
  while (true) {
    auto it = pending_responses_.find(rid);
    if (it == pending_responses_.end()) return unexpected(Error::UnknownRequest);
    if (it->second) {
      MessagePtr msg = std::move(*it->second);
      cleanupRequestInternal(it);
      if (msg->isNoResponders()) return unexpected(Error::NoResponders);
      return msg;
    }
    if (is_closed_) {
      cleanupRequestInternal(it);
      return unexpected(Error::ConnectionClosed);
    }
    // The waker adds to the count before wakeWaiters() takes this lock: a
    // wake is either seen here or ends the wait below.
    if (end.woken() || wake.woken()) return unexpected(Error::Interrupted);
    if (deadline && platform::MonoClock::now() >= *deadline) return unexpected(Error::Timeout);
    auto w = pending_condition_.wait(*lock, deadline, [&] {
      auto e = pending_responses_.find(rid);
      return is_closed_ || e == pending_responses_.end() || e->second.has_value() || end.woken() || wake.woken();
    });
    if (!w && w.error() == platform::TaskError::Canceled) return unexpected(Error::Canceled);
  }
}

void ResponseManager::cleanupRequest(uint64_t rid) {
  platform::Lock lock(pending_mutex_);
  auto it = pending_responses_.find(rid);
  if (it == pending_responses_.end()) return;
  cleanupRequestInternal(it);
  log::debug(log::Scope::Nats, "Cleaned up request map entry with rid: {d}", {static_cast<unsigned long long>(rid)});
}

void ResponseManager::dropKeptLocked(size_t room) {
  const platform::MonoTime now = platform::MonoClock::now();
  auto dropped = [&](const KeptEntry& e) {
    if (e.kept.deadline && now < *e.kept.deadline) return false;
    pending_responses_.erase(e.kept.rid);
    return true;
  };
  std::erase_if(kept_, dropped);
  while (kept_.size() > room) {
    pending_responses_.erase(kept_.front().kept.rid);
    kept_.erase(kept_.begin());
  }
}

void ResponseManager::keep(std::string key, const Kept& kept) {
  platform::Lock lock(pending_mutex_);
  if (is_closed_ || !pending_responses_.contains(kept.rid)) return;
  std::erase_if(kept_, [&](const KeptEntry& e) {
    if (e.key != key) return false;
    pending_responses_.erase(e.kept.rid);
    return true;
  });
  dropKeptLocked(kMaxKept - 1);
  try {
    kept_.push_back({std::move(key), kept});
  } catch (const std::bad_alloc&) {
    pending_responses_.erase(kept.rid);  // asked again when needed
  }
}

std::optional<ResponseManager::Kept> ResponseManager::takeKept(const std::string& key, uint64_t socket) {
  platform::Lock lock(pending_mutex_);
  dropKeptLocked(kMaxKept);
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->key != key) continue;
    const Kept kept = it->kept;
    kept_.erase(it);
    if (kept.socket == socket) return kept;
    pending_responses_.erase(kept.rid);
    return std::nullopt;
  }
  return std::nullopt;
}

Result<void> ResponseManager::watch(Subscription& sub) {
  platform::Lock lock(pending_mutex_);
  try {
    watched_.push_back(&sub);
  } catch (const std::bad_alloc&) {
    return unexpected(Error::OutOfMemory);
  }
  return {};
}

void ResponseManager::unwatch(Subscription& sub) {
  platform::Lock lock(pending_mutex_);
  std::erase(watched_, &sub);
}

std::optional<uint64_t> ResponseManager::extractRid(std::string_view subject) const {
  if (resp_sub_prefix_.empty() || subject.substr(0, resp_sub_prefix_.size()) != resp_sub_prefix_) return std::nullopt;
  std::string_view rest = subject.substr(resp_sub_prefix_.size());
  uint64_t rid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), rid);
  if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return rid;
}

Result<void> ResponseManager::responseHandler(MessagePtr msg) {
  auto lock = platform::lockCancelable(pending_mutex_);
  if (!lock) return unexpected(Error::Canceled);
  auto rid = extractRid(msg->subject);
  if (!rid) {
    log::warning(log::Scope::Nats, "Received response with invalid rid: {s}", {msg->subject.c_str()});
    return {};
  }
  if (is_closed_) return {};
  auto it = pending_responses_.find(*rid);
  if (it == pending_responses_.end()) {
    log::warning(log::Scope::Nats, "Received response for unknown rid: {d}", {static_cast<unsigned long long>(*rid)});
    return {};
  }
  if (it->second) {
    log::warning(log::Scope::Nats, "Received multiple responses for rid: {d}", {static_cast<unsigned long long>(*rid)});
    return {};
  }
  it->second = std::move(msg);
  pending_condition_.broadcast();
  return {};
}

void ResponseManager::wakeWaiters() {
  platform::Lock lock(pending_mutex_);
  pending_condition_.broadcast();
  for (Subscription* sub : watched_) sub->messages.wake();
}

void ResponseManager::close() {
  platform::Lock lock(pending_mutex_);
  if (is_closed_) return;
  is_closed_ = true;
  pending_condition_.broadcast();
}

void ResponseManager::deinit() {
  Subscription* mux;
  {
    platform::Lock lock(pending_mutex_);
    is_closed_ = true;
    mux = resp_mux_;
    resp_mux_ = nullptr;
    pending_condition_.broadcast();
  }
  if (mux) mux->deinit();
  platform::Lock lock(pending_mutex_);
  for (const KeptEntry& e : kept_) pending_responses_.erase(e.kept.rid);
  kept_.clear();
  if (!pending_responses_.empty()) {
    log::warning(log::Scope::Nats, "Cleaning up {d} remaining pending responses during shutdown",
                 {pending_responses_.size()});
    pending_responses_.clear();
  }
}

Result<MessagePtr> Connection::request(std::string_view subject, std::string_view data, platform::Timeout timeout,
                                       RequestOptions options) {
  auto msg = Message::create();
  if (!msg) return unexpected(msg.error());
  if (auto r = (*msg)->setSubject(subject); !r) return unexpected(r.error());
  if (auto r = (*msg)->setPayload(data, false); !r) return unexpected(r.error());
  return requestMsg(**msg, timeout, options);
}

void Connection::wakeRequests() { response_manager_->wakeWaiters(); }

namespace {

thread_local std::optional<RequestCap::Limit> t_request_cap;
thread_local RequestScope* t_request_scope = nullptr;

// A server answers within milliseconds: one that has sent nothing at all for
// this long while a request it must answer waits is asked with a PING, so a
// frozen one is given up this long after the request, not after its
// time-out.
constexpr std::chrono::seconds kQuietBeforePing{1};

}  // namespace

RequestScope::RequestScope(WakeMark end) : previous_(t_request_scope), counts_(this), end_(end) {
  t_request_scope = this;
}

RequestScope::RequestScope(WakeMark wake, std::optional<platform::MonoTime> until, std::chrono::nanoseconds grace,
                           const uint64_t* epoch)
    : previous_(t_request_scope), counts_(this), wake_(wake), until_(until), grace_(grace), epoch_(epoch) {
  if (previous_ != nullptr) end_ = previous_->end_;
  t_request_scope = this;
}

RequestScope::RequestScope(WithoutWake) : previous_(t_request_scope), counts_(this) {
  if (previous_ != nullptr) {
    counts_ = previous_->counts_;
    end_ = previous_->end_;
    until_ = previous_->until_;
    grace_ = previous_->grace_;
    epoch_ = previous_->epoch_;
  }
  t_request_scope = this;
}

RequestScope::~RequestScope() { t_request_scope = previous_; }

RequestScope* RequestScope::current() { return t_request_scope; }

std::optional<platform::MonoTime> RequestScope::bound() const {
  if (!until_) return std::nullopt;
  const platform::MonoTime least = platform::MonoClock::now() + grace_;
  return *until_ > least ? *until_ : least;
}

RequestCap::RequestCap(std::chrono::nanoseconds longest, bool while_silent) : previous_(t_request_cap) {
  t_request_cap = Limit{longest, while_silent};
}

RequestCap::~RequestCap() { t_request_cap = previous_; }

bool RequestCap::whileSilent() { return t_request_cap && t_request_cap->while_silent; }

platform::Timeout RequestCap::apply(platform::Timeout timeout, bool answering) {
  if (!t_request_cap || (t_request_cap->while_silent && answering)) return timeout;
  const platform::MonoTime capped = platform::MonoClock::now() + t_request_cap->longest;
  const auto own = timeout.deadline();
  return platform::Timeout::at(own && *own < capped ? *own : capped);
}

namespace {

// JetStream's API answers from what the server holds: the same request asked
// again would only bring the same answer later. Other requests (a publish, a
// service's) are never taken over.
bool keepable(const Message& msg) { return msg.subject.starts_with("$JS."); }

// What makes two requests the same for a scope that keeps them: the epoch it
// keeps them in, the subject, the headers and the body.
std::string keptKey(const Message& msg, uint64_t epoch) {
  const std::string_view headers = msg.rawHeaders().value_or("");
  std::string key = std::to_string(epoch);
  key.reserve(key.size() + msg.subject.size() + headers.size() + msg.data().size() + 3);
  key.append(1, '\n').append(msg.subject).append(1, '\n').append(headers).append(1, '\n').append(msg.data());
  return key;
}

}  // namespace

Result<MessagePtr> Connection::requestMsg(const Message& msg, platform::Timeout timeout, RequestOptions options) {
  ResponseManager& rm = *response_manager_;
  RequestScope* scope = RequestScope::current();
  const WakeMark end = scope != nullptr ? scope->end_ : WakeMark{};
  const bool scope_wakes = options.wake.count == nullptr && scope != nullptr;
  const WakeMark wake = scope_wakes ? scope->wake_ : options.wake;
  const bool keeps = scope_wakes && scope->epoch_ != nullptr && keepable(msg);
  auto ended = [&] {
    if (scope != nullptr) ++scope->counts_->ended_;
  };
  // Nothing is sent whose answer nobody would read: the server would do the
  // work (make a consumer, say) for nothing. A woken scope that keeps what
  // it asks reads it at a later poll.
  if (end.woken() || (wake.woken() && !keeps)) {
    ended();
    return unexpected(Error::Interrupted);
  }
  if (auto r = rm.ensureInitialized(); !r) return unexpected(r.error());
  std::string key;
  std::optional<ResponseManager::Kept> taken;
  if (keeps) {
    key = keptKey(msg, *scope->epoch_);
    taken = rm.takeKept(key, sockets_.load());
  }
  // One deadline for the whole call: a full write buffer must not make a
  // request of a few seconds block its caller for as long as it stays full.
  // A request taken over keeps the deadline it was sent with.
  const std::optional<platform::MonoTime> own =
      taken ? taken->deadline : RequestCap::apply(timeout, RequestCap::whileSilent() && answering()).deadline();
  std::optional<platform::MonoTime> deadline = own;
  bool scoped = false;  // the scope's bound ends the wait before the request's own
  if (scope != nullptr) {
    if (auto bound = scope->bound(); bound && (!deadline || *bound < *deadline)) {
      deadline = bound;
      scoped = true;
      ++scope->counts_->shortened_;
    }
  }
  if (scoped && !taken && platform::MonoClock::now() >= *deadline) {
    ended();
    return unexpected(Error::Timeout);
  }
  uint64_t rid = 0;
  uint64_t reads_before = 0;
  uint64_t socket = sockets_.load();
  if (taken) {
    rid = taken->rid;
    reads_before = taken->reads;
    socket = taken->socket;
  } else {
    auto created = rm.createRequest();
    if (!created) return unexpected(created.error());
    rid = *created;
  }
  struct Cleanup {
    ResponseManager& rm;
    uint64_t rid;
    bool kept = false;
    ~Cleanup() {
      if (!kept) rm.cleanupRequest(rid);
    }
  } cleanup{rm, rid};
  if (!taken) {
    if (options_.trace) {
      std::string limit = deadline ? formatDuration(*deadline - platform::MonoClock::now()) : std::string("none");
      log::debug(log::Scope::Nats, "Sending request message to {s} with timeout {s}", {msg.subject, limit});
    }
    auto reply = rm.getReplySubject(rid);
    if (!reply) return unexpected(reply.error());
    reads_before = reads_.load();
    socket = sockets_.load();
    // publishParts checks the subject (and the reply) before anything is queued.
    if (auto r = publishParts(msg.subject, *reply, &msg, msg.data(), deadline); !r) return unexpected(r.error());
    if (options.server_answers) watchQuiet(reads_before, platform::MonoClock::now() + kQuietBeforePing);
  }
  // Sent now, or by the call whose request this one took over.
  if (options.handed != nullptr) *options.handed = true;
  auto answer =
      rm.waitForResponse(rid, deadline ? platform::Timeout::at(*deadline) : platform::Timeout::none(), end, wake);
  const bool cut = !answer && (answer.error() == Error::Interrupted || (scoped && answer.error() == Error::Timeout));
  if (cut) ended();
  if (cut && keeps && !end.woken()) {
    rm.keep(std::move(key), {rid, own, reads_before, socket});
    cleanup.kept = true;
  }
  // Bytes that arrived meanwhile show the server alive, only slow with this
  // answer; silence since the request went out may be a server gone away.
  if (!answer && answer.error() == Error::Timeout && options.server_answers && reads_.load() == reads_before) {
    reads_at_timeout_.store(reads_before);
    probeSilence(reads_before);
  }
  return answer;
}

Result<MessagePtr> Connection::nextMsg(Subscription& sub, platform::Timeout timeout) {
  const RequestScope* scope = RequestScope::current();
  if (scope == nullptr) return sub.nextMsgTimeout(timeout);
  if (auto r = response_manager_->watch(sub); !r) return unexpected(r.error());
  struct Watched {
    ResponseManager& rm;
    Subscription& sub;
    ~Watched() { rm.unwatch(sub); }
  } watched{*response_manager_, sub};
  const auto deadline = timeout.deadline();
  const platform::Timeout until = deadline ? platform::Timeout::at(*deadline) : platform::Timeout::none();
  for (;;) {
    // Watched before this look: a wake after it wakes the queue.
    if (scope->woken()) return unexpected(Error::Interrupted);
    auto next = sub.nextMsgTimeout(until);
    if (next || next.error() != Error::Timeout) return next;
    if (scope->woken()) return unexpected(Error::Interrupted);
    // A queue woken for a wait that has ended since waits on.
    if (deadline && platform::MonoClock::now() >= *deadline) return next;
  }
}

}  // namespace qv::nats

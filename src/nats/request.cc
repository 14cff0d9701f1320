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

Result<MessagePtr> ResponseManager::waitForResponse(uint64_t rid, platform::Timeout timeout, const WakeMark& wake) {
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
    if (wake.woken()) {
      cleanupRequestInternal(it);
      return unexpected(Error::Interrupted);
    }
    if (deadline && platform::MonoClock::now() >= *deadline) {
      cleanupRequestInternal(it);
      return unexpected(Error::Timeout);
    }
    auto w = pending_condition_.wait(*lock, deadline, [&] {
      auto e = pending_responses_.find(rid);
      return is_closed_ || e == pending_responses_.end() || e->second.has_value() || wake.woken();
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

RequestScope::RequestScope(WakeMark wake, std::optional<platform::MonoTime> until, std::chrono::nanoseconds grace)
    : previous_(t_request_scope), wake_(wake), until_(until), grace_(grace) {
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

Result<MessagePtr> Connection::requestMsg(const Message& msg, platform::Timeout timeout, RequestOptions options) {
  ResponseManager& rm = *response_manager_;
  // One deadline for the whole call: a full write buffer must not make a
  // request of a few seconds block its caller for as long as it stays full.
  auto deadline = RequestCap::apply(timeout, RequestCap::whileSilent() && answering()).deadline();
  RequestScope* scope = RequestScope::current();
  const WakeMark wake = options.wake.count != nullptr || scope == nullptr ? options.wake : scope->wake();
  bool scoped = false;  // the scope's bound ends the wait before the request's own
  if (scope != nullptr) {
    if (auto bound = scope->bound(); bound && (!deadline || *bound < *deadline)) {
      deadline = bound;
      scoped = true;
      ++scope->shortened_;
    }
  }
  // Nothing is sent that could not be waited for: the server would do the
  // work (make a consumer, say) for an answer nobody reads.
  if (wake.woken()) {
    if (scope != nullptr) ++scope->ended_;
    return unexpected(Error::Interrupted);
  }
  if (scoped && platform::MonoClock::now() >= *deadline) {
    ++scope->ended_;
    return unexpected(Error::Timeout);
  }
  if (options_.trace) {
    std::string limit = deadline ? formatDuration(*deadline - platform::MonoClock::now()) : std::string("none");
    log::debug(log::Scope::Nats, "Sending request message to {s} with timeout {s}", {msg.subject, limit});
  }
  if (auto r = rm.ensureInitialized(); !r) return unexpected(r.error());
  auto rid = rm.createRequest();
  if (!rid) return unexpected(rid.error());
  struct Cleanup {
    ResponseManager& rm;
    uint64_t rid;
    ~Cleanup() { rm.cleanupRequest(rid); }
  } cleanup{rm, *rid};
  auto reply = rm.getReplySubject(*rid);
  if (!reply) return unexpected(reply.error());
  const uint64_t reads_before = reads_.load();
  // publishParts checks the subject (and the reply) before anything is queued.
  if (auto r = publishParts(msg.subject, *reply, &msg, msg.data(), deadline); !r) return unexpected(r.error());
  if (options.handed != nullptr) *options.handed = true;
  if (options.server_answers) watchQuiet(reads_before, platform::MonoClock::now() + kQuietBeforePing);
  auto answer = rm.waitForResponse(*rid, deadline ? platform::Timeout::at(*deadline) : platform::Timeout::none(), wake);
  if (!answer && scope != nullptr &&
      (answer.error() == Error::Interrupted || (scoped && answer.error() == Error::Timeout))) {
    ++scope->ended_;
  }
  // Bytes that arrived meanwhile show the server alive, only slow with this
  // answer; silence since the request went out may be a server gone away.
  if (!answer && answer.error() == Error::Timeout && options.server_answers && reads_.load() == reads_before) {
    reads_at_timeout_.store(reads_before);
    probeSilence(reads_before);
  }
  return answer;
}

}  // namespace qv::nats

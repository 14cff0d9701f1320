// The request multiplexer: one wildcard inbox subscription per connection
// (P.N.*), a numeric request id as the last token of each reply subject, and
// the answers routed to their waiting requests.
//
// Owned by its Connection. Safe for concurrent use: every field is guarded by
// pending_mutex_, which is taken before the connection's own mutex (the first
// request subscribes while holding it). The response handler runs on the
// wildcard subscription's handler task.
// Errors: ConnectionClosed, Timeout, NoResponders, UnknownRequest, Canceled,
// Interrupted, OutOfMemory, and the subscribe's errors.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "nats/errors.h"
#include "nats/message.h"
#include "platform/task.h"

namespace qv::nats {

class Connection;
class Subscription;
struct WakeMark;

class ResponseManager {
 public:
  ResponseManager(Connection& connection, std::string inbox_prefix);
  ResponseManager(const ResponseManager&) = delete;
  ResponseManager& operator=(const ResponseManager&) = delete;

  Result<void> ensureInitialized();
  Result<uint64_t> createRequest();
  Result<std::string> getReplySubject(uint64_t rid);
  // `wake` ends the wait with Interrupted once woken; wakeWaiters() has the
  // waiters look at it.
  Result<MessagePtr> waitForResponse(uint64_t rid, platform::Timeout timeout, const WakeMark& wake);
  void wakeWaiters();
  void cleanupRequest(uint64_t rid);
  Result<void> responseHandler(MessagePtr msg);
  std::optional<uint64_t> extractRid(std::string_view subject) const;
  // Wakes every waiter; later requests fail with ConnectionClosed.
  void close();
  // Ends the wildcard subscription and frees what is left.
  void deinit();

 private:
  using Pending = std::unordered_map<uint64_t, std::optional<MessagePtr>>;
  void cleanupRequestInternal(Pending::iterator it);

  Connection& connection_;
  const std::string inbox_prefix_;
  platform::Mutex pending_mutex_;  // guards everything below
  platform::Condition pending_condition_;
  std::string resp_sub_prefix_;
  Subscription* resp_mux_ = nullptr;
  Pending pending_responses_;
  uint64_t rid_counter_ = 0;
  bool is_closed_ = false;
};

}  // namespace qv::nats

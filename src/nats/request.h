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
#include <vector>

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
  // `end` and `wake` end the wait with Interrupted once woken; wakeWaiters()
  // has the waiters look at them. A request that did not get its answer
  // stays in the table until cleanupRequest or keep.
  Result<MessagePtr> waitForResponse(uint64_t rid, platform::Timeout timeout, const WakeMark& end,
                                     const WakeMark& wake);
  void wakeWaiters();
  void cleanupRequest(uint64_t rid);

  // A request whose wait was ended early, kept with the answer that may
  // still come until its own deadline (see RequestScope).
  struct Kept {
    uint64_t rid = 0;
    std::optional<platform::MonoTime> deadline;
    uint64_t reads = 0;   // the connection's read count when it was sent
    uint64_t socket = 0;  // the connection's socket count when it was sent
  };
  // Keeps `kept` under `key` (the request's bytes and the caller's epoch),
  // in place of one kept under the same key; the oldest go past kMaxKept.
  void keep(std::string key, const Kept& kept);
  // The request kept under `key`, if any, not yet past its deadline and
  // sent on the socket counted `socket` (one sent on an earlier socket may
  // never be answered); no longer kept then.
  std::optional<Kept> takeKept(const std::string& key, uint64_t socket);

  // Queues whose waits wakeWaiters() ends too (Connection::nextMsg).
  // OutOfMemory only.
  Result<void> watch(Subscription& sub);
  void unwatch(Subscription& sub);
  Result<void> responseHandler(MessagePtr msg);
  std::optional<uint64_t> extractRid(std::string_view subject) const;
  // Wakes every waiter; later requests fail with ConnectionClosed.
  void close();
  // Ends the wildcard subscription and frees what is left.
  void deinit();

 private:
  using Pending = std::unordered_map<uint64_t, std::optional<MessagePtr>>;
  void cleanupRequestInternal(Pending::iterator it);
  // Drops kept requests past their deadline, and the oldest beyond `room`.
  void dropKeptLocked(size_t room);

  static constexpr size_t kMaxKept = 32;
  struct KeptEntry {
    std::string key;
    Kept kept;
  };

  Connection& connection_;
  const std::string inbox_prefix_;
  platform::Mutex pending_mutex_;  // guards everything below
  platform::Condition pending_condition_;
  std::string resp_sub_prefix_;
  Subscription* resp_mux_ = nullptr;
  Pending pending_responses_;
  std::vector<KeptEntry> kept_;  // oldest first
  std::vector<Subscription*> watched_;
  uint64_t rid_counter_ = 0;
  bool is_closed_ = false;
};

}  // namespace qv::nats

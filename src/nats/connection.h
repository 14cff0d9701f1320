// A NATS connection: one socket at a time to one server of its pool, kept up
// by a manager task that dials, handshakes (INFO, CONNECT, PING/PONG), keeps
// the socket alive with PINGs and reconnects after failures.
//
// Status machine (every change under mutex_, followed by a status_cond_ broadcast):
//
//   initialized --connect()--> connecting --run loop: handshake done--> connected
//   connected --manager: socket ended--> reconnecting --run loop--> connected
//   connecting/connected/reconnecting --failTerminally()--> connection_failed
//   any but closed --close()--> closed (final)
//
// Ownership: the creator owns the Connection and must keep its address fixed
// while tasks or subscriptions refer to it; every Subscription must be ended
// (Subscription::deinit) before the Connection is destroyed. Messages returned
// by request() belong to the caller.
// Threads: safe for concurrent use by host threads; the manager, reader,
// flusher and handler tasks run inside. Callbacks run with no lock held.
// Errors: the nats::Error values; each operation names its own below.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nats/connect_json.h"
#include "nats/errors.h"
#include "nats/message.h"
#include "nats/options.h"
#include "nats/server_pool.h"
#include "nats/subscription.h"
#include "nats/write_buffer.h"
#include "platform/task.h"

namespace qv::nats {

class Parser;
class ResponseManager;
class Socket;
class IoWaker;
struct ExitSignal;
class TlsRuntime;
class ParserHandler;
class StreamReader;

enum class ConnectionStatus : uint8_t {
  initialized = 0,
  closed = 1,
  connecting = 2,
  connected = 3,
  reconnecting = 4,
  connection_failed = 5,
};
const char* statusName(ConnectionStatus s);

enum class HandshakeState : uint8_t {
  not_started = 0,
  waiting_for_info = 1,
  waiting_for_pong = 2,
  completed = 3,
  failed = 4,
};
const char* handshakeStateName(HandshakeState s);

enum class DrainState : uint8_t { not_draining = 0, draining_subs = 1, draining_pubs = 2, drain_complete = 3 };

// Shortens the requests the constructing thread makes while it lives: each
// waits at most `longest` (less when its own time-out is shorter). Scopes
// nest; the innermost holds. For a caller whose own wait is bounded (a poll)
// and which cannot afford a request's full time-out on a server gone quiet.
// With `while_silent`, only requests made while their connection does not
// answer are shortened: a server that answers, however slowly, is given the
// request's own time-out.
class RequestCap {
 public:
  explicit RequestCap(std::chrono::nanoseconds longest, bool while_silent = false);
  ~RequestCap();
  RequestCap(const RequestCap&) = delete;
  RequestCap& operator=(const RequestCap&) = delete;

  // The thread's cap applied to a request's own time-out, on a connection
  // that answers or not.
  static platform::Timeout apply(platform::Timeout timeout, bool answering = false);
  // Whether the thread's cap spares a connection that answers.
  static bool whileSilent();

  struct Limit {
    std::chrono::nanoseconds longest;
    bool while_silent;
  };

 private:
  std::optional<Limit> previous_;
};

// A count of wakes and the value a wait has seen: the wait ends once the
// count moves past it. Compared, never reset, so a wake that comes just
// before the wait begins still ends it. Whoever adds to the count then calls
// Connection::wakeRequests().
struct WakeMark {
  const std::atomic<uint64_t>* count = nullptr;
  uint64_t seen = 0;
  bool woken() const { return count != nullptr && count->load(std::memory_order_acquire) != seen; }
};

// Bounds the requests the constructing thread makes while it lives, and its
// waits for messages through Connection::nextMsg. Scopes nest; the innermost
// holds. One thread: a scope is the constructing thread's, and so are its
// counts.
//
// A call's scope (the `end` constructor): once `end` is woken (the client is
// closing), nothing more is sent and every wait ends, with Interrupted.
//
// A poll's scope, within its call's, whose `end` it keeps: a wake of `wake`
// ends waits too, and each request waits no longer than the later of `until`
// and its own start plus `grace` (less when its own time-out is shorter); one
// whose wait is over before it starts is not sent and answers Timeout. A
// JetStream API request whose wait the wake or the bound ended is kept, with
// the answer that may still come, until its own time-out; the same request
// made again while the caller's `epoch` stays as it was takes it over
// instead of asking again, and such requests are still sent once woken (other
// requests are not). So a poll woken often still gets what a slow server
// answers, a poll or two later.
//
// Work begun that a wake must not cut (the `WithoutWake` constructor): the
// enclosing scope without its wake; what it ends counts in the enclosing one.
class RequestScope {
 public:
  explicit RequestScope(WakeMark end);
  // `epoch` is read at each request; it must outlive the scope.
  RequestScope(WakeMark wake, std::optional<platform::MonoTime> until, std::chrono::nanoseconds grace,
               const uint64_t* epoch);
  struct WithoutWake {};
  explicit RequestScope(WithoutWake);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  static RequestScope* current();
  const WakeMark& end() const { return end_; }
  const WakeMark& wake() const { return wake_; }
  // Whether the end or the wake has come: a wait ends then.
  bool woken() const { return end_.woken() || wake_.woken(); }
  // The scope's bound for a request starting now.
  std::optional<platform::MonoTime> bound() const;
  // Requests whose wait the scope shortened, and how many of them it ended
  // (at its bound, on a wake or at the end) before their answer came.
  uint64_t shortened() const { return counts_->shortened_; }
  uint64_t ended() const { return counts_->ended_; }

 private:
  friend class Connection;
  RequestScope* previous_;
  RequestScope* counts_;  // this scope, or the enclosing one it counts in
  WakeMark end_;
  WakeMark wake_;
  std::optional<platform::MonoTime> until_;
  std::chrono::nanoseconds grace_{0};
  const uint64_t* epoch_ = nullptr;  // set: requests it ends are kept
  uint64_t shortened_ = 0;
  uint64_t ended_ = 0;
};

// What a request's wait means beyond its own answer.
struct RequestOptions {
  // The server itself must answer (JetStream API requests, acknowledged
  // publishes): a time-out with nothing heard from it since the request went
  // out then says the server may be away (see answering()). A service behind
  // the server may stay silent for reasons of its own, which say nothing about
  // the server.
  bool server_answers = true;
  // Ends the wait with Interrupted once woken, and sends nothing when it
  // already is (else the thread's RequestScope's wake, if any); the count
  // must outlive the request.
  WakeMark wake;
  // When set, made true once the request is handed to the connection to go
  // out: from then on the server may get it, answered or not. A request
  // refused before (woken, past its scope's bound, too large, the
  // connection closed) leaves it false.
  bool* handed = nullptr;
};

class Connection final : public SubscriptionHost {
 public:
  explicit Connection(ConnectionOptions options);
  // Closes, stops the manager task and frees everything the connection owns.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One or more comma-separated URLs. Returns once the first connection is up
  // (ok) or every server failed once (the handshake error, else
  // ConnectionFailed). Errors also: InvalidUrl, InvalidInboxPrefix,
  // MissingTlsKeyPair, credential errors, AlreadyConnected, ConnectionClosed,
  // Canceled. Every error leaves the connection closed.
  Result<void> connect(std::string_view urls);
  ConnectionStatus getStatus();
  // Replaces the credentials text used by later CONNECTs (a configured
  // credentials file still wins). Canceled only.
  Result<void> setCredsContent(std::string text);
  // Idempotent; does not wait for the manager task.
  void close();
  // The server's last authentication refusal since it last accepted a
  // handshake (the one that made the connection give up, if it did).
  std::optional<Error> finalAuthError();
  // The largest message the server takes (its INFO's max_payload; 0 before
  // the first INFO). A later server of the pool may announce another.
  int64_t maxPayload();
  // Whether the server can be expected to answer a request now: connected,
  // and no request the server itself must answer timed out with nothing
  // heard from the server since it was sent. A frozen server, or a peer gone
  // without closing the socket, leaves it open, so only a time-out shows it;
  // the next bytes the server sends (a late answer, a PONG, a reconnect)
  // clear that. Such a time-out also sends a PING at once, and so does such
  // a request still waiting after a second with nothing heard: with no byte
  // back within the connection's time-out the socket is stale and the
  // connection reconnects through its server pool.
  bool answering();
  // Reads that brought bytes from the server so far; taken before sending
  // something the server must answer by a time of its own, for awaitAnswer.
  uint64_t readCount() const { return reads_.load(); }
  // What was sent after `reads` (readCount() then) must be answered by
  // `due`, as the server answers a pull request when it expires: nothing
  // heard from the server by then counts as a request it left unanswered,
  // with the PING that follows (see answering()). The run loop looks at
  // `due` itself, so the caller need not be waiting then.
  void awaitAnswer(uint64_t reads, platform::MonoTime due);

  // Publishing: InvalidSubject, DrainInProgress, MaxPayload, ConnectionClosed,
  // Closed, OutOfMemory, Canceled.
  Result<void> publish(std::string_view subject, std::string_view data);
  Result<void> publishRequest(std::string_view subject, std::string_view reply, std::string_view data);
  // Publishes a prepared message (headers included); `reply` replaces the
  // message's own reply subject. Checks both subjects itself.
  Result<void> publishMsgInternal(const Message& msg, std::optional<std::string_view> reply = std::nullopt);

  // Subscribing: InvalidSubject, InvalidQueueName, ConnectionClosed,
  // OutOfMemory, Closed, Canceled; the caller ends the subscription with its
  // deinit().
  Result<Subscription*> subscribeSync(std::string_view subject);
  Result<Subscription*> queueSubscribeSync(std::string_view subject, std::string_view queue);
  using MsgHandlerFn = std::function<Result<void>(MessagePtr)>;
  Result<Subscription*> subscribe(std::string_view subject, MsgHandlerFn handler);

  // Requests through the connection's one wildcard inbox: the answer message,
  // or NoResponders, Timeout, ConnectionClosed, InvalidSubject, Canceled,
  // OutOfMemory, UnknownRequest, Interrupted (options.wake) and the
  // publication's errors. A RequestCap or RequestScope of the calling thread
  // shortens the wait.
  Result<MessagePtr> request(std::string_view subject, std::string_view data, platform::Timeout timeout,
                             RequestOptions options = {});
  Result<MessagePtr> requestMsg(const Message& msg, platform::Timeout timeout, RequestOptions options = {});
  // The next message of `sub`, one of this connection's that only the
  // calling thread reads: as Subscription::nextMsgTimeout, and ended with
  // Interrupted as a request of the thread's RequestScope would be.
  Result<MessagePtr> nextMsg(Subscription& sub, platform::Timeout timeout);
  // Has every waiting request, and every wait of nextMsg, look at its wake
  // count again. Any thread; takes the request table's lock, and the queue
  // locks of those waits, briefly.
  void wakeRequests();
  Result<MessagePtr> newMsg();
  Result<std::string> newInbox();

  const ConnectionOptions& options() const { return options_; }

  // ---- used by subscriptions, the parser and the tasks (not for hosts) ----
  void unsubscribe(Subscription& sub) override;
  Result<void> unsubscribeInternal(uint64_t sid);
  void unregisterSubscription(Subscription& sub);
  void removeSubscriptionInternal(uint64_t sid) override;
  void subscriptionCreated() override { live_subscriptions_.fetch_add(1); }
  void subscriptionDestroyed() override { live_subscriptions_.fetch_sub(1); }
  void releaseAfterHandler(Subscription& sub) override;
  void subscriptionDrainCompleted(Subscription& sub) override;
  void slowConsumer(Subscription& sub, uint64_t dropped_msgs) override;
  uint32_t liveSubscriptions() const { return live_subscriptions_.load(); }

  // Inbound handlers, run by the parser on the reader task.
  Result<void> processInfo(std::string_view json);
  // Messages in stream order, as the parser completed them.
  Result<void> processMsgs(std::span<MessagePtr> msgs);
  Result<void> processPing();
  Result<void> processPong();
  Result<void> processOK();
  Result<void> processErr(std::string_view text);

  // Pings and the publication drain.
  Result<void> checkAndSendPing();
  Result<void> sendDrainPing();
  void notifyPublishDrainComplete();

  // Test hooks.
  ServerInfo serverInfoForTest();
  std::vector<std::string> serverKeysForTest();
  uint64_t incomingPongsForTest();

 private:
  friend class ResponseManager;

  // connection.cc
  Result<void> checkCredentials();
  void failTerminally(bool fire_disconnected);
  void closeWaiters();
  void managerTask();
  // delivery.cc
  Result<void> deliverToSid(uint64_t sid, std::span<MessagePtr> msgs);
  // manager.cc
  Result<void> managerLoop();
  std::chrono::nanoseconds calculateReconnectDelay(uint32_t attempts);
  Result<bool> waitForReconnectDelay(std::chrono::nanoseconds delay);
  // run_loop.cc
  Result<void> runConnection(uint32_t& attempts);
  Result<Server*> selectNextServer();
  Result<void> waitForHandshakeCompletion(platform::Lock& lock);
  Result<void> resendSubscriptions();
  Result<void> liveWait(ExitSignal& exit);
  // When the run loop next has a check to make: the keep-alive PING, an
  // answer owed, or the end of a probe's wait; none when none is due.
  std::optional<platform::MonoTime> nextLiveCheck();
  // pings.cc: a PING after a request the server left unanswered (`reads`:
  // the reads counted when the request went out), and the run loop's look at
  // whether the server answered it in time (StaleConnection when it did not),
  // an owed answer missing at its time counting as such a request. A request
  // still waiting with nothing heard for a while has the PING sent earlier
  // (watchQuiet).
  void probeSilence(uint64_t reads);
  void probeSilenceLocked(uint64_t reads);
  void watchQuiet(uint64_t reads, platform::MonoTime at);
  Result<void> checkProbe();
  // reader.cc / flusher.cc
  void readerLoop(Socket& socket, TlsRuntime* tls, platform::Event& ready, ExitSignal& exit);
  Result<void> runReader(Socket& socket, TlsRuntime* tls, platform::Event& ready);
  // reader_tls.cc
  Result<void> runReaderTls(Socket& socket, TlsRuntime& rt, platform::Event& ready, IoWaker& waker,
                            ParserHandler& handlers);
  Result<void> readExpectedInfo(StreamReader& reader, ParserHandler& handlers);
  void failHandshakeIfWaiting(std::optional<Error> err);
  void flusherLoop(Socket& socket, TlsRuntime* tls, platform::Event& ready, ExitSignal& exit);
  Result<void> flusherIteration(Socket& socket, TlsRuntime* tls, IoWaker& waker);
  // handlers.cc
  Result<void> sendConnectAndPing();
  // publish.cc
  // Waits for room in the write buffer at most until `deadline` (Timeout).
  Result<void> publishParts(std::string_view subject, std::optional<std::string_view> reply,
                            const Message* with_headers, std::string_view data,
                            std::optional<platform::MonoTime> deadline = std::nullopt);
  Result<void> publishMsgAttempt(std::string_view subject, std::optional<std::string_view> reply,
                                 const Message* with_headers, std::string_view data, size_t& frame_size);
  // subscribe.cc
  Result<Subscription*> subscribeInternal(std::string_view subject, std::optional<std::string_view> queue,
                                          MsgHandlerFn handler);
  Result<void> registerSubscription(Subscription& sub);
  // Finishes the releases handed over by handler tasks, but none on the
  // calling task's own subscription.
  void finishHandlerReleases();

  bool finishedLocked() const {
    return status_ == ConnectionStatus::closed || status_ == ConnectionStatus::connection_failed;
  }

  // Constant after construction (user_creds_content aside, under mutex_).
  ConnectionOptions options_;

  // Locks, in the order they may be taken:
  //   response manager's pending mutex
  //   mutex_       status, handshake, server pool, server info, exit signal, pings
  //   subs_mutex_  subscription table
  //   a queue's or write buffer's own lock (pending_buffer_ before write_buffer_)
  // Neither connection lock is held while writing to the socket or calling a
  // host callback.
  platform::Mutex mutex_;
  platform::Condition status_cond_;
  platform::Condition handshake_cond_;
  platform::Condition pong_condition_;
  ConnectionStatus status_ = ConnectionStatus::initialized;
  bool connected_once_ = false;
  HandshakeState handshake_state_ = HandshakeState::not_started;
  std::optional<Error> handshake_error_;
  std::optional<Error> final_auth_error_;
  ServerPool server_pool_;
  Server* current_server_ = nullptr;
  ServerInfo server_info_;
  std::optional<TlsOptions> resolved_tls_;
  TlsRuntime* tls_rt_ = nullptr;
  ExitSignal* exit_signal_ = nullptr;
  // The TLS buffer block: made by the manager task for the first TLS socket,
  // reused by every later one, freed with the connection. Not under mutex_:
  // only the manager task allocates it, before that socket's tasks start.
  std::unique_ptr<uint8_t[]> tls_buffers_;
  uint64_t outgoing_pings_ = 0;
  uint64_t incoming_pongs_ = 0;
  // Reads that brought bytes from the server, and their count when a request
  // last timed out (kNoTimeout: none since the connection was made).
  static constexpr uint64_t kNoTimeout = UINT64_MAX;
  std::atomic<uint64_t> reads_{0};
  std::atomic<uint64_t> reads_at_timeout_{kNoTimeout};
  // Sockets that went live so far: a request sent on one the connection has
  // since left is not answered.
  std::atomic<uint64_t> sockets_{0};
  // The PING sent after a request went unanswered: the reads counted when it
  // was sent, and when the socket counts as stale if none came since.
  uint64_t probe_reads_ = 0;
  std::optional<platform::MonoTime> probe_deadline_;
  // A time by which something sent after `reads` reads must have brought a
  // byte from the server; any read since settles it. Only the earliest since
  // the last read is kept: one set after it is missed only if it is.
  struct SilenceWatch {
    uint64_t reads = 0;
    std::optional<platform::MonoTime> due;
    // Whether the run loop must be nudged: it may sleep past `at`.
    bool watch(uint64_t r, platform::MonoTime at);
    // The reads of a watch whose time passed with nothing heard (cleared
    // then, as is one settled).
    std::optional<uint64_t> missed(uint64_t reads_now, platform::MonoTime now);
  };
  SilenceWatch owed_;   // answers owed by a time (awaitAnswer): missing, a request left unanswered
  SilenceWatch quiet_;  // requests waiting: quiet for a while, a PING asks
  uint64_t drain_ping_id_ = 0;
  platform::MonoTime ping_time_;
  std::string scratch_;  // protocol lines built under mutex_

  platform::Mutex subs_mutex_;
  std::map<uint64_t, Subscription*> subscriptions_;  // each entry holds one reference
  // Released on their own handler task; finished by the next subscribe or the
  // destruction (linked through next_to_release).
  Subscription* released_by_handlers_ = nullptr;

  // Provide their own synchronization.
  std::unique_ptr<Parser> parser_;         // reader task only (reset by the run loop)
  std::shared_ptr<MessagePool> msg_pool_;  // messages the host builds (newMsg)
  ConcurrentWriteBuffer write_buffer_;
  ConcurrentWriteBuffer pending_buffer_;
  std::atomic<uint64_t> next_sid_{1};
  std::atomic<uint32_t> live_subscriptions_{0};
  std::atomic<DrainState> drain_state_{DrainState::not_draining};
  std::atomic<uint32_t> drain_subscription_count_{0};
  std::atomic<uint32_t> pings_out_{0};
  platform::Event drain_completion_;
  std::unique_ptr<ResponseManager> response_manager_;
  platform::TaskGroup manager_task_;
};

}  // namespace qv::nats

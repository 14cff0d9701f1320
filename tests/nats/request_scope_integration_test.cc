// A thread's RequestScope against a real nats-server: at the end of a call
// nothing more is sent and every wait ends; a wake in a poll's scope ends a
// request's wait, and the same request made again takes over the one asked
// before instead of asking again, unless the caller's epoch moved.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "nats/connection.h"
#include "nats/connection_fixture.h"
#include "nats/subscription.h"

namespace qv::nats {
namespace {

using namespace std::chrono_literals;
using qv::testing::NatsServer;
using testing::fastOptions;
using testing::LogCapture;
using testing::waitUntil;

// A JetStream-like subject nobody else answers: the scope keeps requests on
// "$JS." subjects only.
constexpr const char* kSubject = "$JS.TEST.slow";

class RequestScopeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qv::testing::NatsServerOptions plain;
    plain.jetstream = false;
    server_ = NatsServer::start(plain).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(client_.connect(server_->url()));
    ASSERT_TRUE(service_.connect(server_->url()));
    auto sub = service_.subscribeSync(kSubject);
    ASSERT_TRUE(sub);
    requests_ = *sub;
    // The server has the subscription once a round trip after it is answered.
    (void)service_.request("nobody.home", "", platform::Timeout::after(5s));
    responder_ = std::thread([this] {
      std::set<std::string> seen;
      while (!stop_.load()) {
        auto m = requests_->nextMsgTimeout(platform::Timeout::after(20ms));
        if (!m) continue;
        asked_.fetch_add(1);
        const std::string body((*m)->data());
        // A server that went away with the request: "lost ..." the first time.
        if (seen.insert(body).second && body.starts_with("lost")) continue;
        std::this_thread::sleep_for(300ms);  // a slow server
        (void)service_.publish(*(*m)->reply, "answer to " + body);
      }
    });
  }
  void TearDown() override {
    stop_.store(true);
    if (responder_.joinable()) responder_.join();
    if (requests_ != nullptr) requests_->deinit();
  }

  Result<MessagePtr> ask(std::string_view body, std::chrono::milliseconds timeout = 5s) {
    return client_.request(kSubject, body, platform::Timeout::after(timeout));
  }
  // Asks `body` in a poll's scope that a wake ends 50 ms in: Interrupted.
  void askWoken(std::string_view body, std::atomic<uint64_t>& wakes, const uint64_t& epoch) {
    const RequestScope poll({&wakes, wakes.load()}, std::nullopt, 0ns, &epoch);
    std::thread waker = wakeAfter(wakes, 50ms);
    auto answer = ask(body);
    waker.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), Error::Interrupted);
  }
  // Adds a wake from another thread once `after` has passed.
  std::thread wakeAfter(std::atomic<uint64_t>& count, std::chrono::milliseconds after) {
    return std::thread([this, &count, after] {
      std::this_thread::sleep_for(after);
      count.fetch_add(1);
      client_.wakeRequests();
    });
  }

  static NatsServer* server_;
  LogCapture quiet_logs_;
  Connection client_{fastOptions()};
  Connection service_{fastOptions()};
  Subscription* requests_ = nullptr;
  std::thread responder_;
  std::atomic<bool> stop_{false};
  std::atomic<int> asked_{0};
};
NatsServer* RequestScopeTest::server_ = nullptr;

TEST_F(RequestScopeTest, AWokenRequestIsTakenOverByTheSameRequestUntilTheEpochMoves) {
  std::atomic<uint64_t> wakes{0};
  uint64_t epoch = 7;
  {
    const RequestScope poll({&wakes, wakes.load()}, std::nullopt, 0ns, &epoch);
    std::thread waker = wakeAfter(wakes, 50ms);
    EXPECT_EQ(ask("a").error(), Error::Interrupted);
    waker.join();
    // Woken, the scope still asks (its answer is read later), and waits for nothing.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("b").error(), Error::Interrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(poll.ended(), 2u);
  }
  ASSERT_TRUE(waitUntil([&] { return asked_.load() == 2; }));
  {
    const RequestScope poll({&wakes, wakes.load()}, std::nullopt, 0ns, &epoch);
    for (const char* body : {"a", "b"}) {
      auto answer = ask(body);
      ASSERT_TRUE(answer) << errorName(answer.error());
      EXPECT_EQ((*answer)->data(), std::string("answer to ") + body);
    }
    EXPECT_EQ(asked_.load(), 2) << "asked again instead of taking the first request over";
  }
  askWoken("c", wakes, epoch);
  {
    ++epoch;  // what the answer would be compared with has changed
    const RequestScope poll({&wakes, wakes.load()}, std::nullopt, 0ns, &epoch);
    auto answer = ask("c");
    ASSERT_TRUE(answer) << errorName(answer.error());
    EXPECT_EQ(asked_.load(), 4);
  }
  // Outside a poll's scope nothing is kept or taken over.
  std::atomic<uint64_t> host_wakes{0};
  RequestOptions how;
  how.wake = {&host_wakes, 0};
  std::thread waker = wakeAfter(host_wakes, 50ms);
  EXPECT_EQ(client_.request(kSubject, "d", platform::Timeout::after(5s), how).error(), Error::Interrupted);
  waker.join();
  EXPECT_TRUE(ask("d"));
  EXPECT_EQ(asked_.load(), 6);
}

// The end of a call: a request waiting ends, a wait for a message ends, and
// nothing more is sent, in a poll's scope within the call too.
TEST_F(RequestScopeTest, AtTheEndOfACallWaitsEndAndNothingMoreIsSent) {
  std::atomic<uint64_t> ends{0};
  std::atomic<uint64_t> wakes{0};
  uint64_t epoch = 0;
  auto inbox = client_.subscribeSync("quiet.inbox");
  ASSERT_TRUE(inbox);
  {
    const RequestScope call({&ends, 0});
    std::thread ender = wakeAfter(ends, 100ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client_.nextMsg(**inbox, platform::Timeout::after(20s)).error(), Error::Interrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ender.join();
    const RequestScope poll({&wakes, wakes.load()}, std::nullopt, 0ns, &epoch);
    EXPECT_EQ(ask("e").error(), Error::Interrupted);
    EXPECT_EQ(client_.nextMsg(**inbox, platform::Timeout::after(20s)).error(), Error::Interrupted);
  }
  ends.store(0);
  auto waiting = std::async(std::launch::async, [&] {
    const RequestScope call({&ends, 0});
    return client_.request(kSubject, "f", platform::Timeout::after(20s)).error();
  });
  ASSERT_TRUE(waitUntil([&] { return asked_.load() == 1; }));
  ends.fetch_add(1);
  client_.wakeRequests();
  EXPECT_EQ(waiting.get(), Error::Interrupted);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(asked_.load(), 1) << "sent at the end";
  (*inbox)->deinit();
}

// The server went away with a kept request: the same request on the new
// socket asks again rather than wait for an answer that cannot come.
TEST_F(RequestScopeTest, ARequestKeptBeforeAReconnectIsAskedAgain) {
  std::atomic<uint64_t> wakes{0};
  const uint64_t epoch = 0;
  askWoken("lost g", wakes, epoch);
  server_->kill();
  server_->restart();
  ASSERT_TRUE(waitUntil([&] {
    return client_.getStatus() == ConnectionStatus::connected && service_.getStatus() == ConnectionStatus::connected;
  }));
  // The service's subscription is back once a round trip after it is answered.
  (void)service_.request("nobody.home", "", platform::Timeout::after(5s));
  const RequestScope poll({&wakes, wakes.load()}, std::nullopt, 0ns, &epoch);
  auto answer = ask("lost g", 2s);
  ASSERT_TRUE(answer) << errorName(answer.error());
  EXPECT_EQ((*answer)->data(), "answer to lost g");
  EXPECT_EQ(asked_.load(), 2);
}

}  // namespace
}  // namespace qv::nats

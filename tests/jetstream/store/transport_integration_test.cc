// The transport against a real server: its pass-through operations, and
// connect and teardown cycles that leave no thread or descriptor behind.
#include <dirent.h>

#include <thread>

#include "jetstream/store/store_fixture.h"
#include "jetstream/transport.h"
#include "nats/connection.h"
#include "nats/subscription.h"

namespace qv::jetstream::testing {
namespace {

size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

using TransportTest = StoreTest;

TEST_F(TransportTest, PublishLastBySubjectSubscribeAndCorePublish) {
  const std::string stream = uniqueName("OUTBOX");
  StreamConfig c;
  c.name = stream;
  c.subjects = {stream + ".>"};
  c.allow_direct = true;
  ASSERT_TRUE(t_->js().addStream(c));
  ASSERT_TRUE(t_->publish(stream + ".m", "one", "id-1"));
  ASSERT_TRUE(t_->publish(stream + ".m", "dup", "id-1"));  // dropped by its id
  auto last = t_->lastBySubject(stream, stream + ".m");
  ASSERT_TRUE(last) << errorName(last.error());
  EXPECT_EQ((*last)->data(), "one");
  EXPECT_EQ((*last)->headerGet("Nats-Msg-Id"), "id-1");
  auto missing = t_->lastBySubject(stream, stream + ".none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error::MessageNotFound);
  EXPECT_EQ(t_->publish("nobody.listens", "x", "id").error(), Error::NoStreamResponse);

  auto sub = t_->subscribeSync("plain.>");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(t_->publishCore("plain.a", "hello"));
  auto got = (*sub)->nextMsgTimeout(platform::Timeout::after(std::chrono::seconds(5)));
  (*sub)->deinit();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->data(), "hello");
  EXPECT_EQ(t_->publishCore("bad subject", "x").error(), nats::Error::InvalidSubject);

  // A queue group: each message reaches one of its members.
  auto q1 = t_->queueSubscribeSync("served.>", "workers");
  auto q2 = t_->queueSubscribeSync("served.>", "workers");
  ASSERT_TRUE(q1 && q2);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(t_->publishCore("served.q", "m"));
  size_t received = 0;
  for (auto* q : {*q1, *q2}) {
    while (q->nextMsgTimeout(platform::Timeout::after(std::chrono::milliseconds(200)))) ++received;
    q->deinit();
  }
  EXPECT_EQ(received, 20u);
}

TEST_F(TransportTest, FiftyConnectAndTeardownCyclesLeaveNothingBehind) {
  // One cycle first, so lazily made process-wide things are in place.
  ASSERT_TRUE(Transport::connect(options()));
  const size_t threads = countEntries("/proc/self/task");
  const size_t fds = countEntries("/proc/self/fd");
  for (int i = 0; i < 50; ++i) {
    auto t = Transport::connect(options());
    ASSERT_TRUE(t) << errorName(t.error());
    ASSERT_TRUE((*t)->objectStore("cycle"));
    auto v = (*t)->kvGet(uniqueName("nobucket"), "k");
    ASSERT_FALSE(v);
  }
  // A thread of an earlier test may still be ending when the baseline is
  // taken, and ours end shortly after their teardown: wait for the counts to
  // settle, then nothing may be left above the baseline.
  for (int i = 0; i < 100 && countEntries("/proc/self/task") > threads; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(countEntries("/proc/self/task"), threads);
  EXPECT_EQ(countEntries("/proc/self/fd"), fds);
}

TEST_F(TransportTest, AFailedConnectLeavesNothingRunning) {
  const size_t threads = countEntries("/proc/self/task");
  const size_t fds = countEntries("/proc/self/fd");
  ConnectOptions bad_prefix = options();
  bad_prefix.inbox_prefix = "has blank";
  auto t = Transport::connect(bad_prefix);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), nats::Error::InvalidInboxPrefix);

  ConnectOptions bad_creds = options();
  bad_creds.creds_path = "/nonexistent/qv.creds";
  auto c = Transport::connect(bad_creds);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), nats::Error::FileNotFound);
  // A thread of an earlier test may still be ending when the baseline is
  // taken, and ours end shortly after their teardown: wait for the counts to
  // settle, then nothing may be left above the baseline.
  for (int i = 0; i < 100 && countEntries("/proc/self/task") > threads; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(countEntries("/proc/self/task"), threads);
  EXPECT_EQ(countEntries("/proc/self/fd"), fds);
}

}  // namespace
}  // namespace qv::jetstream::testing

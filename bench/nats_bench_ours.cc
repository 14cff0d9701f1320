// Our NATS client's side of the side-by-side client benchmark; the reference C
// client runs the same cases in nats_bench_cnats.cc. See nats_bench_common.h
// for the command line and scripts/bench.sh for the driver.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jetstream/jetstream.h"
#include "jetstream/kv.h"
#include "jetstream/pull.h"
#include "kv_bucket.h"
#include "nats/connection.h"
#include "nats_bench_common.h"

namespace {

using bench::Args;
using bench::Clock;
using qv::jetstream::JetStream;
using qv::jetstream::TimeoutValue;
using qv::nats::Connection;
using qv::nats::MessagePtr;

// Drives the qv NATS and JetStream client through one benchmark case per process and prints its
// rate or latency. main selects a run function, which connects, prepares its subject, stream or
// bucket untimed, times the loop and reports. Results pass through check, which exits on an error.
// Cleanup leans on scope: the connection is declared first, then the JetStream context, then
// streams and subscriptions, so destruction in reverse order leaves each one's dependencies alive.
// flush serves as the barrier that shows the server has read what was queued.
constexpr const char* kSide = "ours";
// 64 bits are needed because the 5 s fetch timeout is 5,000,000,000 ns, beyond a 32-bit integer.
constexpr int64_t kSecondNs = 1'000'000'000;

// Returned by pointer so the connection keeps one address while JetStream objects and callbacks
// refer to it. It is never null, as a failed connect exits.
std::unique_ptr<Connection> connect(const Args& a) {
  qv::nats::ConnectionOptions options;
  auto nc = std::make_unique<Connection>(std::move(options));
  if (auto r = nc->connect(a.url); !r) bench::fail(kSide, std::string("connect: ") + qv::nats::errorName(r.error()));
  return nc;
}

template <class R>
void check(const R& r, const char* what) {
  // errorName is unqualified on purpose of lookup: it is found in the namespace of the error's
  // type, so one template serves both the nats and the jetstream errors.
  if (!r) bench::fail(kSide, std::string(what) + ": " + errorName(r.error()));
}

// A round trip after everything queued so far: the server answers a request
// without responders only after it has read the bytes queued before it.
void flush(Connection& nc) {
  auto r = nc.request("_bench.flush." + bench::uniqueTag(), "", qv::platform::Timeout::after(std::chrono::seconds(30)));
  // No one subscribes to this subject, so NoResponders is the expected outcome and counts as
  // success, as does a reply. Other errors, a timeout among them, end the run.
  if (!r && r.error() != qv::nats::Error::NoResponders) check(r, "flush");
}

void runPub(const Args& a) {
  auto nc = connect(a);
  std::string data = bench::payload(a.size);
  size_t n = bench::defaultCount(a);
  auto start = Clock::now();
  bench::splitAcross(a.threads, n, [&](size_t, size_t first, size_t end) {
    for (size_t i = first; i < end; ++i) check(nc->publish("bench.pub", data), "publish");
  });
  // Inside the timed span, so the rate includes the time the server takes to read what publish has
  // queued.
  flush(*nc);
  bench::reportRate(a, kSide, n, Clock::now() - start);
}

void runDeliver(const Args& a) {
  auto sub_nc = connect(a);
  auto pub_nc = connect(a);
  std::string subject = "bench.deliver." + bench::uniqueTag();
  // Declared before the subscription whose callback refers to it, so it outlives that
  // subscription.
  std::atomic<size_t> received{0};
  auto sub = sub_nc->subscribe(subject, [&](MessagePtr) -> qv::Result<void, qv::nats::Error> {
    received.fetch_add(1, std::memory_order_release);
    return {};
  });
  check(sub, "subscribe");
  // Makes sure the server has seen the subscription; messages published before that would reach
  // nobody.
  flush(*sub_nc);
  std::string data = bench::payload(a.size);
  size_t n = bench::defaultCount(a);
  auto start = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    // Tested at every 1000th message: at i = 30000 the loop waits until at least 10000 have been
    // received, since the difference may not exceed 20000.
    if (i % 1000 == 0) bench::waitForWindow(i, received);
    check(pub_nc->publish(subject, data), "publish");
  }
  // No flush is needed before this wait: the arrival of all n messages already proves that they
  // left the publisher.
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (received.load() < n && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(50));
  auto took = Clock::now() - start;
  if (received.load() != n)
    bench::fail(kSide, "delivery: " + std::to_string(received.load()) + " of " + std::to_string(n));
  bench::reportRate(a, kSide, n, took);
  (*sub)->deinit();
}

void runReqRep(const Args& a) {
  auto responder = connect(a);
  auto requester = connect(a);
  std::string subject = "bench.req." + bench::uniqueTag();
  std::string answer = bench::payload(a.size);
  auto sub = responder->subscribe(subject, [&](MessagePtr m) -> qv::Result<void, qv::nats::Error> {
    // Only a message with a reply subject is answered. The publish result is handed back to the
    // client as the callback's own result.
    if (m->reply) return responder->publish(*m->reply, answer);
    return {};
  });
  check(sub, "subscribe");
  flush(*responder);
  std::string data = bench::payload(a.size);
  auto timeout = qv::platform::Timeout::after(std::chrono::seconds(10));
  // Untimed warm-up, and also an early check that the responder answers before threads start.
  for (int i = 0; i < 200; ++i) check(requester->request(subject, data, timeout), "warm-up request");
  size_t n = bench::defaultCount(a);
  std::vector<int64_t> all(n);
  // The threads share one requester connection, so with more than one thread the latencies include
  // contention on it. Each writes only its own slots of all.
  bench::splitAcross(a.threads, n, [&](size_t, size_t first, size_t end) {
    for (size_t i = first; i < end; ++i) {
      auto t0 = Clock::now();
      check(requester->request(subject, data, timeout), "request");
      all[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    }
  });
  bench::reportLatency(a, kSide, all);
  (*sub)->deinit();
}

// A memory stream of its own for the JetStream cases; deleted by the destructor.
struct BenchStream {
  // Holds the context by reference, so a BenchStream must be declared after its JetStream. In the
  // constructor body js means the parameter, which is the same object.
  BenchStream(JetStream& js, std::string prefix) : js(js) {
    name = prefix + bench::uniqueTag();
    subject = "bench." + name;
    qv::jetstream::StreamConfig c;
    c.name = name;
    c.subjects = {subject};
    c.storage = qv::jetstream::StorageType::memory;
    check(js.addStream(c), "add stream");
  }
  // The delete is a request to the stream API, so the connection must still be open here. Its
  // result is discarded, and a failed delete does not fail the run.
  ~BenchStream() { (void)js.sendRequest("STREAM.DELETE." + name, ""); }
  JetStream& js;
  std::string name;
  std::string subject;
};

void runJsPub(const Args& a) {
  auto nc = connect(a);
  JetStream js(*nc);
  // Lives to the end of the function, so the stream is deleted after the rate has been reported.
  BenchStream stream(js, "BENCHPUB");
  std::string data = bench::payload(a.size);
  size_t n = bench::defaultCount(a);
  auto start = Clock::now();
  // Each publish returns with its acknowledgement, so the messages go one by one and a.threads has
  // no effect.
  for (size_t i = 0; i < n; ++i) check(js.publish(stream.subject, data), "publish with acknowledgement");
  bench::reportRate(a, kSide, n, Clock::now() - start);
}

// Stores n messages in the stream before anything is timed.
void prefill(Connection& nc, JetStream& js, const BenchStream& stream, size_t n, const std::string& data) {
  for (size_t i = 0; i < n; ++i) check(nc.publish(stream.subject, data), "prefill");
  flush(nc);
  for (auto deadline = Clock::now() + std::chrono::seconds(60);;) {
    auto info = js.getStreamInfo(stream.name);
    check(info, "stream info");
    // Publishing without acknowledgements says nothing about storage, so the stream's count
    // decides. With n = 0 the first poll ends the loop.
    if (info->state.messages >= n) break;
    if (Clock::now() > deadline) bench::fail(kSide, "prefill did not land");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A null inbox is for a subscription that fetches by itself, as in runFetch; runInbox passes the
// shared one, which is borrowed and must outlive the subscription.
qv::jetstream::PullSubscribeOptions pullOptions(const BenchStream& stream, qv::jetstream::PullInbox* inbox) {
  qv::jetstream::PullSubscribeOptions o;
  o.stream = stream.name;
  qv::jetstream::ConsumerConfig cc;
  cc.ack_policy = qv::jetstream::AckPolicy::explicit_;
  o.config = cc;
  o.inbox = inbox;
  return o;
}

void runFetch(const Args& a) {
  auto nc = connect(a);
  JetStream js(*nc);
  BenchStream stream(js, "BENCHFETCH");
  size_t n = bench::defaultCount(a);
  prefill(*nc, js, stream, n, bench::payload(a.size));
  auto sub = js.pullSubscribe(stream.subject, std::string("bench"), pullOptions(stream, nullptr));
  check(sub, "pull subscribe");
  // Zero means not given, and then the subscription keeps its own setting.
  if (a.max_bytes) (*sub)->max_bytes = a.max_bytes;
  size_t got = 0;
  auto start = Clock::now();
  while (got < n) {
    auto batch = (*sub)->fetch(a.batch, TimeoutValue::duration(5 * kSecondNs));
    check(batch, "fetch");
    for (auto& m : batch->messages) check(m.ack(), "ack");
    // Adds what arrived rather than a.batch, because a byte limit or the timeout can cut a batch
    // short.
    got += batch->messages.size();
  }
  // The acknowledgements count as work, so the clock stops only after the server has read them.
  flush(*nc);
  bench::reportRate(a, kSide, got, Clock::now() - start);
}

void runInbox(const Args& a) {
  auto nc = connect(a);
  JetStream js(*nc);
  // The remainder is dropped: 10 messages over 4 streams stores 2 in each, and n below becomes 8
  // to match.
  size_t per_stream = bench::defaultCount(a) / a.streams;
  std::string data = bench::payload(a.size);
  std::vector<std::unique_ptr<BenchStream>> streams;
  for (size_t s = 0; s < a.streams; ++s) {
    // The index keeps the streams of one process apart, and the X keeps it from running into the
    // process id.
    streams.push_back(std::make_unique<BenchStream>(js, "BENCHINBOX" + std::to_string(s) + "X"));
    prefill(*nc, js, *streams.back(), per_stream, data);
  }
  auto inbox = js.pullInbox();
  check(inbox, "pull inbox");
  if (a.max_bytes) (*inbox)->max_bytes = a.max_bytes;
  std::vector<std::unique_ptr<qv::jetstream::PullSubscription>> subs;
  std::vector<qv::jetstream::PullSubscription*> listed;
  for (auto& stream : streams) {
    auto sub = js.pullSubscribe(stream->subject, std::string("bench"), pullOptions(*stream, inbox->get()));
    check(sub, "pull subscribe");
    // Taken before the move below. Moving a unique_ptr leaves the object where it is, so the raw
    // pointer stays valid while subs owns it.
    listed.push_back(sub->get());
    subs.push_back(std::move(*sub));
  }
  size_t n = per_stream * a.streams, got = 0;
  auto start = Clock::now();
  while (got < n) {
    // One call serves all the listed consumers, with a.batch meant per consumer: 4 streams and a
    // batch of 500 allow up to 2000 messages a round.
    auto batch = (*inbox)->fetch(listed, a.batch, TimeoutValue::duration(5 * kSecondNs));
    check(batch, "shared fetch");
    for (auto& m : batch->messages) check(m.ack(), "ack");
    got += batch->messages.size();
  }
  flush(*nc);
  bench::reportRate(a, kSide, got, Clock::now() - start);
  subs.clear();  // before the inbox they borrow
}

void runKvGet(const Args& a) {
  auto nc = connect(a);
  JetStream js(*nc);
  std::string bucket = "BENCHKV" + bench::uniqueTag();
  // The bucket is created as an ordinary stream, and the value is stored by publishing to the
  // key's subject. Both must happen before KV::init and the first get.
  check(js.addStream(bench::kvBucketConfig(bucket)), "create bucket");
  std::string value = bench::payload(a.size);
  check(js.publish("$KV." + bucket + ".key", value), "put");
  auto kv = qv::jetstream::KV::init(js, bucket);
  check(kv, "bind bucket");
  auto get = [&] {
    auto e = kv->get("key");
    check(e, "get");
    // Checks the size, not the bytes, on each call, so a short or empty answer cannot pass as a
    // fast one.
    if (e->value.size() != value.size()) bench::fail(kSide, "get: wrong value");
  };
  for (int i = 0; i < 200; ++i) get();
  size_t n = bench::defaultCount(a);
  std::vector<int64_t> all(n);
  for (size_t i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    get();
    all[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
  }
  bench::reportLatency(a, kSide, all);
  (void)js.sendRequest("STREAM.DELETE.KV_" + bucket, "");
}

}  // namespace

// Parsing exits if --url or --case is absent, and an unknown case fails before any connection is
// opened. Reaching the return means the case ran to its end.
int main(int argc, char** argv) {
  Args a = bench::parseArgs(argc, argv, kSide);
  if (a.kase == "pub")
    runPub(a);
  else if (a.kase == "deliver")
    runDeliver(a);
  else if (a.kase == "reqrep")
    runReqRep(a);
  else if (a.kase == "jspub")
    runJsPub(a);
  else if (a.kase == "fetch")
    runFetch(a);
  else if (a.kase == "inbox")
    runInbox(a);
  else if (a.kase == "kvget")
    runKvGet(a);
  else
    bench::fail(kSide, "unknown case " + a.kase);
  return 0;
}

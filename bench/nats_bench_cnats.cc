// The reference side of the client benchmark: the same cases as
// nats_bench_ours.cc through the official NATS C client (libnats), with its
// default options. Linked into this program only.
#include <nats/nats.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "nats_bench_common.h"

namespace {

using bench::Args;
using bench::Clock;

// Runs one benchmark case against a NATS server and prints its rate or latency through the bench
// helpers. main picks a run function by a.kase; that function opens its own connections, does its
// setup untimed, times the loop, reports, and then destroys its handles in reverse order of
// creation. The stream cases work on a BenchStream, which prefill loads and pullSubscribe with
// fetchAndAck drain. A bad status passed to check ends the process, so the code after a check can
// rely on its result.
constexpr const char* kSide = "cnats";

void check(natsStatus s, const char* what) {
  // libnats keeps the last error text per thread, so it has to be read on the thread whose call
  // failed; splitAcross workers check their own calls for that reason.
  if (s != NATS_OK)
    bench::fail(kSide, std::string(what) + ": " + natsStatus_GetText(s) + " " + nats_GetLastError(nullptr));
}

natsConnection* connect(const Args& a) {
  natsConnection* nc = nullptr;
  // The caller owns the connection and must destroy it. It is never null on return, as check exits
  // on failure.
  check(natsConnection_ConnectTo(&nc, a.url.c_str()), "connect");
  return nc;
}

int len(const std::string& s) { return static_cast<int>(s.size()); }

void runPub(const Args& a) {
  natsConnection* nc = connect(a);
  std::string data = bench::payload(a.size);
  size_t n = bench::defaultCount(a);
  auto start = Clock::now();
  // All threads publish on the one connection, each over its own range: 10 messages on 3 threads
  // split into [0,3), [3,6) and [6,10).
  bench::splitAcross(a.threads, n, [&](size_t, size_t first, size_t end) {
    for (size_t i = first; i < end; ++i)
      check(natsConnection_Publish(nc, "bench.pub", data.data(), len(data)), "publish");
  });
  // Publish only queues bytes in the client. The flush waits for the server's answer and is part
  // of the timed span, so the rate covers messages the server has read, not just buffered ones.
  check(natsConnection_Flush(nc), "flush");
  bench::reportRate(a, kSide, n, Clock::now() - start);
  natsConnection_Destroy(nc);
}

void countMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  // Runs on a libnats delivery thread while the publisher reads the counter; the release pairs
  // with the acquire load in waitForWindow.
  static_cast<std::atomic<size_t>*>(closure)->fetch_add(1, std::memory_order_release);
  // The callback owns the message, so without this every delivery would leak.
  natsMsg_Destroy(msg);
}

void runDeliver(const Args& a) {
  natsConnection* sub_nc = connect(a);
  natsConnection* pub_nc = connect(a);
  std::string subject = "bench.deliver." + bench::uniqueTag();
  std::atomic<size_t> received{0};
  natsSubscription* sub = nullptr;
  check(natsConnection_Subscribe(&sub, sub_nc, subject.c_str(), countMsg, &received), "subscribe");
  // The server must know the subscription before the first publish. Core NATS stores nothing, so
  // earlier messages would be lost and the final count would fall short.
  check(natsConnection_Flush(sub_nc), "flush");
  std::string data = bench::payload(a.size);
  size_t n = bench::defaultCount(a);
  auto start = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    // The window is tested once per 1000 messages. At i = 21000 with 500 received, 20500 is over
    // 20000, so it sleeps until 1000 have arrived. Between two tests the number in flight can grow
    // by another 1000.
    if (i % 1000 == 0) bench::waitForWindow(i, received);
    check(natsConnection_Publish(pub_nc, subject.c_str(), data.data(), len(data)), "publish");
  }
  check(natsConnection_Flush(pub_nc), "flush");
  // The limit of 60 s starts after the last publish was flushed, so a lost message ends in a
  // failure rather than an endless wait.
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (received.load() < n && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(50));
  auto took = Clock::now() - start;
  // The loop above leaves on count or on deadline; only an exact match is reported, so surplus
  // deliveries fail the run as well as missing ones.
  if (received.load() != n)
    bench::fail(kSide, "delivery: " + std::to_string(received.load()) + " of " + std::to_string(n));
  bench::reportRate(a, kSide, n, took);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(pub_nc);
  natsConnection_Destroy(sub_nc);
}

// Closure for respond. It must outlive the subscription, and the answer is not changed after
// setup, so the delivery thread reads it without a lock.
struct Responder {
  std::string answer;
};

void respond(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  auto* r = static_cast<Responder*>(closure);
  // A message without a reply subject gets no answer. The reply string belongs to msg, so msg is
  // destroyed only after the publish.
  if (const char* reply = natsMsg_GetReply(msg)) natsConnection_Publish(nc, reply, r->answer.data(), len(r->answer));
  natsMsg_Destroy(msg);
}

void runReqRep(const Args& a) {
  natsConnection* responder = connect(a);
  natsConnection* requester = connect(a);
  std::string subject = "bench.req." + bench::uniqueTag();
  Responder r{bench::payload(a.size)};
  natsSubscription* sub = nullptr;
  check(natsConnection_Subscribe(&sub, responder, subject.c_str(), respond, &r), "subscribe");
  check(natsConnection_Flush(responder), "flush");
  std::string data = bench::payload(a.size);
  auto request = [&] {
    natsMsg* reply = nullptr;
    check(natsConnection_Request(&reply, requester, subject.c_str(), data.data(), len(data), 10000), "request");
    natsMsg_Destroy(reply);
  };
  // 200 untimed round trips come first, so first-use setup does not show up in the percentiles.
  for (int i = 0; i < 200; ++i) request();
  size_t n = bench::defaultCount(a);
  // Sized up front so that threads write disjoint slots without a lock; splitAcross joins them
  // before the vector is read.
  std::vector<int64_t> all(n);
  bench::splitAcross(a.threads, n, [&](size_t, size_t first, size_t end) {
    for (size_t i = first; i < end; ++i) {
      auto t0 = Clock::now();
      request();
      all[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    }
  });
  // Sorts the vector in place. With 40000 samples p50 is element 19999 and p99 element 39599.
  bench::reportLatency(a, kSide, all);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(requester);
  natsConnection_Destroy(responder);
}

// A memory stream of its own for the JetStream cases; deleted by the destructor.
struct BenchStream {
  BenchStream(jsCtx* js, const std::string& prefix) : js(js) {
    // Process 4242 with prefix BENCHPUB gets stream BENCHPUB4242 on subject bench.BENCHPUB4242.
    // The dot stays out of the name, as stream names may not contain one.
    name = prefix + bench::uniqueTag();
    subject = "bench." + name;
    jsStreamConfig cfg;
    // Init has to come before the fields are set, since it resets the whole struct. The config
    // only borrows the strings and the array, which live until js_AddStream returns.
    jsStreamConfig_Init(&cfg);
    cfg.Name = name.c_str();
    const char* subjects[] = {subject.c_str()};
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_MemoryStorage;
    jsStreamInfo* si = nullptr;
    jsErrCode jerr{};
    check(js_AddStream(&si, js, &cfg, nullptr, &jerr), "add stream");
    jsStreamInfo_Destroy(si);
  }
  // Needs a live context and connection, which is why the run functions close the stream's block
  // before jsCtx_Destroy. A failed delete is ignored.
  ~BenchStream() { js_DeleteStream(js, name.c_str(), nullptr, nullptr); }
  jsCtx* js;
  std::string name;
  std::string subject;
};

void runJsPub(const Args& a) {
  natsConnection* nc = connect(a);
  jsCtx* js = nullptr;
  check(natsConnection_JetStream(&js, nc, nullptr), "jetstream");
  {
    BenchStream stream(js, "BENCHPUB");
    std::string data = bench::payload(a.size);
    size_t n = bench::defaultCount(a);
    auto start = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      jsPubAck* ack = nullptr;
      jsErrCode jerr{};
      // Waits for the acknowledgement before the next publish, so one message is in flight at a
      // time and the rate reflects round trips.
      check(js_Publish(&ack, js, stream.subject.c_str(), data.data(), len(data), nullptr, &jerr),
            "publish with acknowledgement");
      jsPubAck_Destroy(ack);
    }
    bench::reportRate(a, kSide, n, Clock::now() - start);
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

// Stores n messages in the stream before anything is timed.
void prefill(natsConnection* nc, jsCtx* js, const BenchStream& stream, size_t n, const std::string& data) {
  // Plain publishes avoid a round trip per message, but they give no sign of storage, hence the
  // polling below.
  for (size_t i = 0; i < n; ++i)
    check(natsConnection_Publish(nc, stream.subject.c_str(), data.data(), len(data)), "prefill");
  check(natsConnection_Flush(nc), "flush");
  for (auto deadline = Clock::now() + std::chrono::seconds(60);;) {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr{};
    check(js_GetStreamInfo(&si, js, stream.name.c_str(), nullptr, &jerr), "stream info");
    // The flush proves only that the server read the messages; the stream's own count shows they
    // were stored. The value is copied out before si is freed.
    bool full = si->State.Msgs >= n;
    jsStreamInfo_Destroy(si);
    if (full) break;
    if (Clock::now() > deadline) bench::fail(kSide, "prefill did not land");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

natsSubscription* pullSubscribe(jsCtx* js, const BenchStream& stream) {
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream.name.c_str();
  so.Config.AckPolicy = js_AckExplicit;
  natsSubscription* sub = nullptr;
  jsErrCode jerr{};
  // The durable name "bench" can repeat across streams because consumers are named per stream. The
  // caller destroys the returned subscription.
  check(js_PullSubscribe(&sub, js, stream.subject.c_str(), "bench", nullptr, &so, &jerr), "pull subscribe");
  return sub;
}

// One fetch of up to a.batch messages, each acknowledged; the count taken.
// One fetch of up to a.batch messages with the plain Fetch call and its 5 s
// timeout, each message acknowledged; the count taken. The byte limit of
// --max-bytes is not sent: this client's FetchRequest with MaxBytes (3.4.1)
// reported the "Batch Completed" end of a request as a failed fetch and then
// corrupted its heap. With 100 messages of 128 B per request a 2 MiB limit
// never binds, so both sides fetch the same batches.
size_t fetchAndAck(natsSubscription* sub, const Args& a) {
  natsMsgList list{};
  jsErrCode jerr{};
  check(natsSubscription_Fetch(&list, sub, static_cast<int>(a.batch), 5000, &jerr), "fetch");
  // Acks are sent without waiting for the server, so the callers flush before they stop the clock.
  // They must precede the list's destruction, which frees the messages.
  for (int i = 0; i < list.Count; ++i) check(natsMsg_Ack(list.Msgs[i], nullptr), "ack");
  // A fetch may return fewer than a.batch, so progress is counted by messages actually taken.
  size_t got = static_cast<size_t>(list.Count);
  natsMsgList_Destroy(&list);
  return got;
}

void runFetch(const Args& a) {
  natsConnection* nc = connect(a);
  jsCtx* js = nullptr;
  check(natsConnection_JetStream(&js, nc, nullptr), "jetstream");
  {
    BenchStream stream(js, "BENCHFETCH");
    size_t n = bench::defaultCount(a);
    prefill(nc, js, stream, n, bench::payload(a.size));
    natsSubscription* sub = pullSubscribe(js, stream);
    size_t got = 0;
    auto start = Clock::now();
    while (got < n) got += fetchAndAck(sub, a);
    check(natsConnection_Flush(nc), "flush");
    bench::reportRate(a, kSide, got, Clock::now() - start);
    natsSubscription_Destroy(sub);
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

void runInbox(const Args& a) {
  natsConnection* nc = connect(a);
  jsCtx* js = nullptr;
  check(natsConnection_JetStream(&js, nc, nullptr), "jetstream");
  {
    // Integer division drops the remainder: 1000 messages over 3 streams gives 333 each. The
    // target n is therefore rebuilt as 999; a target of 1000 could never be reached.
    size_t per_stream = bench::defaultCount(a) / a.streams;
    std::string data = bench::payload(a.size);
    std::vector<std::unique_ptr<BenchStream>> streams;
    std::vector<natsSubscription*> subs;
    for (size_t s = 0; s < a.streams; ++s) {
      // The X parts index from process id; without it index 1 with id 23 and index 12 with id 3
      // would both end in 123. The pointer keeps a single owner per stream, as a copy's destructor
      // would delete the stream too.
      streams.push_back(std::make_unique<BenchStream>(js, "BENCHINBOX" + std::to_string(s) + "X"));
      prefill(nc, js, *streams.back(), per_stream, data);
    }
    for (auto& stream : streams) subs.push_back(pullSubscribe(js, *stream));
    size_t n = per_stream * a.streams, got = 0;
    auto start = Clock::now();
    while (got < n) {
      // n is tested only between rounds. Equal shares let the consumers run dry in the same round
      // as long as their fetches fill alike.
      for (natsSubscription* sub : subs) got += fetchAndAck(sub, a);
    }
    check(natsConnection_Flush(nc), "flush");
    bench::reportRate(a, kSide, got, Clock::now() - start);
    for (natsSubscription* sub : subs) natsSubscription_Destroy(sub);
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

void runKvGet(const Args& a) {
  natsConnection* nc = connect(a);
  jsCtx* js = nullptr;
  check(natsConnection_JetStream(&js, nc, nullptr), "jetstream");
  std::string bucket = "BENCHKV" + bench::uniqueTag();
  kvConfig cfg;
  kvConfig_Init(&cfg);
  cfg.Bucket = bucket.c_str();
  cfg.StorageType = js_MemoryStorage;
  kvStore* kv = nullptr;
  check(js_CreateKeyValue(&kv, js, &cfg), "create bucket");
  std::string value = bench::payload(a.size);
  uint64_t rev = 0;
  check(kvStore_Put(&rev, kv, "key", value.data(), len(value)), "put");
  auto get = [&] {
    kvEntry* e = nullptr;
    check(kvStore_Get(&e, kv, "key"), "get");
    // Compares the length only, and does so inside the timed call, as is freeing the entry.
    if (kvEntry_ValueLen(e) != len(value)) bench::fail(kSide, "get: wrong value");
    kvEntry_Destroy(e);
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
  // Releases the local handle; the bucket on the server is removed by the next call, which still
  // needs js.
  kvStore_Destroy(kv);
  js_DeleteKeyValue(js, bucket.c_str());
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

}  // namespace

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
  // Tears down the library's global state, so it comes after the run function has destroyed its
  // connections.
  nats_Close();
  return 0;
}

// The sync client's whole path, driven only through the exported qv_*
// functions, each case beside our own bare NATS or JetStream calls measured in
// the same run on the same nats-server (started here, memory streams):
//
//   drain    qv_client_sync draining N preloaded CDC events into a new SQLite
//            replica, beside a fresh pull consumer of the drain's shape
//            (batches of 100, 900 ms wait, one +ACK per message) fetching the
//            same N messages;
//   poll     the same N events published after a sync of the empty stream and
//            applied through a qv_client_poll loop (wait 1000 ms), beside a
//            fresh consumer of the tail's shape (the shared pull inbox, 100 per
//            pull, 2 MiB, two requests outstanding, one +ACK per message);
//   latency  an event published while the host polls with wait 1000 ms, until
//            qv_client_query sees its row, beside a bare request-reply round
//            trip between two of our connections; p50 and p99;
//   idle     CPU time (user + system, the whole process) per qv_client_poll
//            with a 10 ms wait on quiet streams, with 1, 10 and 50 tails,
//            beside the same pulls through our shared pull inbox alone.
//
//   sync_bench [--events N] [--rounds R] [--pings P] [--idle-polls K] [--only CASE]
//              defaults: 1000000 events, 3 rounds, 2000 pings, 300 idle polls
//
// Every round starts new replicas and new consumers; the two throughput cases
// alternate which side goes first. Figures of each round go to standard error,
// the medians to standard output.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "jetstream/jetstream.h"
#include "jetstream/pull.h"
#include "kv_bucket.h"
#include "median.h"
#include "nats/connection.h"
#include "platform/json.h"
#include "platform/msgpack.h"
#include "qvcore.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using qv::jetstream::JetStream;
using qv::jetstream::PullSubscription;
using qv::jetstream::TimeoutValue;

constexpr const char* kPublic = "CDC_PUBLIC";
constexpr size_t kTailCounts[] = {1, 10, 50};
constexpr uint64_t kIdleWaitMs = 10;
constexpr uint64_t kPollWaitMs = 1000;

// The client's consumer shapes (src/client/tails): the references use the same.
constexpr int64_t kMaxAckPending = 512;
constexpr size_t kPullBatch = 100;
constexpr int64_t kDrainWaitNs = 900'000'000;
constexpr uint64_t kPullMaxBytes = 2'097'152;

struct Config {
  size_t events = 1'000'000;
  int rounds = 3;
  size_t pings = 2000;
  size_t idle_polls = 300;
  std::string only;  // empty: every case

  bool runs(const char* kase) const { return only.empty() || only == kase; }
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
void check(const R& r, const char* what) {
  if (!r) fail(std::string(what) + ": " + errorName(r.error()));
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
int64_t nanos(Clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

double percentileUs(std::vector<int64_t> ns, double q) {
  std::sort(ns.begin(), ns.end());
  return static_cast<double>(ns[static_cast<size_t>(q * static_cast<double>(ns.size() - 1))]) / 1000.0;
}

// User plus system time of the whole process (every thread), in microseconds.
double cpuMicros() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::unique_ptr<qv::nats::Connection> connectTo(const std::string& url) {
  qv::nats::ConnectionOptions options;
  options.name = "sync_bench";
  auto nc = std::make_unique<qv::nats::Connection>(std::move(options));
  check(nc->connect(url), "connect");
  return nc;
}

// ---- The deployment: streams, buckets, descriptors and events ----

std::string jsonText(const std::string& s) { return qv::json::toString(qv::json::Value(s)); }

// A descriptor with an integer key "id"; `columns` are (name, SQLite type).
std::string descriptor(const std::vector<std::pair<std::string, std::string>>& columns, bool tenant_scoped) {
  std::string sqlite, pg;
  for (const auto& [name, type] : columns) {
    if (!sqlite.empty()) sqlite += ",", pg += ",";
    sqlite += R"({"name":")" + name + R"(","type":")" + type + "\"}";
    pg += R"({"name":")" + name + R"(","type":")" + (type == "INTEGER" ? "bigint" : "text") + "\"}";
  }
  std::string d = R"({"pk_columns":["id"],"sqlite":{"columns":[)" + sqlite + R"(]},"pg":{"columns":[)" + pg +
                  R"(]},"version_column":"v")";
  if (tenant_scoped) d += R"(,"tenant_column":"tenant")";
  return d + "}";
}

std::string version(int64_t i) {
  char v[40];
  std::snprintf(v, sizeof v, "2024-01-01T%02lld:%02lld:%02lld.%06lldZ", static_cast<long long>(i / 3600 % 24),
                static_cast<long long>(i / 60 % 60), static_cast<long long>(i % 60),
                static_cast<long long>(i % 1000000));
  return v;
}

// The CDC envelope: {"table", "operation", "lsn", "data"} in MessagePack.
std::string event(const char* table, int64_t lsn, qv::msgpack::Map data) {
  using qv::msgpack::Value;
  qv::msgpack::Map ev = {{"table", Value(table)}, {"operation", "INSERT"}, {"lsn", Value(lsn)}, {"data", Value(data)}};
  return qv::msgpack::encode(Value(ev));
}

// A row of about 170 bytes: the key, four texts and the version.
std::string itemEvent(int64_t id) {
  using qv::msgpack::Value;
  return event("items", id,
               {{"id", Value(id)},
                {"name", Value("name " + std::to_string(id * 7919 % 100000))},
                {"city", Value("city " + std::to_string(id % 997))},
                {"email", Value("user" + std::to_string(id) + "@example.org")},
                {"note", Value("a note of some forty bytes for row " + std::to_string(id))},
                {"v", Value(version(id))}});
}

std::string pingEvent(int64_t id) {
  using qv::msgpack::Value;
  return event("pings", id, {{"id", Value(id)}, {"note", Value("ping")}, {"v", Value(version(id))}});
}

std::string tenantName(size_t i) { return (i < 10 ? "t0" : "t") + std::to_string(i); }

// Tails n: table pings on the public stream, and from two tails on the
// tenant-scoped table tasks for n - 1 tenants, whose own streams make the rest
// (its open-tenant rows share the public stream's tail).
std::vector<std::string> idleTenants(size_t tails) {
  std::vector<std::string> out;
  for (size_t i = 1; i < tails; ++i) out.push_back(tenantName(i));
  return out;
}

class Deployment {
 public:
  explicit Deployment(const std::string& url) : url_(url), nc_(connectTo(url)), js_(*nc_) {
    stream("MUTATIONS", {"mutation.>"});
    stream("VERDICTS", {"mutation_ack.>"}, true);
    for (const char* b : {"schemas", "tenants", "live", "generations"}) bucket(b);
    put("schemas", "items",
        descriptor(
            {{"id", "INTEGER"}, {"name", "TEXT"}, {"city", "TEXT"}, {"email", "TEXT"}, {"note", "TEXT"}, {"v", "TEXT"}},
            false));
    put("schemas", "pings", descriptor({{"id", "INTEGER"}, {"note", "TEXT"}, {"v", "TEXT"}}, false));
    put("schemas", "tasks",
        descriptor({{"id", "INTEGER"}, {"tenant", "TEXT"}, {"title", "TEXT"}, {"v", "TEXT"}}, true));
    // An empty generation per table and tenant, cut at the stream's start:
    // the tables count as seeded, so no poll goes back to the seeding pass.
    manifest("_default", "items", kPublic);
    manifest("_default", "pings", kPublic);
    for (const char* principal : {"drain", "poll", "latency"}) put("tenants", principal, "[]");
    for (size_t tails : kTailCounts) {
      std::string list;
      for (const std::string& t : idleTenants(tails)) list += (list.empty() ? "" : ",") + jsonText(t);
      put("tenants", "idle" + std::to_string(tails), "[" + list + "]");
    }
    for (const std::string& t : idleTenants(kTailCounts[std::size(kTailCounts) - 1])) {
      stream("CDC_" + t, {"cdc." + t + ".>"});
      manifest(t, "tasks", "CDC_" + t);
    }
    resetPublic();
  }

  const std::string& url() const { return url_; }
  qv::nats::Connection& nc() { return *nc_; }
  JetStream& js() { return js_; }

  // The public CDC stream anew and empty (sequences from 1 again).
  void resetPublic() {
    (void)js_.sendRequest(std::string("STREAM.DELETE.") + kPublic, "");
    stream(kPublic, {"cdc.items.>", "cdc.pings.>", "cdc._default.>"});
  }

  // Stores `n` events, every thousandth published with an acknowledgement so
  // that the server's ingest never falls far behind.
  void publishItems(size_t n) {
    auto before = js_.getStreamInfo(kPublic);
    check(before, "stream info");
    for (size_t i = 1; i <= n; ++i) {
      const std::string body = itemEvent(static_cast<int64_t>(i));
      if (i % 1000 == 0 || i == n) {
        check(js_.publish("cdc.items.insert", body), "publish with acknowledgement");
      } else {
        check(nc_->publish("cdc.items.insert", body), "publish");
      }
    }
    auto after = js_.getStreamInfo(kPublic);
    check(after, "stream info");
    if (after->state.messages - before->state.messages != n) {
      fail("the stream stored " + std::to_string(after->state.messages - before->state.messages) + " of " +
           std::to_string(n) + " events");
    }
  }

  // Client options: a SQLite replica in `dir`.
  std::string options(const std::string& principal, const std::string& tables, const qv::testing::TempDir& dir) {
    return R"({"natsUrl":")" + url_ + R"(","principal":")" + principal + R"(","dbPath":)" +
           jsonText(dir.file("replica.db")) + R"(,"tables":)" + tables + "}";
  }

 private:
  void stream(const std::string& name, std::vector<std::string> subjects, bool allow_direct = false) {
    qv::jetstream::StreamConfig c;
    c.name = name;
    c.subjects = std::move(subjects);
    c.storage = qv::jetstream::StorageType::memory;
    if (allow_direct) c.allow_direct = true;
    check(js_.addStream(c), "add stream");
  }
  void bucket(const std::string& name) { check(js_.addStream(bench::kvBucketConfig(name)), "add bucket"); }
  void put(const std::string& bucket, const std::string& key, const std::string& value) {
    check(js_.publish("$KV." + bucket + "." + key, value), "bucket put");
  }
  void manifest(const std::string& tenant, const std::string& table, const std::string& stream) {
    put("generations", tenant + "." + table, R"({"gen":1,"cdc_stream":")" + stream + R"(","cutoff_seq":0})");
  }

  std::string url_;
  std::unique_ptr<qv::nats::Connection> nc_;
  JetStream js_;
};

// ---- The host side: one handle, driven through qv_* ----

qv::json::Value reply(char* text, const char* call) {
  if (text == nullptr) fail(std::string(call) + ": no reply");
  auto v = qv::json::parse(text);
  const std::string copy = text;
  qv_free(text);
  if (!v || !v->isObject()) fail(std::string(call) + ": unreadable reply " + copy);
  if (v->find("error") != nullptr) fail(std::string(call) + ": " + copy);
  return std::move(*v);
}

class Host {
 public:
  explicit Host(const std::string& options) : h_(qv_client_connect(options.c_str())) {
    if (h_ == 0) fail(std::string("qv_client_connect: ") + qv_last_error());
  }
  ~Host() { qv_client_close(h_); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  void sync() { reply(qv_client_sync(h_), "qv_client_sync"); }
  // The events the poll applied.
  int64_t poll(uint64_t wait_ms) {
    qv::json::Value r = reply(qv_client_poll(h_, wait_ms), "qv_client_poll");
    const qv::json::Value* applied = r.find("applied");
    return applied != nullptr && applied->isInt() ? applied->asInt() : 0;
  }
  // The first column of the first row, or -1 without a row.
  int64_t queryInt(const char* sql, const std::string& params = "") {
    qv::json::Value r = reply(qv_client_query(h_, sql, params.empty() ? nullptr : params.c_str()), "qv_client_query");
    const qv::json::Value* rows = r.find("rows");
    if (rows == nullptr || !rows->isArray() || rows->asArray().empty()) return -1;
    const qv::json::Value& cell = rows->asArray()[0].asArray()[0];
    return cell.isInt() ? cell.asInt() : -1;
  }

 private:
  uint64_t h_;
};

void expectRows(Host& host, const char* table, size_t n) {
  const int64_t got = host.queryInt((std::string("SELECT count(*) FROM ") + table).c_str());
  if (got != static_cast<int64_t>(n))
    fail(std::string(table) + ": " + std::to_string(got) + " rows, not " + std::to_string(n));
}

// ---- The references: our own consumers of the client's shapes ----

// `from_end`: only what is stored after the consumer is made.
qv::jetstream::PullSubscribeOptions consumerOf(const std::string& stream, const std::string& filter,
                                               uint64_t inactive_s, qv::jetstream::PullInbox* inbox,
                                               bool from_end = false) {
  static std::atomic<int> number{0};
  qv::jetstream::ConsumerConfig config;
  config.name = "bench" + std::to_string(::getpid()) + "x" + std::to_string(number++);
  config.durable_name = config.name;
  config.filter_subject = filter;
  config.deliver_policy = from_end ? qv::jetstream::DeliverPolicy::new_ : qv::jetstream::DeliverPolicy::all;
  config.ack_policy = qv::jetstream::AckPolicy::explicit_;
  config.max_ack_pending = kMaxAckPending;
  config.inactive_threshold = inactive_s * 1'000'000'000;
  qv::jetstream::PullSubscribeOptions o;
  o.stream = stream;
  o.config = config;
  o.inbox = inbox;
  return o;
}

// A round trip after the acknowledgements queued so far.
void flush(qv::nats::Connection& nc) {
  auto r = nc.request("_bench.flush", "", qv::platform::Timeout::after(std::chrono::seconds(30)));
  if (!r && r.error() != qv::nats::Error::NoResponders) check(r, "flush");
}

// The drain's shape: a consumer with an inbox of its own, 100 per fetch.
double referenceDrain(Deployment& d, size_t n) {
  auto sub = d.js().pullSubscribe(std::nullopt, std::nullopt, consumerOf(kPublic, "cdc.items.>", 30, nullptr));
  check(sub, "pull subscribe");
  const auto start = Clock::now();
  size_t got = 0;
  while (got < n) {
    auto batch = (*sub)->fetch(kPullBatch, TimeoutValue::duration(kDrainWaitNs));
    check(batch, "fetch");
    for (auto& m : batch->messages) check(m.ack(), "ack");
    got += batch->messages.size();
  }
  flush(d.nc());
  return static_cast<double>(n) / seconds(Clock::now() - start);
}

// The tails' pull inbox with the given consumers listed.
struct TailInbox {
  explicit TailInbox(JetStream& js) {
    auto made = js.pullInbox();
    check(made, "pull inbox");
    inbox = std::move(*made);
    inbox->max_bytes = kPullMaxBytes;
  }
  ~TailInbox() { subs.clear(); }  // before the inbox they borrow
  void add(JetStream& js, const std::string& stream, const std::string& filter, bool from_end = false) {
    auto sub = js.pullSubscribe(std::nullopt, std::nullopt, consumerOf(stream, filter, 120, inbox.get(), from_end));
    check(sub, "pull subscribe");
    (*sub)->max_bytes = kPullMaxBytes;
    (*sub)->slots.pull_depth = 2;
    listed.push_back(sub->get());
    subs.push_back(std::move(*sub));
  }
  size_t fetchAndAck(uint64_t wait_ms) {
    auto batch = inbox->fetch(listed, kPullBatch, TimeoutValue::duration(static_cast<int64_t>(wait_ms) * 1'000'000));
    check(batch, "shared fetch");
    for (auto& m : batch->messages) check(m.ack(), "ack");
    return batch->messages.size();
  }

  std::unique_ptr<qv::jetstream::PullInbox> inbox;
  std::vector<std::unique_ptr<PullSubscription>> subs;
  std::vector<PullSubscription*> listed;
};

double referenceTail(Deployment& d, size_t n) {
  TailInbox tail(d.js());
  tail.add(d.js(), kPublic, "cdc.items.>");
  const auto start = Clock::now();
  for (size_t got = 0; got < n;) got += tail.fetchAndAck(kPollWaitMs);
  flush(d.nc());
  return static_cast<double>(n) / seconds(Clock::now() - start);
}

// ---- The cases ----

double oursDrain(Deployment& d, size_t n) {
  qv::testing::TempDir dir("qvsyncbench");
  Host host(d.options("drain", R"(["items"])", dir));
  const auto start = Clock::now();
  host.sync();
  const double rate = static_cast<double>(n) / seconds(Clock::now() - start);
  expectRows(host, "items", n);
  return rate;
}

// The client synced while the stream was empty; the events wait on the server.
double oursPoll(Host& host, size_t n) {
  const auto start = Clock::now();
  size_t applied = 0;
  for (int idle = 0; applied < n;) {
    const int64_t got = host.poll(kPollWaitMs);
    applied += static_cast<size_t>(got);
    idle = got > 0 ? 0 : idle + 1;
    if (idle == 30) fail("poll: no event for 30 polls, " + std::to_string(applied) + " of " + std::to_string(n));
  }
  const double rate = static_cast<double>(n) / seconds(Clock::now() - start);
  expectRows(host, "items", n);
  return rate;
}

struct Latency {
  double p50_us = 0, p99_us = 0;
};

// The host polls (wait 1000 ms) on this thread; a publisher thread publishes
// one event a few milliseconds after the previous one became visible, so that
// it lands while the host waits in a poll.
Latency oursLatency(Deployment& d, size_t pings) {
  qv::testing::TempDir dir("qvsyncbench");
  Host host(d.options("latency", R"(["pings"])", dir));
  host.sync();

  auto pub_nc = connectTo(d.url());
  JetStream pub_js(*pub_nc);
  std::vector<std::atomic<int64_t>> sent_ns(pings + 1);
  std::mutex mu;
  std::condition_variable cv;
  size_t seen = 0;  // guarded by mu
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> jitter_us(3000, 10000);
    for (size_t id = 1; id <= pings; ++id) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return seen + 1 == id || stop.load(); });
      }
      if (stop.load()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(jitter_us(random)));
      sent_ns[id].store(nanos(Clock::now().time_since_epoch()), std::memory_order_release);
      check(pub_js.publish("cdc.pings.insert", pingEvent(static_cast<int64_t>(id))), "publish ping");
    }
  });

  std::vector<int64_t> latencies;
  latencies.reserve(pings);
  const auto give_up = Clock::now() + std::chrono::seconds(30 + pings / 20);
  for (size_t want = 1; want <= pings;) {
    if (Clock::now() > give_up) {
      stop.store(true);
      cv.notify_all();
      publisher.join();
      fail("latency: ping " + std::to_string(want) + " never became visible");
    }
    if (host.poll(kPollWaitMs) == 0) continue;
    if (host.queryInt("SELECT id FROM pings WHERE id = ?", "[" + std::to_string(want) + "]") < 0) continue;
    const int64_t now = nanos(Clock::now().time_since_epoch());
    latencies.push_back(now - sent_ns[want].load(std::memory_order_acquire));
    {
      std::lock_guard lock(mu);
      seen = want++;
    }
    cv.notify_all();
  }
  publisher.join();
  return {percentileUs(latencies, 0.50), percentileUs(latencies, 0.99)};
}

Latency referenceRoundTrip(Deployment& d, size_t n) {
  auto responder = connectTo(d.url());
  auto requester = connectTo(d.url());
  const std::string subject = "bench.rtt." + std::to_string(::getpid());
  auto sub = responder->subscribe(subject, [&](qv::nats::MessagePtr m) -> qv::Result<void, qv::nats::Error> {
    if (m->reply) return responder->publish(*m->reply, "pong");
    return {};
  });
  check(sub, "subscribe");
  flush(*responder);
  const std::string body = pingEvent(1);
  const auto timeout = qv::platform::Timeout::after(std::chrono::seconds(10));
  for (int i = 0; i < 200; ++i) check(requester->request(subject, body, timeout), "warm-up request");
  std::vector<int64_t> ns;
  ns.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    check(requester->request(subject, body, timeout), "request");
    ns.push_back(nanos(Clock::now() - t0));
  }
  (*sub)->deinit();
  return {percentileUs(ns, 0.50), percentileUs(ns, 0.99)};
}

struct Idle {
  double cpu_us = 0;   // per poll or pull
  double wall_ms = 0;  // per poll or pull
};

template <class Fn>
Idle timeIdle(size_t polls, Fn one) {
  for (int i = 0; i < 3; ++i) one();  // the first opens the tails and checks them once
  const double cpu0 = cpuMicros();
  const auto start = Clock::now();
  for (size_t i = 0; i < polls; ++i) one();
  const double n = static_cast<double>(polls);
  return {(cpuMicros() - cpu0) / n, seconds(Clock::now() - start) * 1000.0 / n};
}

Idle oursIdle(Deployment& d, size_t tails, size_t polls) {
  qv::testing::TempDir dir("qvsyncbench");
  Host host(d.options("idle" + std::to_string(tails), tails == 1 ? R"(["pings"])" : R"(["pings","tasks"])", dir));
  host.sync();
  return timeIdle(polls, [&] {
    if (host.poll(kIdleWaitMs) != 0) fail("idle: a quiet stream delivered");
  });
}

Idle referenceIdle(Deployment& d, size_t tails, size_t polls) {
  TailInbox tail(d.js());
  tail.add(d.js(), kPublic, "cdc.pings.>", true);
  for (const std::string& t : idleTenants(tails)) tail.add(d.js(), "CDC_" + t, "cdc." + t + ".tasks.>", true);
  return timeIdle(polls, [&] { tail.fetchAndAck(kIdleWaitMs); });
}

// ---- Rounds and the table ----

struct Figures {
  std::vector<double> drain, drain_ref, poll, poll_ref;
  std::vector<double> lat50, lat99, rtt50, rtt99;
  std::vector<double> idle_cpu[std::size(kTailCounts)], idle_cpu_ref[std::size(kTailCounts)];
  std::vector<double> idle_wall[std::size(kTailCounts)], idle_wall_ref[std::size(kTailCounts)];
};

// Runs the two sides in the round's order.
void bothSides(int round, const std::function<void()>& ours, const std::function<void()>& reference) {
  if (round % 2 == 0) {
    ours();
    reference();
  } else {
    reference();
    ours();
  }
}

void runRound(const Config& cfg, Deployment& d, int round, Figures& f) {
  const size_t n = cfg.events;
  if (cfg.runs("poll") || cfg.runs("drain")) {
    d.resetPublic();
    std::unique_ptr<qv::testing::TempDir> dir;
    std::unique_ptr<Host> polled;
    if (cfg.runs("poll")) {
      dir = std::make_unique<qv::testing::TempDir>("qvsyncbench");
      polled = std::make_unique<Host>(d.options("poll", R"(["items"])", *dir));
      polled->sync();
    }
    d.publishItems(n);
    if (polled) {
      bothSides(
          round, [&] { f.poll.push_back(oursPoll(*polled, n)); }, [&] { f.poll_ref.push_back(referenceTail(d, n)); });
      polled.reset();
      std::fprintf(stderr, "round %d poll     %10.0f events/s   tail-shaped fetch %10.0f msgs/s\n", round + 1,
                   f.poll.back(), f.poll_ref.back());
    }
    if (cfg.runs("drain")) {
      bothSides(
          round, [&] { f.drain.push_back(oursDrain(d, n)); }, [&] { f.drain_ref.push_back(referenceDrain(d, n)); });
      std::fprintf(stderr, "round %d drain    %10.0f events/s   drain-shaped fetch %9.0f msgs/s\n", round + 1,
                   f.drain.back(), f.drain_ref.back());
    }
  }
  if (cfg.runs("latency")) {
    const Latency ours = oursLatency(d, cfg.pings);
    const Latency ref = referenceRoundTrip(d, cfg.pings);
    f.lat50.push_back(ours.p50_us);
    f.lat99.push_back(ours.p99_us);
    f.rtt50.push_back(ref.p50_us);
    f.rtt99.push_back(ref.p99_us);
    std::fprintf(stderr, "round %d latency  p50 %8.1f us p99 %8.1f us   round trip p50 %6.1f us p99 %8.1f us\n",
                 round + 1, ours.p50_us, ours.p99_us, ref.p50_us, ref.p99_us);
  }
  if (cfg.runs("idle")) {
    for (size_t i = 0; i < std::size(kTailCounts); ++i) {
      const Idle ours = oursIdle(d, kTailCounts[i], cfg.idle_polls);
      const Idle ref = referenceIdle(d, kTailCounts[i], cfg.idle_polls);
      f.idle_cpu[i].push_back(ours.cpu_us);
      f.idle_wall[i].push_back(ours.wall_ms);
      f.idle_cpu_ref[i].push_back(ref.cpu_us);
      f.idle_wall_ref[i].push_back(ref.wall_ms);
      std::fprintf(stderr, "round %d idle %2zu  %8.1f us CPU %6.2f ms wall   bare pull %8.1f us CPU %6.2f ms wall\n",
                   round + 1, kTailCounts[i], ours.cpu_us, ours.wall_ms, ref.cpu_us, ref.wall_ms);
    }
  }
}

void row(const char* kase, const char* metric, const std::vector<double>& ours, const std::vector<double>& ref,
         const char* goal) {
  if (ours.empty()) return;
  const double a = bench::median(ours), b = bench::median(ref);
  std::printf("%-16s %-12s %12.1f %12.1f %8.2f   %s\n", kase, metric, a, b, b > 0 ? a / b : 0.0, goal);
}

void printTable(const Config& cfg, const Figures& f, const std::string& load) {
  std::printf("sync client's whole path: %zu events, %zu pings, %zu idle polls, median of %d rounds\n", cfg.events,
              cfg.pings, cfg.idle_polls, cfg.rounds);
  std::printf("load average at the start: %s\n", load.c_str());
  std::printf("%-16s %-12s %12s %12s %8s   %s\n", "case", "metric", "ours", "reference", "ratio", "goal");
  row("drain", "events/s", f.drain, f.drain_ref, "ratio >= 0.5 (ref: drain-shaped fetch + ack)");
  row("poll", "events/s", f.poll, f.poll_ref, "(ref: tail-shaped fetch + ack)");
  row("latency", "p50_us", f.lat50, f.rtt50, "ratio <= 5 (ref: request-reply round trip)");
  row("latency", "p99_us", f.lat99, f.rtt99, "");
  for (size_t i = 0; i < std::size(kTailCounts); ++i) {
    const std::string kase = "idle_t" + std::to_string(kTailCounts[i]);
    row(kase.c_str(), "cpu_us/poll", f.idle_cpu[i], f.idle_cpu_ref[i], "(ref: the same pulls, bare)");
    row(kase.c_str(), "wall_ms/poll", f.idle_wall[i], f.idle_wall_ref[i], "");
  }
}

Config parseArgs(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i < argc; i += 2) {
    const std::string key = argv[i];
    if (i + 1 >= argc) fail("missing value of " + key);
    const char* v = argv[i + 1];
    if (key == "--events") {
      cfg.events = std::strtoull(v, nullptr, 10);
    } else if (key == "--rounds") {
      cfg.rounds = std::atoi(v);
    } else if (key == "--pings") {
      cfg.pings = std::strtoull(v, nullptr, 10);
    } else if (key == "--idle-polls") {
      cfg.idle_polls = std::strtoull(v, nullptr, 10);
    } else if (key == "--only") {
      cfg.only = v;
    } else {
      fail("unknown argument " + key +
           " (usage: sync_bench [--events N] [--rounds R] [--pings P] [--idle-polls K] "
           "[--only drain|poll|latency|idle])");
    }
  }
  if (cfg.events == 0 || cfg.rounds <= 0 || cfg.pings == 0 || cfg.idle_polls == 0) fail("counts must be positive");
  return cfg;
}

}  // namespace

int main(int argc, char** argv) {
  const Config cfg = parseArgs(argc, argv);
  ::setenv("QV_LOG_LEVEL", "warning", 0);  // the client's info lines would time the terminal
  const std::string load = loadAverage();
  auto server = qv::testing::NatsServer::start();
  Deployment deployment(server->url());
  Figures figures;
  for (int round = 0; round < cfg.rounds; ++round) runRound(cfg, deployment, round, figures);
  printTable(cfg, figures, load);
  return 0;
}

// A deployment for the client's end-to-end tests: a real nats-server with
// JetStream, the server side played by tests/peer/deployment_peer.mjs (the
// official JavaScript client), and the client driven through the exported
// functions of libqvcore.so loaded with dlopen, as a host loads it.
//
// The producer keeps its own record of every event it published; expected()
// folds that record into the rows a replica must hold, which replica() reads
// back through qv_client_query.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jetstream/store/store_peer.h"
#include "nats/connection.h"
#include "nats/subscription.h"
#include "platform/json.h"
#include "qvcore.h"
#include "support/nats_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qv::client::testing {

// Log lines are compared as text: no colour codes.
inline const bool kPlainLog = (::setenv("NO_COLOR", "1", 1), true);

// The exported functions a host uses, looked up once in the loaded library.
struct Host {
  void* lib = nullptr;
  uint64_t (*connect)(const char*) = nullptr;
  int (*close)(uint64_t) = nullptr;
  int (*wake)(uint64_t) = nullptr;
  int (*revoked)(uint64_t) = nullptr;
  char* (*poll)(uint64_t, uint64_t) = nullptr;
  char* (*sync)(uint64_t) = nullptr;
  char* (*flush)(uint64_t, uint64_t) = nullptr;
  char* (*stamp)(uint64_t) = nullptr;
  char* (*query)(uint64_t, const char*, const char*) = nullptr;
  char* (*mutate)(uint64_t, const char*, const char*, const char*, const char*) = nullptr;
  char* (*mutate_at)(uint64_t, const char*, const char*, const char*, const char*, const char*) = nullptr;
  char* (*serve)(uint64_t, const char*) = nullptr;
  char* (*reply)(uint64_t, uint64_t, const char*) = nullptr;
  char* (*request)(uint64_t, const char*, const char*, uint64_t) = nullptr;
  const char* (*last_error)() = nullptr;
  void (*free)(char*) = nullptr;

  // The library loaded with dlopen, as a host loads it.
  static Host& get() {
    static Host h = load();
    return h;
  }
  // The copy linked into the test binary, for tests that also reach inside.
  static Host& linked() {
    static Host h = {nullptr,
                     qv_client_connect,
                     qv_client_close,
                     qv_client_wake,
                     qv_client_revoked,
                     qv_client_poll,
                     qv_client_sync,
                     qv_client_flush_outbox,
                     qv_client_stamp,
                     qv_client_query,
                     qv_client_mutate,
                     qv_client_mutate_at,
                     qv_client_serve,
                     qv_client_reply,
                     qv_client_request,
                     qv_last_error,
                     qv_free};
    return h;
  }

  // A result string as text, freed.
  std::string take(char* s) const {
    if (s == nullptr) return "<null>";
    std::string out(s);
    free(s);
    return out;
  }

 private:
  template <class F>
  static void sym(void* lib, F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(lib, name));
    if (f == nullptr) ADD_FAILURE() << "missing export " << name;
  }
  static Host load() {
    Host h;
    const char* path = std::getenv("QV_LIBQVCORE");
    if (path == nullptr) {
      ADD_FAILURE() << "QV_LIBQVCORE is not set";
      return h;
    }
    h.lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h.lib == nullptr) {
      ADD_FAILURE() << dlerror();
      return h;
    }
    sym(h.lib, h.connect, "qv_client_connect");
    sym(h.lib, h.close, "qv_client_close");
    sym(h.lib, h.wake, "qv_client_wake");
    sym(h.lib, h.revoked, "qv_client_revoked");
    sym(h.lib, h.poll, "qv_client_poll");
    sym(h.lib, h.sync, "qv_client_sync");
    sym(h.lib, h.flush, "qv_client_flush_outbox");
    sym(h.lib, h.stamp, "qv_client_stamp");
    sym(h.lib, h.query, "qv_client_query");
    sym(h.lib, h.mutate, "qv_client_mutate");
    sym(h.lib, h.mutate_at, "qv_client_mutate_at");
    sym(h.lib, h.serve, "qv_client_serve");
    sym(h.lib, h.reply, "qv_client_reply");
    sym(h.lib, h.request, "qv_client_request");
    sym(h.lib, h.last_error, "qv_last_error");
    sym(h.lib, h.free, "qv_free");
    return h;
  }
};

inline json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

inline std::string jsonText(const json::Value& v) { return json::toString(v); }

using qv::testing::waitUntil;

// How often `what` occurs in `text` (log lines, say).
inline size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Descriptor of a table with an integer key "id" and a text column "title"
// (plus "tenant" when tenant-scoped), for the SQLite replica.
inline std::string descriptor(bool tenant_scoped) {
  std::string cols = R"([{"name":"id","type":"INTEGER"},{"name":"title","type":"TEXT")";
  if (tenant_scoped) cols += R"(},{"name":"tenant","type":"TEXT")";
  cols += "}]";
  std::string d = R"({"pk_columns":["id"],"sqlite":{"columns":)" + cols + R"(},"pg":{"columns":)" + cols + "}";
  if (tenant_scoped) d += R"(,"tenant_column":"tenant")";
  return d + "}";
}

// A service on `subject` that takes requests and never answers them, on a
// connection of its own; the server knows of it once made.
class SilentService {
 public:
  SilentService(const std::string& url, const std::string& subject) {
    EXPECT_TRUE(conn_.connect(url));
    auto sub = conn_.subscribeSync(subject);
    EXPECT_TRUE(sub);
    if (sub) sub_ = *sub;
    // The server has taken the subscription once it answers what follows it.
    EXPECT_TRUE(conn_.request("$JS.API.INFO", "", platform::Timeout::after(std::chrono::seconds(5))));
  }
  ~SilentService() {
    if (sub_ != nullptr) sub_->deinit();
  }
  SilentService(const SilentService&) = delete;
  SilentService& operator=(const SilentService&) = delete;

  // Answers every request it holds: a failing test's way out of a request
  // that would wait for ever.
  void answerAll() {
    while (sub_ != nullptr) {
      auto m = sub_->nextMsgTimeout(platform::Timeout::after(std::chrono::milliseconds(100)));
      if (!m) return;
      (void)conn_.publish((*m)->reply.value_or(""), "{}");
    }
  }

 private:
  const nats::ConnectionOptions options_;
  nats::Connection conn_{options_};
  nats::Subscription* sub_ = nullptr;
};

class Deployment : public ::testing::Test {
 protected:
  // A server of its own per test: the grammar fixes the stream and bucket names.
  void SetUp() override { server_ = qv::testing::NatsServer::start(serverOptions()); }
  void TearDown() override {
    for (uint64_t h : handles_) host().close(h);
    handles_.clear();
    server_.reset();
  }
  virtual qv::testing::NatsServerOptions serverOptions() const { return {}; }

  // Tests that reach inside the client use the linked copy.
  virtual bool linked() const { return false; }
  Host& host() const { return linked() ? Host::linked() : Host::get(); }
  virtual std::string peerUrl() const { return server_->url(); }
  virtual std::string clientUrl() const { return server_->url(); }

  // Runs one deployment_peer.mjs command; its printed answer.
  json::Value peer(std::vector<std::string> args) {
    args.insert(args.begin() + 1, peerUrl());
    std::string output;
    auto answer = jetstream::testing::runPeer("deployment_peer.mjs", args, &output);
    EXPECT_TRUE(answer) << args[0] << ": " << output;
    return answer ? std::move(*answer) : json::Value();
  }

  // Streams, buckets and entries from a layout object (see the script).
  void setup(const std::string& layout) {
    const std::string path = dir_.file("layout" + std::to_string(++files_) + ".json");
    qv::testing::writeFile(path, layout);
    peer({"setup", path});
  }

  // The usual streams and buckets, with the descriptors and tenant entries given.
  void deployment(const std::string& schemas, const std::string& tenants, const std::string& extra_streams = "") {
    setup(R"({"streams":[{"name":"CDC_PUBLIC","subjects":["cdc._default.>","cdc.todos.>"]},)"
          R"({"name":"MUTATIONS","subjects":["mutation.>"]},)"
          R"({"name":"VERDICTS","subjects":["mutation_ack.>"],"allow_direct":true})" +
          extra_streams + R"(],"kv":{"schemas":)" + schemas + R"(,"tenants":)" + tenants +
          R"(,"live":{},"generations":{}}})");
  }

  // Publishes [{"subject", "events"}] and records every event; the stream sequences.
  std::vector<uint64_t> publish(const std::string& messages) {
    const std::string path = dir_.file("msgs" + std::to_string(++files_) + ".json");
    qv::testing::writeFile(path, messages);
    json::Value answer = peer({"publish", record_, path});
    std::vector<uint64_t> seqs;
    if (const json::Value* s = answer.find("seqs"); s != nullptr && s->isArray()) {
      for (const json::Value& v : s->asArray()) seqs.push_back(static_cast<uint64_t>(v.asInt()));
    }
    return seqs;
  }

  // One upsert event per id of `ids` on `subject` for `table`, one message each.
  std::vector<uint64_t> rows(const std::string& subject, const std::string& table, int from, int to,
                             const std::string& tag = "v", const std::string& tenant = "") {
    std::string msgs = "[";
    for (int id = from; id <= to; ++id) {
      if (id != from) msgs += ",";
      msgs += R"({"subject":")" + subject + R"(","events":{"table":")" + table +
              R"(","operation":"INSERT","data":{"id":)" + std::to_string(id) + R"(,"title":")" + tag +
              std::to_string(id) + "\"" + (tenant.empty() ? "" : R"(,"tenant":")" + tenant + "\"") + "}}}";
    }
    return publish(msgs + "]");
  }

  // The rows the producer's record leaves in `table`: id -> title.
  std::map<int64_t, std::string> expected(const std::string& table) {
    std::map<int64_t, std::string> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      json::Value entry = parsed(line);
      const json::Value* events = entry.find("events");
      if (events == nullptr) continue;
      std::vector<const json::Value*> list;
      if (events->isArray()) {
        for (const json::Value& e : events->asArray()) list.push_back(&e);
      } else {
        list.push_back(events);
      }
      for (const json::Value* e : list) {
        const json::Value* t = e->find("table");
        const json::Value* data = e->find("data");
        if (t == nullptr || !t->isString() || t->asString() != table || data == nullptr) continue;
        const int64_t id = data->find("id")->asInt();
        const json::Value* op = e->find("operation");
        if (op != nullptr && op->isString() && op->asString() == "DELETE") {
          out.erase(id);
        } else {
          out[id] = data->find("title")->asString();
        }
      }
    }
    return out;
  }

  // The replica's rows of `table`: id -> title, read through qv_client_query.
  std::map<int64_t, std::string> replica(uint64_t h, const std::string& table) {
    std::map<int64_t, std::string> out;
    const std::string sql = "SELECT id, title FROM " + table + " ORDER BY id";
    json::Value doc = parsed(host().take(host().query(h, sql.c_str(), nullptr)));
    const json::Value* rows = doc.find("rows");
    if (rows == nullptr) {
      ADD_FAILURE() << jsonText(doc);
      return out;
    }
    for (const json::Value& r : rows->asArray()) out[r.asArray()[0].asInt()] = r.asArray()[1].asString();
    return out;
  }

  // Options of a client of this deployment; `extra` members are added or replace.
  std::string options(const std::string& principal, const std::string& tables, const std::string& extra = "") {
    std::string o = R"({"natsUrl":")" + clientUrl() + R"(","principal":")" + principal + R"(","dbPath":")" +
                    dir_.file(principal + std::to_string(++files_) + ".db") + R"(","tables":)" + tables;
    if (!extra.empty()) o += "," + extra;
    return o + "}";
  }

  uint64_t connect(const std::string& opts) {
    uint64_t h = host().connect(opts.c_str());
    EXPECT_NE(h, 0u) << host().last_error();
    if (h != 0) handles_.push_back(h);
    return h;
  }

  void close(uint64_t h) {
    std::erase(handles_, h);
    host().close(h);
  }

  // A client of "todos" on a fresh replica that reaches the server at `url`
  // (a proxy's) in place of the server's own.
  uint64_t connectThrough(const std::string& url) {
    std::string opts = options("p", R"(["todos"])");
    opts.replace(opts.find(server_->url()), server_->url().size(), url);
    return connect(opts);
  }

  json::Value sync(uint64_t h) { return parsed(host().take(host().sync(h))); }
  json::Value poll(uint64_t h, uint64_t wait_ms = 0) { return parsed(host().take(host().poll(h, wait_ms))); }

  // Polls until the replica's `table` equals the producer's record.
  bool caughtUp(uint64_t h, const std::string& table, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto want = expected(table);
    return waitUntil(
        [&] {
          json::Value r = poll(h, 200);
          if (r.find("error") != nullptr) return false;
          return replica(h, table) == want;
        },
        limit);
  }

  // Waits until no pull request is open on any consumer of `stream`. A poll
  // returns once its pull delivered, but the request stays open on the server
  // until it expires (the poll's wait) and would take what is published next:
  // a test that publishes what only a later pull may find waits for this
  // first. False when a request stays open for `limit`.
  bool noPullOpen(const std::string& stream, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return waitUntil(
        [&] {
          const json::Value info = peer({"info", stream});
          const json::Value* waiting = info.find("waiting");
          return waiting != nullptr && waiting->isInt() && waiting->asInt() == 0;
        },
        limit);
  }

  std::unique_ptr<qv::testing::NatsServer> server_;
  qv::testing::TempDir dir_{"qvpoll"};
  std::string record_ = dir_.file("record.jsonl");
  std::vector<uint64_t> handles_;
  int files_ = 0;
};

}  // namespace qv::client::testing

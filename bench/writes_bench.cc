// The write path beside a bare JetStream publish: qv_client_mutate's work
// (SyncClient::mutateAt: version, before-image, local change and outbox row in
// one transaction, then a flush of the one queued row: a publish with
// acknowledgement, without a verdict look-up since the client never sent the
// row before) against our own client's JetStream publish of the same
// MessagePack payload, both on one nats-server started here with memory
// streams; then the time of one flush of 1,000 and of 10,000 rows queued
// straight into the table (as an earlier run leaves them: each gets a look-up
// and a publish). The outbox is emptied before each write, so every write
// flushes one.
//
//   writes_bench [writes]   (default 2000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/sync_client.h"
#include "core/msgpack_json.h"
#include "jetstream/stream.h"
#include "platform/msgpack.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qv;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "writes_bench: %s failed\n", what);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int writes = argc > 1 ? std::atoi(argv[1]) : 2000;
  auto server = qv::testing::NatsServer::start();
  qv::testing::TempDir dir("qvwritesbench");
  client::Options o;
  o.url = server->url();
  o.principal = "alice";
  o.client_id = "bench";
  o.tables = {"todos"};
  o.db_path = dir.file("replica.db");
  auto made = client::SyncClient::init(o);
  check(made.has_value(), "connect");
  client::SyncClient& c = **made;
  check(c.st->execSimple("CREATE TABLE todos (id INTEGER PRIMARY KEY, title TEXT, v TEXT)").has_value(), "table");
  client::TableState todos;
  todos.pk = {"id"};
  todos.cols = {"id", "title", "v"};
  todos.version_col = "v";
  c.states.put("todos", todos);
  for (auto [name, subject] : {std::pair{"MUTATIONS", "mutation.>"}, {"VERDICTS", "mutation_ack.>"}}) {
    jetstream::StreamConfig config;
    config.name = name;
    config.subjects = {subject};
    config.allow_direct = true;
    config.storage = jetstream::StorageType::memory;
    check(c.t->js().addStream(config).has_value(), "stream");
  }
  check(c.ensureOutbox().has_value(), "outbox");

  const json::Value values = *json::parse(R"({"title":"a title of some thirty bytes"})");
  std::vector<double> ours, bare;
  std::string payload_text;
  for (int i = 0; i < writes; ++i) {
    const json::Value key = *json::parse("{\"id\":" + std::to_string(i % 100) + "}");
    const auto t0 = Clock::now();
    auto id = c.mutateAt("todos", "update", key, &values, std::nullopt);
    ours.push_back(micros(Clock::now() - t0));
    check(id.has_value(), "mutate");
    if (payload_text.empty()) {
      payload_text = c.st->query("SELECT payload FROM _quorvane_outbox")->at(0).at(0).bytes();
    }
    check(c.st->execSimple("DELETE FROM _quorvane_outbox").has_value(), "empty outbox");
  }
  const std::string bytes = msgpack::encode(*core::jsonToMsgpack(*json::parse(payload_text)));
  for (int i = 0; i < writes; ++i) {
    const std::string msg_id = "bare-" + std::to_string(i);
    const auto t0 = Clock::now();
    auto acked = c.t->publish("mutation.alice.todos.update", bytes, msg_id);
    bare.push_back(micros(Clock::now() - t0));
    check(acked.has_value(), "bare publish");
  }
  std::printf("case           metric   ours        bare JetStream   ratio\n");
  for (double p : {0.5, 0.99}) {
    const double a = percentile(ours, p), b = percentile(bare, p);
    std::printf("mutate         p%-2.0f_us  %9.1f   %9.1f        %5.2f\n", p * 100, a, b, a / b);
  }

  for (int rows : {1000, 10000}) {
    check(c.st->execSimple("DELETE FROM _quorvane_outbox").has_value(), "empty outbox");
    c.sent_at.clear();
    auto queued = c.st->transaction([&](storage::Storage& s) -> qv::Result<void, storage::Error> {
      for (int i = 0; i < rows; ++i) {
        const std::string id = "q" + std::to_string(rows) + "-" + std::to_string(i);
        storage::Value params[] = {storage::Value::text(id), storage::Value::text("mutation.alice.todos.update"),
                                   storage::Value::text(payload_text), storage::Value::integer(i)};
        auto r = s.query(
            "INSERT INTO _quorvane_outbox (msg_id, subject, payload, tbl, row_id, created_at) VALUES (?, ?, ?, "
            "'todos', '1', ?)",
            params);
        if (!r) return qv::unexpected(r.error());
      }
      return {};
    });
    check(queued.has_value(), "queue rows");
    const auto t0 = Clock::now();
    auto sent = c.flushOutbox();
    const double ms = micros(Clock::now() - t0) / 1000;
    check(sent.has_value() && *sent == static_cast<uint64_t>(rows), "flush");
    std::printf("flush_%-6d   ms       %9.1f   (%.1f us per row)\n", rows, ms, ms * 1000 / rows);
  }
  made->reset();
  return 0;
}

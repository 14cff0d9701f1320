// Batch apply beside a raw loop of the same rows, measured in the same run, on
// SQLite and on DuckDB.
//
//   apply_bench [--messages N] [--rounds R]     default 20000 messages, 5 rounds
//
// A nats-server started here holds N CDC messages of one event each (an int
// key, four text columns and a version, MessagePack); they are fetched through
// a pull consumer before anything is timed. Ours: SyncClient::applyBatch on
// batches of 100 messages (decoding, event apply or on DuckDB the planned bulk
// path, the position and the acknowledgements). Raw on SQLite: the same rows
// bound straight into one prepared upsert, 100 rows and one position upsert per
// transaction, with the pragmas the storage opens SQLite with. Raw on DuckDB:
// the same rows through one appender pass and one position upsert per
// transaction of 100. Each round starts from new files; the rounds alternate
// which side goes first; medians are printed with the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/sync_client.h"
#include "jetstream/jetstream.h"
#include "jetstream/pull.h"
#include "median.h"
#include "nats/connection.h"
#include "platform/msgpack.h"
#include "sqlite3.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace {

using qv::jetstream::JetStreamMessage;

// Rows move in groups of this size on our side and on both raw sides, so the cost of a transaction
// is spread over equally many rows. The loops cap the last group at what is left: 250 rows go as
// 100, 100 and 50.
constexpr size_t kBatch = 100;
constexpr const char* kStream = "CDC_BENCH";
constexpr const char* kSubject = "cdc.bench.items";
constexpr const char* kTable =
    "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, city TEXT, email TEXT, note TEXT, v TEXT)";
// The ids of a run are distinct and the files are new, so these rows take the insert path; the
// conflict clause is still part of the statement being measured.
constexpr const char* kUpsert =
    "INSERT INTO items (id, name, city, email, note, v) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET "
    "name = excluded.name, city = excluded.city, email = excluded.email, note = excluded.note, v = excluded.v";
// The conflict on stream keeps a single row for the stream: with 250 rows the first batch inserts
// it and the next two overwrite last_seq.
constexpr const char* kPosition =
    "INSERT INTO _qvx_stream_seq (stream, last_seq) VALUES (?, ?) ON CONFLICT(stream) DO UPDATE SET last_seq = "
    "excluded.last_seq";

struct Row {
  int64_t id = 0;
  std::string name, city, email, note, v;
};

// Deterministic, so the published events and the rows written raw have the same contents. For i =
// 3725, v becomes 2024-01-01T00:02:05.003725Z: 3725 / 60 % 60 is 2, 3725 % 60 is 5, and the
// fraction is i itself. Minutes wrap after 3600 rows, so v does not grow steadily with id.
Row rowOf(int64_t i) {
  Row r;
  r.id = i;
  r.name = "name " + std::to_string(i * 7919 % 100000);
  r.city = "city " + std::to_string(i % 997);
  r.email = "user" + std::to_string(i) + "@example.org";
  r.note = "a note of some forty bytes for row " + std::to_string(i);
  // The formatted text takes 27 characters and a terminator, well inside the buffer.
  char v[40];
  std::snprintf(v, sizeof v, "2024-01-01T00:%02lld:%02lld.%06lldZ", static_cast<long long>(i / 60 % 60),
                static_cast<long long>(i % 60), static_cast<long long>(i % 1000000));
  r.v = v;
  return r;
}

// The row sits as a nested map under data, and its id also serves as the lsn, so lsn rises by one
// from event to event.
std::string eventBody(const Row& r) {
  using qv::msgpack::Map;
  using qv::msgpack::Value;
  Map data = {{"id", Value(r.id)},       {"name", Value(r.name)}, {"city", Value(r.city)},
              {"email", Value(r.email)}, {"note", Value(r.note)}, {"v", Value(r.v)}};
  Map ev = {{"table", "items"}, {"operation", "INSERT"}, {"lsn", Value(r.id)}, {"data", Value(data)}};
  return qv::msgpack::encode(Value(ev));
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Ours: applyBatch over the fetched messages, 100 at a time.
double ours(qv::storage::Storage::Opened st, std::vector<JetStreamMessage>& messages) {
  // The storage is opened by the caller and arrives here as a result, so a failed open shows up as
  // the -1 that compare takes for a failed round.
  if (!st) return -1;
  qv::client::Options opts;
  opts.principal = "bench";
  auto made = qv::client::SyncClient::offlineForTest(std::move(opts), std::move(*st));
  if (!made) return -1;
  auto& c = **made;
  if (!c.ensureBookkeeping() || !c.st->execSimple(kTable)) return -1;
  // The table's key, columns and version column are registered by hand, because the client is made
  // offline and the table was created just above with plain SQL.
  qv::client::TableState state;
  state.pk = {"id"};
  state.cols = {"id", "name", "city", "email", "note", "v"};
  state.version_col = "v";
  c.states.put("items", std::move(state));
  // The same message objects serve all rounds on both engines, so the acknowledged flags left by
  // an earlier run are cleared before the clock starts.
  for (JetStreamMessage& m : messages) m.acked.store(false);

  const auto start = std::chrono::steady_clock::now();
  uint64_t position = 0;
  for (size_t at = 0; at < messages.size(); at += kBatch) {
    const size_t n = std::min(kBatch, messages.size() - at);
    // max_seq starts at the current position, is handed to applyBatch, and then becomes the
    // position for the next batch.
    uint64_t max_seq = position;
    auto r = c.applyBatch(nullptr, kStream, std::span(messages).subspan(at, n), position, max_seq);
    // A batch that reports fewer applied events than messages would make the rate look better than
    // it is, so it fails the round.
    if (!r || *r != n) return -1;
    position = max_seq;
  }
  // The clock stops before the count query, which only checks that every message became a row of
  // its own.
  const double s = seconds(start);
  auto count = c.st->query("SELECT count(*) FROM items");
  if (!count || count->front()[0].asInt() != static_cast<int64_t>(messages.size())) return -1;
  return s;
}

// Raw: the same rows bound into one prepared upsert, 100 per transaction,
// each transaction with its position upsert.
double raw(const std::string& path, const std::vector<Row>& rows, const std::vector<uint64_t>& seqs) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return -1;
  // page_size comes before journal_mode because SQLite cannot change the page size of a database
  // once it is in WAL mode.
  sqlite3_exec(db,
               "PRAGMA page_size = 16384; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA "
               "wal_autocheckpoint = 10000; PRAGMA foreign_keys = ON;",
               nullptr, nullptr, nullptr);
  sqlite3_exec(db, kTable, nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE _qvx_stream_seq (stream TEXT PRIMARY KEY, last_seq INTEGER NOT NULL)", nullptr,
               nullptr, nullptr);
  sqlite3_stmt* upsert = nullptr;
  sqlite3_stmt* position = nullptr;
  sqlite3_prepare_v2(db, kUpsert, -1, &upsert, nullptr);
  sqlite3_prepare_v2(db, kPosition, -1, &position, nullptr);
  // Preparing against a missing table leaves the statement null, so this also catches a failed
  // CREATE TABLE above.
  bool ok = upsert != nullptr && position != nullptr;
  // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text. That holds because
  // rows outlives the statements and is not changed while they run.
  auto text = [](sqlite3_stmt* s, int i, const std::string& t) {
    sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
  };

  const auto start = std::chrono::steady_clock::now();
  for (size_t at = 0; ok && at < rows.size(); at += kBatch) {
    const size_t end = std::min(rows.size(), at + kBatch);
    // IMMEDIATE takes the write lock at the start of the transaction instead of at the first
    // upsert.
    ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (size_t i = at; ok && i < end; ++i) {
      const Row& r = rows[i];
      sqlite3_bind_int64(upsert, 1, r.id);
      text(upsert, 2, r.name);
      text(upsert, 3, r.city);
      text(upsert, 4, r.email);
      text(upsert, 5, r.note);
      text(upsert, 6, r.v);
      ok = sqlite3_step(upsert) == SQLITE_DONE;
      // A stepped statement must be reset before it accepts new bindings, so this comes before the
      // next row's binds.
      sqlite3_reset(upsert);
    }
    sqlite3_bind_text(position, 1, kStream, -1, SQLITE_STATIC);
    // seqs runs parallel to rows, so end - 1 picks the stream sequence of the batch's last row: in
    // a run of 250 the last batch starts at 200 and stores seqs[249].
    sqlite3_bind_int64(position, 2, static_cast<int64_t>(seqs[end - 1]));
    ok = ok && sqlite3_step(position) == SQLITE_DONE;
    sqlite3_reset(position);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // Taken before the statements are finalized and the database closed, so closing costs are not
  // counted.
  const double s = seconds(start);
  // Both statements go first, since sqlite3_close refuses a connection that still has unfinalized
  // ones. Finalizing a null statement does nothing, so the failure path can share these lines.
  sqlite3_finalize(upsert);
  sqlite3_finalize(position);
  sqlite3_close(db);
  return ok ? s : -1;
}

// Raw on DuckDB: each 100 rows through one appender pass, with the position
// upsert, in one transaction.
double rawDuckdb(const std::string& path, const std::vector<Row>& rows, const std::vector<uint64_t>& seqs) {
  using qv::storage::Value;
  auto opened = qv::storage::Storage::openDuckdb(path.c_str());
  if (!opened) return -1;
  qv::storage::Storage& st = **opened;
  if (!st.execSimple(kTable) ||
      !st.execSimple("CREATE TABLE _qvx_stream_seq (stream TEXT PRIMARY KEY, last_seq BIGINT NOT NULL)")) {
    return -1;
  }
  std::vector<qv::storage::Row> batch;
  const auto start = std::chrono::steady_clock::now();
  // Building the storage values is inside the timed region, as binding is in the SQLite loop. The
  // appender adds rows without an upsert's conflict handling, which works here because ids do not
  // repeat and the file is new.
  for (size_t at = 0; at < rows.size(); at += kBatch) {
    const size_t end = std::min(rows.size(), at + kBatch);
    batch.clear();
    for (size_t i = at; i < end; ++i) {
      const Row& r = rows[i];
      batch.push_back({Value::integer(r.id), Value::text(r.name), Value::text(r.city), Value::text(r.email),
                       Value::text(r.note), Value::text(r.v)});
    }
    const Value position[] = {Value::text(kStream), Value::integer(static_cast<int64_t>(seqs[end - 1]))};
    // The chain stops at the first step that fails, so COMMIT is reached only when both the rows
    // and the position went in.
    if (!st.execSimple("BEGIN TRANSACTION") || !st.dkAppend("items", batch) || !st.query(kPosition, position) ||
        !st.execSimple("COMMIT")) {
      return -1;
    }
  }
  return seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = 20000;
  int rounds = 5;
  // Arguments are read in pairs; an unknown flag is skipped with its value, and a last flag
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--messages") == 0) count = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  // Text that is not a number parses as 0 and ends up here too.
  if (count == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: apply_bench [--messages N] [--rounds R]\n");
    return 2;
  }

  auto server = qv::testing::NatsServer::start();
  qv::nats::ConnectionOptions options;
  options.name = "apply_bench";
  qv::nats::Connection nc(options);
  if (!nc.connect(server->url())) return 1;
  qv::jetstream::JetStream js(nc);
  qv::jetstream::StreamConfig stream;
  stream.name = kStream;
  stream.subjects = {kSubject};
  if (!js.addStream(stream)) return 1;

  std::vector<Row> rows;
  rows.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Ids start at 1, and the row is kept so that the raw sides can write what was published.
    rows.push_back(rowOf(static_cast<int64_t>(i) + 1));
    if (!nc.publish(kSubject, eventBody(rows.back()))) return 1;
  }
  qv::jetstream::ConsumerConfig config;
  // No limit on unacknowledged messages: all of them are fetched before the first is acknowledged,
  // and the server's usual limit would stop delivery part way.
  config.max_ack_pending = -1;
  qv::jetstream::PullSubscribeOptions o;
  o.stream = kStream;
  o.config = config;
  auto sub = js.pullSubscribe(std::nullopt, std::string("bench"), o);
  if (!sub) return 1;
  std::vector<JetStreamMessage> messages;
  messages.reserve(count);
  while (messages.size() < count) {
    // Asks for what is still missing, at most 1000 at a time: 2500 messages take requests for
    // 1000, 1000 and 500. A shorter answer just leads to another request.
    auto batch = (*sub)->fetch(std::min<size_t>(1000, count - messages.size()),
                               qv::jetstream::TimeoutValue::duration(10'000'000'000));
    if (!batch) return 1;
    for (JetStreamMessage& m : batch->messages) messages.push_back(std::move(m));
  }
  std::vector<uint64_t> seqs;
  for (const JetStreamMessage& m : messages) seqs.push_back(m.metadata.sequence.stream);

  // One engine's rounds, alternating which side goes first.
  auto compare = [&](const char* engine, const char* raw_name, auto&& run_ours, auto&& run_raw) {
    std::vector<double> ours_s, raw_s;
    for (int round = 0; round < rounds; ++round) {
      // Lives for one round, giving both sides an empty directory with separate file names.
      qv::testing::TempDir dir("qvapplybench");
      double a = -1, b = -1;
      if (round % 2 == 0) {
        a = run_ours(dir);
        b = run_raw(dir);
      } else {
        b = run_raw(dir);
        a = run_ours(dir);
      }
      // Either side reports failure as -1; the engine's comparison then ends without printing
      // rates.
      if (a < 0 || b < 0) {
        std::fprintf(stderr, "apply_bench: %s round %d failed (ours %.3f, raw %.3f)\n", engine, round + 1, a, b);
        return false;
      }
      ours_s.push_back(a);
      raw_s.push_back(b);
    }
    // Rate from the median time: 20000 messages in a median of 0.5 s give 40000 a second. The
    // count cancels in the ratio, so above 1 means our side took less time.
    const double ours_rate = static_cast<double>(count) / bench::median(ours_s);
    const double raw_rate = static_cast<double>(count) / bench::median(raw_s);
    std::printf("batch apply on %s, %zu one-event messages in batches of %zu, median of %d rounds\n", engine, count,
                kBatch, rounds);
    std::printf("%-28s %12.0f events/s\n", "applyBatch", ours_rate);
    std::printf("%-28s %12.0f rows/s\n", raw_name, raw_rate);
    std::printf("ratio (ours / raw)           %12.2f\n", ours_rate / raw_rate);
    return true;
  };
  const bool sqlite = compare(
      "SQLite", "raw prepared upserts",
      [&](qv::testing::TempDir& dir) {
        // The file is opened while the argument is evaluated, before ours starts its clock.
        return ours(qv::storage::Storage::open(dir.file("ours.db").c_str()), messages);
      },
      [&](qv::testing::TempDir& dir) { return raw(dir.file("raw.db"), rows, seqs); });
  if (!sqlite) return 1;
  // Set before the first DuckDB open below; a value already in the environment wins.
  if (std::getenv("QV_DUCKDB_LIB") == nullptr) ::setenv("QV_DUCKDB_LIB", QV_DUCKDB_DEFAULT_LIB, 1);
  const bool duckdb = compare(
      "DuckDB", "raw appender loop",
      [&](qv::testing::TempDir& dir) {
        return ours(qv::storage::Storage::openDuckdb(dir.file("ours.duckdb").c_str()), messages);
      },
      [&](qv::testing::TempDir& dir) { return rawDuckdb(dir.file("raw.duckdb"), rows, seqs); });
  return duckdb ? 0 : 1;
}

// A host of the library for the end-to-end tests: one client handle driven
// only through the exported qv_* functions, with its replies parsed, and the
// replica read back through qv_client_query for comparison with a model.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/deployment_fixture.h"
#include "platform/json.h"
#include "qvcore.h"
#include "storage/engines_fixture.h"
#include "support/process_census.h"

namespace qv::e2e::testing {

// Parses a reply and frees it; a NULL reply (memory ran out) reads as {"error":"NULL"}.
inline json::Value takeReply(char* reply) {
  std::string text = reply != nullptr ? reply : R"({"error":"NULL"})";
  qv_free(reply);
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

inline bool isError(const json::Value& reply) { return reply.isObject() && reply.find("error") != nullptr; }

inline int64_t intOf(const json::Value& reply, std::string_view key) {
  const json::Value* v = reply.isObject() ? reply.find(key) : nullptr;
  return v != nullptr && v->isInt() ? v->asInt() : 0;
}

class Host {
 public:
  explicit Host(const std::string& options) : handle_(qv_client_connect(options.c_str())) {
    EXPECT_NE(handle_, 0u) << qv_last_error();
  }
  ~Host() { close(); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  bool open() const { return handle_ != 0; }
  uint64_t handle() const { return handle_; }
  void close() {
    if (handle_ == 0) return;
    EXPECT_EQ(qv_client_close(handle_), 0);
    handle_ = 0;
  }

  json::Value sync() { return takeReply(qv_client_sync(handle_)); }
  json::Value poll(uint64_t wait_ms) { return takeReply(qv_client_poll(handle_, wait_ms)); }
  json::Value mutate(const char* table, const char* op, const std::string& key, const std::string& values) {
    return takeReply(qv_client_mutate(handle_, table, op, key.c_str(), values.empty() ? nullptr : values.c_str()));
  }
  json::Value flush(uint64_t wait_ms) { return takeReply(qv_client_flush_outbox(handle_, wait_ms)); }
  json::Value query(const std::string& sql) { return takeReply(qv_client_query(handle_, sql.c_str(), nullptr)); }

  // The replica's rows of each table, in the model's column order, as sorted
  // JSON texts (the form of rowsByTable).
  std::map<std::string, std::vector<std::string>> replica(const std::map<std::string, std::string>& columns) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [table, list] : columns) {
      json::Value reply = query("SELECT " + list + " FROM " + table);
      auto& texts = out[table];
      const json::Value* rows = reply.isObject() ? reply.find("rows") : nullptr;
      EXPECT_TRUE(rows != nullptr && rows->isArray()) << json::toString(reply);
      if (rows == nullptr || !rows->isArray()) continue;
      for (const json::Value& r : rows->asArray()) texts.push_back(json::toString(r));
      std::sort(texts.begin(), texts.end());
    }
    return out;
  }

 private:
  uint64_t handle_ = 0;
};

// The first cell of a one-row query, as an integer; -1 for an error or no row.
inline int64_t scalar(Host& host, const std::string& sql) {
  json::Value reply = host.query(sql);
  const json::Value* rows = reply.isObject() ? reply.find("rows") : nullptr;
  if (rows == nullptr || !rows->isArray() || rows->asArray().empty()) return -1;
  const json::Value& row = rows->asArray()[0];
  if (!row.isArray() || row.asArray().empty() || !row.asArray()[0].isInt()) return -1;
  return row.asArray()[0].asInt();
}

// The deployment's tables and their columns, in the model's order.
inline const std::map<std::string, std::string>& demoColumns() {
  static const std::map<std::string, std::string> columns = {
      {"authors", "id, name, v"}, {"books", "id, author_id, title, v"}, {"tasks", "id, tenant, title, done, v"}};
  return columns;
}

// Options of a client of the deployment whose replica lives on `engine`: a
// file in `folder` for SQLite and DuckDB, a fresh schema of the binary's
// cluster for PostgreSQL.
inline std::string demoOptions(const std::string& url, storage::Engine engine, const std::string& folder) {
  std::string replica;
  switch (engine) {
    case storage::Engine::sqlite:
      replica = R"("dbPath":)" + json::toString(json::Value(folder + "/replica.db"));
      break;
    case storage::Engine::duckdb:
      replica = R"("engine":"duckdb","dbPath":)" + json::toString(json::Value(folder + "/replica.duckdb"));
      break;
    case storage::Engine::postgres:
      replica = R"("dbUrl":)" + json::toString(json::Value(storage::testing::freshPostgresUrl()));
      break;
  }
  return R"({"natsUrl":")" + url + R"(",)" + replica + R"(,"principal":"demo","tables":["authors","books","tasks"]})";
}
inline std::string demoOptions(const std::string& url, storage::Engine engine, const qv::testing::TempDir& dir) {
  return demoOptions(url, engine, dir.path());
}

// What the polls of one host reported.
struct Polled {
  int64_t applied = 0;
  int64_t pending = -1;   // writes still queued at the last reply
  size_t unreadable = 0;  // streams set aside at the last reply
  int errors = 0;
  std::map<std::string, std::string> outcomes;    // msgId -> outcome
  std::map<std::string, std::string> rebased_as;  // msgId -> rebasedAs, for "rebased" outcomes

  // Polls once and records the reply; the changes it applied, or -1 for an error reply.
  int64_t poll(Host& host, uint64_t wait_ms) {
    json::Value reply = host.poll(wait_ms);
    if (isError(reply)) {
      ++errors;
      return -1;
    }
    const int64_t n = intOf(reply, "applied");
    applied += n;
    pending = intOf(reply, "pending");
    unreadable = reply.find("unreadable")->asArray().size();
    for (const json::Value& o : reply.find("outcomes")->asArray()) {
      EXPECT_TRUE(outcomes.emplace(o.find("msgId")->asString(), o.find("outcome")->asString()).second)
          << "an outcome listed twice: " << json::toString(o);
      if (const json::Value* again = o.find("rebasedAs"); again != nullptr && again->isString()) {
        rebased_as.emplace(o.find("msgId")->asString(), again->asString());
      }
    }
    return n;
  }
  void pollFor(Host& host, std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) poll(host, 100);
  }
  // Polls until the deployment's workload is done, no write is queued,
  // `writes` writes have an outcome here, and three polls in a row applied
  // nothing with no stream set aside; false after a minute. Queued writes
  // are flushed now and then, as a host does: the poll never sends them, and
  // verdicts published while no client listened are only collected by a
  // flush.
  bool untilQuiet(Host& host, Deployment& d, size_t writes) {
    int quiet = 0, round = 0;
    return waitUntil(
        [&] {
          // A failed flush leaves its rows queued for the next.
          if (pending != 0 && round++ % 5 == 0) host.flush(0);
          quiet = poll(host, 200) == 0 ? quiet + 1 : 0;
          return quiet >= 3 && unreadable == 0 && pending == 0 && outcomes.size() >= writes &&
                 std::filesystem::exists(d.dir().file("workload-done"));
        },
        std::chrono::seconds(60));
  }
};

inline size_t rowCount(const std::map<std::string, std::vector<std::string>>& tables) {
  size_t n = 0;
  for (const auto& [table, rows] : tables) n += rows.size();
  return n;
}

inline std::string msgIdOf(const json::Value& reply) {
  const json::Value* id = reply.isObject() ? reply.find("msgId") : nullptr;
  EXPECT_TRUE(id != nullptr && id->isString()) << json::toString(reply);
  return id != nullptr && id->isString() ? id->asString() : "";
}

// A task row the host writes, with a key the workload never makes.
inline std::string hostTaskKey(const std::string& id) { return R"({"id":")" + id + R"("})"; }
inline const char* hostTaskValues() { return R"({"tenant":"acme","title":"Written by the host","done":0})"; }

// The deployment's answers, read from its log: message id -> every verdict
// status it published for it, in order.
inline std::map<std::string, std::vector<std::string>> verdictsOf(const Deployment& d) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream log(d.log());
  const std::string mark = "deployment: mutation ";
  for (std::string line; std::getline(log, line);) {
    if (line.rfind(mark, 0) != 0) continue;
    const size_t id_end = line.find(' ', mark.size());
    const size_t status = line.rfind(": ");
    if (id_end == std::string::npos || status == std::string::npos) continue;
    out[line.substr(mark.size(), id_end - mark.size())].push_back(line.substr(status + 2));
  }
  return out;
}

// The lines of a log that mention `text`, for a failure's message.
inline std::string linesWith(const std::string& log, const std::string& text) {
  std::string out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) out += line + "\n";
  }
  return out;
}

// Whether the deployment accepted a write once. Later answers come from the
// server handing the mutation out again (the processor's acknowledgement is
// lost when the server is killed right after it answered); the processor
// must repeat its verdict then, never judge the write afresh. They are counted
// in `again`. (A client's own resend of a message id never reaches the
// processor: the stream drops duplicates.)
inline bool acceptedOnce(const std::vector<std::string>& answers, size_t& again) {
  if (answers.empty() || answers[0] != "accepted") return false;
  again += answers.size() - 1;
  return std::all_of(answers.begin() + 1, answers.end(), [](const std::string& a) { return a == "accepted again"; });
}

// Whether the task with id `id` is in the model's rows, or a workload change
// after the write deleted it or moved it to another key (the workload picks
// any task, the host's among them).
inline bool taskLanded(const std::map<std::string, std::vector<std::string>>& model, const Deployment& d,
                       const std::string& id) {
  const std::string row_start = "[\"" + id + "\",";
  for (const std::string& row : model.at("tasks")) {
    if (row.rfind(row_start, 0) == 0) return true;
  }
  std::istringstream log(d.log());
  for (std::string line; std::getline(log, line);) {
    const bool gone =
        line.rfind("deployment: DELETE tasks ", 0) == 0   ? line.find(R"("id":")" + id + "\"") != std::string::npos
        : line.rfind("deployment: UPDATE tasks ", 0) == 0 ? line.find(R"("old.id":")" + id + "\"") != std::string::npos
                                                          : false;
    if (gone) return true;
  }
  return false;
}

// The process's open descriptors and threads when made, and the folders a
// test made: at its end every count is back and every folder is gone.
class Census {
 public:
  Census() : fds_(qv::testing::openFds()), threads_(qv::testing::settledThreads()) {}

  void watch(const std::string& folder) { folders_.push_back(folder); }
  // Expects nothing left behind; the record's words for it.
  std::string expectNothingLeft() const {
    const int fds = qv::testing::openFds(), threads = qv::testing::settledThreads(threads_);
    EXPECT_EQ(fds, fds_) << "descriptors left open";
    EXPECT_LE(threads, threads_) << "threads left running";
    int folders = 0;
    for (const std::string& f : folders_) {
      EXPECT_FALSE(std::filesystem::exists(f)) << f;
      folders += std::filesystem::exists(f) ? 1 : 0;
    }
    return std::to_string(fds) + "/" + std::to_string(fds_) + " descriptors, " + std::to_string(threads) + "/" +
           std::to_string(threads_) + " threads, " + std::to_string(folders) + " of " +
           std::to_string(folders_.size()) + " temporary folders left";
  }

 private:
  int fds_, threads_;
  std::vector<std::string> folders_;
};

// Expects the replica's folder to hold its database file and nothing else
// once every client of it has closed: no journal, lock or temporary file.
inline void expectOnlyTheDatabase(const qv::testing::TempDir& dir, storage::Engine engine) {
  if (engine == storage::Engine::postgres) return;
  const std::string db = engine == storage::Engine::sqlite ? "replica.db" : "replica.duckdb";
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string(), db) << "left in the replica's folder";
  }
}

}  // namespace qv::e2e::testing

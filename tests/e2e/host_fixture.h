// A host of the library for the end-to-end tests: one client handle driven
// only through the exported qv_* functions, with its replies parsed, and the
// replica read back through qv_client_query for comparison with a model.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/json.h"
#include "qvcore.h"
#include "storage/engines_fixture.h"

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

// The deployment's tables and their columns, in the model's order.
inline const std::map<std::string, std::string>& demoColumns() {
  static const std::map<std::string, std::string> columns = {
      {"authors", "id, name, v"}, {"books", "id, author_id, title, v"}, {"tasks", "id, tenant, title, done, v"}};
  return columns;
}

// Options of a client of the deployment whose replica lives on `engine`: a
// file in `dir` for SQLite and DuckDB, a fresh schema of the binary's
// cluster for PostgreSQL.
inline std::string demoOptions(const std::string& url, storage::Engine engine, const qv::testing::TempDir& dir) {
  std::string replica;
  switch (engine) {
    case storage::Engine::sqlite:
      replica = R"("dbPath":)" + json::toString(json::Value(dir.file("replica.db")));
      break;
    case storage::Engine::duckdb:
      replica = R"("engine":"duckdb","dbPath":)" + json::toString(json::Value(dir.file("replica.duckdb")));
      break;
    case storage::Engine::postgres:
      replica = R"("dbUrl":)" + json::toString(json::Value(storage::testing::freshPostgresUrl()));
      break;
  }
  return R"({"natsUrl":")" + url + R"(",)" + replica + R"(,"principal":"demo","tables":["authors","books","tasks"]})";
}

}  // namespace qv::e2e::testing

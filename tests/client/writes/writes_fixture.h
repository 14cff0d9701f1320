// Shared by the write tests: a sync client on each engine with two followed
// tables already in its table states (the schema pass is another role's),
// the mutation and verdict streams, and readers of the replica and the
// outbox.
//
//   todos (id, title, note, v, gone): version column v, tombstone column gone
//   notes (id, body): neither
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/seeding/seed_fixture.h"
#include "client/sync_client.h"
#include "platform/json.h"
#include "storage/engines_fixture.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace qv::client::testing {

using storage::Engine;

inline std::string todosDdl(Engine e) {
  const char* i = e == Engine::sqlite ? "INTEGER" : "BIGINT";
  return std::string("CREATE TABLE IF NOT EXISTS todos (id ") + i + " PRIMARY KEY, title TEXT CHECK (title IS NULL OR title <> " +
         "'boom'), note TEXT, v TEXT, gone " + i + ")";
}
inline std::string notesDdl(Engine e) {
  return std::string("CREATE TABLE IF NOT EXISTS notes (id ") + (e == Engine::sqlite ? "INTEGER" : "BIGINT") +
         " PRIMARY KEY, body TEXT)";
}

inline void addTables(SyncClient& c) {
  for (const std::string& ddl : {todosDdl(c.st->engine()), notesDdl(c.st->engine())}) {
    auto r = c.st->execSimple(ddl);
    ASSERT_TRUE(r) << ddl << ": " << c.st->errMsg();
  }
  TableState todos;
  todos.pk = {"id"};
  todos.cols = {"id", "title", "note", "v", "gone"};
  todos.version_col = "v";
  todos.tombstone_col = "gone";
  c.states.put("todos", todos);
  TableState notes;
  notes.pk = {"id"};
  notes.cols = {"id", "body"};
  c.states.put("notes", notes);
}

inline Options clientOptions(Engine engine, const qv::testing::TempDir& dir, const std::string& url,
                             const std::string& principal = "alice") {
  Options o;
  o.url = url;
  o.principal = principal;
  o.client_id = "c1";
  o.tables = {"todos", "notes"};
  o.engine = engine;
  switch (engine) {
    case Engine::sqlite:
      o.db_path = dir.file("replica.db");
      break;
    case Engine::duckdb:
      o.db_path = dir.file("replica.duckdb");
      break;
    case Engine::postgres:
      o.db_url = storage::testing::freshPostgresUrl();
      break;
  }
  return o;
}

// A connected client with the two tables; fails the test when it cannot be made.
inline std::unique_ptr<SyncClient> connectClient(const Options& o) {
  auto c = SyncClient::init(o);
  EXPECT_TRUE(c) << c.error().name();
  if (!c) return nullptr;
  addTables(**c);
  return std::move(*c);
}

// A client on SQLite without a NATS side, for the SQL of the write path.
inline std::unique_ptr<SyncClient> offlineClient(const qv::testing::TempDir& dir) {
  Options o;
  o.principal = "alice";
  o.client_id = "c1";
  o.db_path = dir.file("offline.db");
  auto st = storage::Storage::open(o.db_path.c_str());
  EXPECT_TRUE(st);
  auto c = SyncClient::offlineForTest(o, std::move(*st));
  EXPECT_TRUE(c) << c.error().name();
  addTables(**c);
  (*c)->wall_ms = [] { return int64_t{1000000}; };
  return std::move(*c);
}

inline json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// Rows of a query as "a|b|c" lines (null "-").
inline std::vector<std::string> rowsOf(storage::Storage& st, const std::string& sql) {
  return seeding::testing::dump(st, sql);
}

inline std::vector<std::string> todos(SyncClient& c) {
  return rowsOf(*c.st, "SELECT id, title, note FROM todos ORDER BY id");
}
inline std::vector<std::string> queued(SyncClient& c) {
  return rowsOf(*c.st, "SELECT msg_id FROM _quorvane_outbox ORDER BY created_at, msg_id");
}

// Takes the outcome texts the client kept so far, as a reply and the next call do.
inline std::vector<std::string> takeOutcomes(SyncClient& c) { return c.takeOutcomes(); }

// The version of a queued write, from its outbox payload.
inline std::string queuedVersion(SyncClient& c, const std::string& msg_id) {
  storage::Value id[] = {storage::Value::text(msg_id)};
  auto rows = c.st->query("SELECT payload FROM _quorvane_outbox WHERE msg_id = ?", id);
  if (!rows || rows->empty()) return "";
  return parse((*rows)[0][0].bytes()).find("version")->asString();
}

}  // namespace qv::client::testing

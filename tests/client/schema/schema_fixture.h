// A sync client without a NATS side on a fresh replica of each engine, with
// helpers to write descriptors and read tables back as text.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/sync_client.h"
#include "jetstream/stderr_capture.h"
#include "storage/engines_fixture.h"

namespace qv::client::testing {

using storage::Engine;

// One column of a descriptor: its SQLite type and its PostgreSQL type (which
// DuckDB rewrites), plus any further members as JSON text (",\"default\":...").
struct Col {
  std::string name;
  std::string lite;
  std::string pg;
  std::string more = "";
};

// {"sqlite":{"columns":[...]},"pg":{"columns":[...]},<extra>}
inline std::string desc(const std::vector<Col>& cols, const std::string& extra = R"("pk_columns":["id"])") {
  // Both lists come from the same columns in the same order, so the two halves differ in their
  // types alone. Names, types and `more` are pasted in unescaped, and `more` has to bring its own
  // leading comma.
  auto list = [&](bool pg) {
    std::string out;
    for (const Col& c : cols) {
      if (!out.empty()) out += ",";
      out += R"({"name":")" + c.name + R"(","type":")" + (pg ? c.pg : c.lite) + "\"" + c.more + "}";
    }
    return "{\"columns\":[" + out + "]}";
  };
  // `extra` is bare members without braces. When it is empty its comma goes too, so the object
  // still parses.
  return "{\"sqlite\":" + list(false) + ",\"pg\":" + list(true) + (extra.empty() ? "" : "," + extra) + "}";
}

// Bad JSON marks the test failed but does not stop it: the caller goes on with a default Value.
inline json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// Text and blobs come back as raw bytes, so the text "null" looks the same as NULL. Reals get six
// decimals: 1.5 gives "1.500000".
inline std::string render(const storage::Value& v) {
  switch (v.tag()) {
    case storage::Value::Tag::Null:
      return "null";
    case storage::Value::Tag::Integer:
      return std::to_string(v.asInt());
    case storage::Value::Tag::Boolean:
      return v.asBool() ? "true" : "false";
    case storage::Value::Tag::Real:
      return std::to_string(v.asReal());
    case storage::Value::Tag::Text:
    case storage::Value::Tag::Blob:
      return v.bytes();
  }
  return "?";
}

class SchemaTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override { open(); }

  // A new client on a new, empty replica.
  void open(Options opts = Options()) {
    // The previous client is destroyed before the next replica is opened, so any reference taken
    // from st() earlier is dead after this.
    c_.reset();
    storage::Storage::Opened opened;
    // The counter gives every file replica a new name, replica1 and then replica2, so a second
    // open() in one test does not meet the tables of the first.
    const std::string name = "replica" + std::to_string(++opened_);
    switch (GetParam()) {
      case Engine::sqlite:
        opened = storage::Storage::open(dir_.file(name + ".db").c_str());
        break;
      case Engine::postgres:
        opened = storage::Storage::openPostgres(storage::testing::freshPostgresUrl().c_str(), false);
        break;
      case Engine::duckdb:
        opened = storage::Storage::openDuckdb(dir_.file(name + ".duckdb").c_str());
        break;
    }
    // A failed assertion only leaves open(), with c_ still null. From SetUp that keeps the test
    // body from running.
    ASSERT_TRUE(opened) << storage::errorName(opened.error()) << " " << storage::lastEngineFailure();
    auto made = SyncClient::offlineForTest(std::move(opts), std::move(*opened));
    ASSERT_TRUE(made) << made.error().name();
    c_ = std::move(*made);
  }

  Engine engine() const { return GetParam(); }
  storage::Storage& st() { return *c_->st; }

  void exec(const std::string& sql) { ASSERT_TRUE(c_->st->execSimple(sql)) << sql << ": " << c_->st->errMsg(); }

  // Rows as "a|b;c|d".
  std::string rows(const std::string& sql) {
    auto r = c_->st->query(sql);
    EXPECT_TRUE(r) << sql << ": " << c_->st->errMsg();
    std::string out;
    // Tells a failed query from one without rows, which gives an empty string.
    if (!r) return "<failed>";
    for (const storage::Row& row : *r) {
      if (!out.empty()) out += ";";
      for (size_t i = 0; i < row.size(); ++i) out += (i > 0 ? "|" : "") + render(row[i]);
    }
    return out;
  }

  std::vector<std::string> columns(const std::string& table) { return c_->st->tableColumns(table).value(); }
  bool exists(const std::string& table) { return !columns(table).empty(); }

  Res<Migration> migrate(const std::string& text, const std::string& table = "t") {
    return c_->migrateTable(*c_->st, table, parsed(text));
  }

  // Declared before c_, so it is destroyed after it: the client lets go of its replica before the
  // directory object goes.
  qv::testing::TempDir dir_{"qvschema"};
  int opened_ = 0;
  std::unique_ptr<SyncClient> c_;
};

inline std::string engineCaseName(const ::testing::TestParamInfo<Engine>& info) {
  return storage::testing::engineName(info.param);
}

}  // namespace qv::client::testing

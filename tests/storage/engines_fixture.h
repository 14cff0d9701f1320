// Opening the three engines for tests: SQLite and DuckDB files in a temp
// folder, PostgreSQL in a fresh schema of one cluster started per binary.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "storage/storage.h"
#include "support/postgres.h"
#include "support/temp_dir.h"

namespace qv::storage::testing {

class PostgresEnvironment : public ::testing::Environment {
 public:
  static qv::testing::PostgresCluster& cluster() {
    if (!cluster_) cluster_ = qv::testing::PostgresCluster::start();
    return *cluster_;
  }
  void TearDown() override { cluster_.reset(); }

 private:
  static inline std::unique_ptr<qv::testing::PostgresCluster> cluster_;
};

inline const bool kPostgresEnvironmentAdded = (::testing::AddGlobalTestEnvironment(new PostgresEnvironment), true);

// A connection string whose search path is a new, empty schema.
inline std::string freshPostgresUrl() {
  static std::atomic<int> next{0};
  auto& pg = PostgresEnvironment::cluster();
  const std::string schema = "s" + std::to_string(next++);
  std::string output;
  if (pg.psql("CREATE SCHEMA " + schema + ";", &output) != 0) ADD_FAILURE() << output;
  return pg.conninfo() + " options='-c search_path=" + schema + "'";
}

inline const char* engineName(Engine e) {
  switch (e) {
    case Engine::sqlite:
      return "sqlite";
    case Engine::postgres:
      return "postgres";
    case Engine::duckdb:
      return "duckdb";
  }
  return "?";
}

// A read-write handle and its read-only (or shared) companion on one database.
struct EnginePair {
  explicit EnginePair(Engine engine) {
    switch (engine) {
      case Engine::sqlite: {
        const std::string path = dir.file("replica.db");
        rw = take(Storage::open(path.c_str()));
        ro = take(Storage::openReadOnly(path.c_str()));
        break;
      }
      case Engine::postgres: {
        url = freshPostgresUrl();
        rw = take(Storage::openPostgres(url.c_str(), false));
        ro = take(Storage::openPostgres(url.c_str(), true));
        break;
      }
      case Engine::duckdb: {
        const std::string path = dir.file("replica.duckdb");
        rw = take(Storage::openDuckdb(path.c_str()));
        if (rw) ro = take(Storage::openDuckdbShared(*rw));
        break;
      }
    }
  }
  ~EnginePair() {
    ro.reset();
    rw.reset();
  }
  static std::unique_ptr<Storage> take(Storage::Opened opened) {
    if (!opened) {
      ADD_FAILURE() << "open failed: " << errorName(opened.error()) << " " << lastEngineFailure();
      return nullptr;
    }
    return std::move(*opened);
  }

  qv::testing::TempDir dir{"qvstore"};
  std::string url;  // PostgreSQL: the connection string of both handles
  std::unique_ptr<Storage> rw;
  std::unique_ptr<Storage> ro;
};

}  // namespace qv::storage::testing

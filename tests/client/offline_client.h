// A sync client without a NATS side on a fresh replica: a SQLite or DuckDB
// file in the caller's folder, or a new PostgreSQL schema.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/sync_client.h"
#include "storage/engines_fixture.h"
#include "support/temp_dir.h"

namespace qv::client::testing {

// Null (with a test failure) when the database or the client cannot be made.
inline std::unique_ptr<SyncClient> offlineClient(storage::Engine engine, const qv::testing::TempDir& dir,
                                                 const std::string& name = "replica") {
  storage::Storage::Opened opened;
  switch (engine) {
    case storage::Engine::sqlite:
      opened = storage::Storage::open(dir.file(name + ".db").c_str());
      break;
    case storage::Engine::postgres:
      opened = storage::Storage::openPostgres(storage::testing::freshPostgresUrl().c_str(), false);
      break;
    case storage::Engine::duckdb:
      opened = storage::Storage::openDuckdb(dir.file(name + ".duckdb").c_str());
      break;
  }
  if (!opened) {
    ADD_FAILURE() << storage::errorName(opened.error()) << " " << storage::lastEngineFailure();
    return nullptr;
  }
  Options opts;
  opts.principal = "ann";
  auto made = SyncClient::offlineForTest(std::move(opts), std::move(*opened));
  if (!made) {
    ADD_FAILURE() << made.error().name();
    return nullptr;
  }
  return std::move(*made);
}

}  // namespace qv::client::testing

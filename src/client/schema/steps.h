// What the schema files share: running planned step lists and switching
// SQLite's foreign keys off around drops and rebuilds. Only schema/*.cc use it.
#pragma once
#include <string_view>

#include "client/error.h"
#include "platform/json.h"
#include "storage/storage.h"

namespace qv::client {

class SyncClient;

// The "sql" text of a step object (empty when missing).
std::string_view stepSql(const json::Value& step);

// Runs every step of a step list in order through execSql; the first
// failure is returned and the rest do not run.
Res<void> runSteps(SyncClient& c, storage::Storage& on, const json::Value& steps);

// "PRAGMA foreign_keys = OFF;" now, "... = ON;" at end(). A scope left
// without end() (an error on the way) turns them back on all the same,
// ignoring that statement's own failure so the first error is the one
// returned. The statements do nothing on the server engines.
class ForeignKeysOff {
 public:
  ForeignKeysOff(SyncClient& c, storage::Storage& on) : c_(c), on_(on) {}
  ForeignKeysOff(const ForeignKeysOff&) = delete;
  ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;
  ~ForeignKeysOff();
  Res<void> begin();
  // Back on; its failure is returned.
  Res<void> end();

 private:
  SyncClient& c_;
  storage::Storage& on_;
  bool off_ = false;
};

}  // namespace qv::client

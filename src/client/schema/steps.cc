// Step lists and the foreign-key switch of the schema files.
#include "client/schema/steps.h"

#include "client/sync_client.h"

namespace qv::client {

std::string_view stepSql(const json::Value& step) {
  const json::Value* sql = step.find("sql");
  // The view points into the step's own string, so the step must outlive it; a non-string "sql"
  // also yields empty.
  return sql != nullptr && sql->isString() ? std::string_view(sql->asString()) : std::string_view();
}

Res<void> runSteps(SyncClient& c, storage::Storage& on, const json::Value& steps) {
  // A value that is no array runs nothing and still counts as success.
  if (!steps.isArray()) return {};
  for (const json::Value& step : steps.asArray()) {
    if (auto r = c.execSql(on, stepSql(step)); !r) return r;
  }
  return {};
}

ForeignKeysOff::~ForeignKeysOff() {
  if (off_) (void)c_.execSql(on_, "PRAGMA foreign_keys = ON;");
}

Res<void> ForeignKeysOff::begin() {
  if (auto r = c_.execSql(on_, "PRAGMA foreign_keys = OFF;"); !r) return r;
  // Set only once OFF succeeded, so a failed begin() leaves the destructor nothing to undo.
  off_ = true;
  return {};
}

Res<void> ForeignKeysOff::end() {
  if (!off_) return {};
  // Cleared before the statement runs, so the destructor does not repeat a failed ON.
  off_ = false;
  return c_.execSql(on_, "PRAGMA foreign_keys = ON;");
}

}  // namespace qv::client

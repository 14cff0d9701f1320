// Binds the parameters of a planned statement to an SQLite statement the way
// the storage layer binds them: a blob marker as a blob, a bool as an integer.
#pragma once
#include "core/json_helpers.h"
#include "platform/json.h"
#include "sqlite3.h"

namespace qv::core {

inline void bindPlanParams(sqlite3_stmt* stmt, const json::Array& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    const int at = static_cast<int>(i) + 1;
    const json::Value& p = params[i];
    if (auto blob = binOf(p).value()) {
      sqlite3_bind_blob(stmt, at, blob->data(), static_cast<int>(blob->size()), SQLITE_TRANSIENT);
    } else if (p.isInt()) {
      sqlite3_bind_int64(stmt, at, p.asInt());
    } else if (p.isFloat()) {
      sqlite3_bind_double(stmt, at, p.asFloat());
    } else if (p.isString()) {
      sqlite3_bind_text(stmt, at, p.asString().data(), static_cast<int>(p.asString().size()), SQLITE_TRANSIENT);
    } else if (p.isBool()) {
      sqlite3_bind_int(stmt, at, p.asBool() ? 1 : 0);
    } else {
      sqlite3_bind_null(stmt, at);
    }
  }
}

}  // namespace qv::core

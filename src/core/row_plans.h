// Row-write plans: one row (a JSON object whose member order gives the column
// order) becomes an SQL statement with "?" placeholders and its parameters.
//
// A plan is the JSON object {"sql": text, "params": [...]}; planKeyChange adds
// "oldKey" and "newKey". Table names are written as given; column names as
// quoted identifiers. Members named "old.<column>" are never columns: they
// carry a key column's previous value.
//
// Pure; safe from any thread. Only OutOfMemory can fail; input of the wrong
// shape gives no plan (an empty optional) where a planner may give none.
#pragma once
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/json.h"

namespace qv::core {

using Plan = json::Value;
using PkCols = std::vector<std::string_view>;

// INSERT ... ON CONFLICT(key) DO UPDATE SET the other columns (DO NOTHING when
// all are key columns; a plain INSERT without key columns). Always a plan.
Result<Plan, Error> planUpsert(std::string_view table, const PkCols& pk_cols, const json::Value& data);
// UPDATE of the non-key columns selected by the key.
Result<std::optional<Plan>, Error> planUpdate(std::string_view table, const PkCols& pk_cols, const json::Value& data);
// SELECT 1 ... LIMIT 1 on the key.
Result<std::optional<Plan>, Error> planExists(std::string_view table, const PkCols& pk_cols, const json::Value& data);
// DELETE on the key.
Result<std::optional<Plan>, Error> planDelete(std::string_view table, const PkCols& pk_cols, const json::Value& data);
// DELETE of the row under its previous key, when every previous key value is
// present and some key value changed.
Result<std::optional<Plan>, Error> planKeyChange(std::string_view table, const PkCols& pk_cols,
                                                 const json::Value& data);

// Equality of a previous and a new key value: null, booleans and strings by
// value, integers and floats across kinds; number texts, arrays and objects
// never equal, nor NaN.
bool scalarEql(const json::Value& previous, const json::Value& next);

}  // namespace qv::core

// Reading a published table descriptor: the engine's column list (with the
// DuckDB type rewrite), string lists, the array, geometry and vector columns
// taken from the PostgreSQL column list, and the check of every name that a
// descriptor or its bucket key would put into SQL unquoted.
//
// Pure; any thread. A key of the wrong JSON type counts as absent. Nothing
// fails but allocation, which throws std::bad_alloc: call inside guardAlloc.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/schema/table_state.h"
#include "platform/json.h"
#include "storage/storage.h"

namespace qv::client {

// The engine's column list of a descriptor, borrowed from it on SQLite and
// PostgreSQL, a rewritten copy on DuckDB. Keep the descriptor alive.
class ColumnList {
 public:
  explicit ColumnList(const json::Value* borrowed) : borrowed_(borrowed) {}
  explicit ColumnList(json::Value owned) : owned_(std::move(owned)) {}
  const json::Value& value() const { return borrowed_ != nullptr ? *borrowed_ : owned_; }
  const json::Array& array() const { return value().asArray(); }

 private:
  const json::Value* borrowed_ = nullptr;
  json::Value owned_;
};

// "sqlite" on SQLite, "pg" on PostgreSQL and DuckDB, then its "columns"
// array; none when either is missing or of another type. An empty array is
// a list with no columns.
std::optional<ColumnList> descriptorColumns(const json::Value& desc, storage::Engine engine);

// A PostgreSQL type as DuckDB declares it: bytea, geometry, geography and
// sparsevec as BLOB, vector/halfvec(n) as FLOAT[n], json/jsonb as JSON,
// numeric/decimal(p,s) as DECIMAL(p,s) (DECIMAL(38,10) bare), bit as BIT,
// tsvector and xml as TEXT; anything else unchanged.
std::string duckdbType(std::string_view type);

// One entry per array element: its text when a string, else the empty text;
// empty when the value is absent or no array.
std::vector<std::string> jsonStrList(const json::Value* value);

// The "name" of every column object, in order (the empty text for none).
std::vector<std::string> columnNames(const json::Array& cols);

// Derived from the "pg" column list on every engine, since only its types
// tell these columns apart.
struct DerivedColumns {
  std::vector<std::string> array_cols;
  std::vector<std::string> geom_cols;
  std::vector<VecCol> vec_cols;
};
DerivedColumns derivedColumns(const json::Value& desc);

// Why the table name, an index name or (where foreign keys reach SQL, on
// SQLite) a foreign-key parent of the descriptor cannot be used as a name in
// SQL on `engine`; none when all pass.
std::optional<std::string> descriptorNameProblem(std::string_view table, const json::Value& desc,
                                                 storage::Engine engine);

}  // namespace qv::client

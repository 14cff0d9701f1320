// Table shapes and column diffs: the facts schema sync needs to decide
// whether a table is altered in place, rebuilt with its rows or rebuilt empty.
//
// keyShape and typeShape reduce a table to two compact JSON texts that are
// stored per table and later compared byte for byte: their bytes must never
// change. Pure functions: no I/O, no state, no locks; any thread may call
// them. The only error is OutOfMemory; input of the wrong shape is answered
// neutrally (absent members count as empty, unreadable stored shapes as none).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/json.h"

namespace qv::core {

// [["k","TYPE"],...] for the key columns in key order; key names that no
// column bears are left out.
Result<std::string, Error> keyShape(const std::vector<std::string_view>& pk_cols, const json::Value& cols);

// [["name","TYPE"],...] for every column, stably ordered by name bytes.
Result<std::string, Error> typeShape(const json::Value& cols);

// Names (JSON array) of the columns whose type differs from the stored type
// shape; columns the stored shape does not name are new, not retyped.
Result<json::Value, Error> retypedColumns(std::optional<std::string_view> stored, const json::Value& cols);

// {"renames":[[old,new],...],"added":[...],"removed":[...]}; `renamed` maps
// new names to old ones.
Result<json::Value, Error> diffColumns(const std::vector<std::string_view>& existing,
                                       const std::vector<std::string_view>& wanted, const json::Value& renamed);

// Trims whitespace (bytes 9-13 and blank) and collapses inner runs to one blank.
Result<std::string, Error> collapseWs(std::string_view text);

// Whether a stored CREATE TABLE text no longer carries the wanted foreign-key
// clauses (`want` as fkClausesFor writes them).
Result<bool, Error> fkTextDiffers(std::string_view ddl, std::string_view want);

}  // namespace qv::core

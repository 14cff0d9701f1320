// Rebuild and index plans: the DDL that moves a table into a new shape with
// its rows kept, and the drops and creations that bring a table's indexes in
// line with its descriptor.
//
// Pure functions: no I/O, no state, no locks; any thread may call them. The
// only error is OutOfMemory; malformed descriptors are skipped, never errors.
// Steps and step lists as in table_ddl.h. The caller runs a rebuild inside
// one transaction; indexes and the view are not part of it.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/json.h"

namespace qv::core {

// Drop <table>__migrating, create it with the wanted definition, copy the
// surviving columns (cast to the wanted types when `strict`), drop the table,
// rename the new one into place. Four steps when no column survives, else five.
Result<json::Value, Error> rebuildSteps(std::string_view table, const json::Value& cols,
                                        const std::vector<std::string_view>& pk_cols, const json::Value& fks,
                                        const std::vector<std::string_view>& existing, bool strict);

// {"drops":[steps],"creates":[steps]}: drop the indexes in `have` that no
// wanted index names, create the usable wanted ones that `have` lacks. Only
// names are compared.
Result<json::Value, Error> indexSyncPlan(std::string_view table, const std::vector<std::string_view>& have,
                                         const json::Value& want);

}  // namespace qv::core

// Checks for names that reach SQL, subjects or file names unquoted.
//
// Table names (and the index, foreign-key parent and view names built from
// them) go into SQL without quotes, so they are checked once where they enter:
// `[A-Za-z_][A-Za-z0-9_]*`, at most 52 bytes (so "<t>__migrating" fits
// PostgreSQL's 63-byte identifiers), and on PostgreSQL no upper-case letter
// (it folds unquoted names, and catalogue look-ups by the exact name would
// miss the table). Principals and tenant names become subject tokens, stream
// names and part of file names: one subject token, nothing more.
#pragma once
#include <string>
#include <string_view>

#include "storage/storage.h"

namespace qv::client {

inline constexpr size_t kMaxTableName = 52;

// Why `name` is refused as a table name on `engine`; nullptr when it is fine.
const char* tableNameProblem(std::string_view name, storage::Engine engine);
inline bool validTableName(std::string_view name, storage::Engine engine) {
  return tableNameProblem(name, engine) == nullptr;
}

// Why `name` is refused as a single subject token (principal, tenant):
// empty, or holding ".", "*", ">", "/", white space, a control byte or NUL.
// nullptr when it is fine.
const char* subjectTokenProblem(std::string_view name);

// A name from the server or the host as a log line may show it: control
// bytes become "?", and a name longer than kLogNameMax bytes is cut there (at
// a character boundary) and followed by "…(<n> bytes)" with its full size, so
// a huge name cannot make huge lines.
inline constexpr size_t kLogNameMax = 256;
std::string printableName(std::string_view name);

}  // namespace qv::client

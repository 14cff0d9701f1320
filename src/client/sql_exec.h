// Running the client's SQL, written once in the SQLite dialect, on whichever
// engine holds the replica. Any thread, one storage at a time.
#pragma once
#include <string>
#include <string_view>

#include "client/error.h"
#include "storage/storage.h"

namespace qv::client {

// A fixed DDL statement of the library's own tables: on PostgreSQL and
// DuckDB the auto-increment key and every " INTEGER" are rewritten (DuckDB
// creates the sequence _qvx_inbox_seq first when the key is there), then the
// statement runs with no parameters.
Res<void> execDdl(storage::Storage& st, std::string_view sql);

// The text execDdl runs on `engine` (the sequence statement aside).
std::string ddlFor(storage::Engine engine, std::string_view sql);
// The text execSql runs on `engine`: "DROP TABLE IF EXISTS ..." gains
// " CASCADE;" on the server engines so dependent views do not block it.
std::string cascadeFor(storage::Engine engine, std::string_view sql);

}  // namespace qv::client

// Array values as PostgreSQL array literals, for rows bound for the server
// engines (the row fix-up itself is SyncClient::pgArrayFixup).
#pragma once
#include <string>
#include <string_view>

#include "client/error.h"

namespace qv::client {

// A text that begins with "[" and parses as a JSON array becomes the
// PostgreSQL array literal of its elements; any other text (blank-led,
// unfinished, an object, already a literal) comes back unchanged.
// Pure; any thread. Fails only with OutOfMemory.
Res<std::string> jsonArrayToLiteral(std::string_view text);

}  // namespace qv::client

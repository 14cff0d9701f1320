// JSON values as storage values, the one mapping every writer of local rows
// binds its parameters with. Pure; any thread.
#pragma once
#include "client/error.h"
#include "platform/json.h"
#include "storage/value.h"

namespace qv::client {

// null, booleans, integers, floats and strings as themselves; a blob marker
// {"$bin": base64} as the decoded blob; anything else (a number too large
// for 64 bits, an array, another object, a marker whose base64 does not
// decode) as its compact JSON text. Fails only with OutOfMemory.
Res<storage::Value> jsonToStorage(const json::Value& value);

}  // namespace qv::client

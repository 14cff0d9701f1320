// Discarding held events of a row deleted upstream. One thread at a time
// (the storage's).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/apply/held_index.h"
#include "platform/json.h"
#include "storage/storage.h"

namespace qv::client {

// Key equality of held events: booleans, integers and strings of the same
// kind and value; floats, null, containers and mixed kinds never equal.
bool valueEql(const json::Value& x, const json::Value& y);

// Deletes the held events of `table` whose data holds, for every key column,
// a value equal to the one in `data`, with an info line each; with
// before_id, only rows below that id (a replayed delete leaves later events
// of its row alone). Failures are ignored: the delete itself stands. Runs no
// query when the index, fresh, holds nothing for the key.
void pruneInboxKey(storage::Storage& st, HeldIndex& index, std::string_view table, const std::vector<std::string>& pk,
                   const json::Value& data, int64_t before_id = 0);

}  // namespace qv::client

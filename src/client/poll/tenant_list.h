// The value of a principal's entry in the tenants bucket, read as its list of
// tenant names. Pure; any thread.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "client/error.h"

namespace qv::client {

// The entry's bytes as text: the content of a MessagePack string when the
// bytes decode as one, else the bytes themselves.
std::string tenantEntryText(std::string_view value);

// The tenant names of an entry's text, sorted bytewise, each once. Around
// the whole text blanks, tabs and line ends do not count; a JSON array gives
// its non-empty string elements; a blank text none; any other text is one
// name. TenantListMalformed for a text that opens with "[" and is no array.
Res<std::vector<std::string>> parseTenantList(std::string_view text);

}  // namespace qv::client

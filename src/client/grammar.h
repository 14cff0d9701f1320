// Reading the embedded protocol grammar (core/grammar.h) into the sync
// client: the hash check against the hash the hollet reported, and the
// texts at key paths. Pure apart from the error log line; any thread.
#pragma once
#include <initializer_list>
#include <string_view>

#include "client/error.h"
#include "platform/json.h"

namespace qv::client {

using GrammarPath = std::initializer_list<std::string_view>;

// The non-empty string at `path`; GrammarKeyMissing (after its error line)
// when a key is absent, a value on the way is no object, or the final value
// is no string or is empty.
Res<std::string_view> grammarString(const json::Value& root, GrammarPath path);
// Logs "grammar.json: required key missing or not a string: <a.b>".
void grammarMissing(GrammarPath path);

// Whether `expected` (the option, as passed) names this library's grammar:
// blanks, tabs, CR and LF trimmed from both ends, ASCII case ignored.
bool grammarHashMatches(std::string_view expected);

}  // namespace qv::client

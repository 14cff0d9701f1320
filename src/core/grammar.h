// The embedded protocol grammar: a constant JSON document (937 bytes) naming
// the streams, subjects, buckets and limits, and its SHA-256 hash, which is
// the protocol identity compared with the one the server side reports.
// Constants; safe from any thread.
#pragma once
#include <string_view>

namespace qv::core {

extern const std::string_view kGrammarJson;

// Writes the SHA-256 of kGrammarJson as 64 lowercase hexadecimal digits into
// `out` and returns a view of them. Cannot fail.
std::string_view grammarHashHex(char (&out)[64]);

}  // namespace qv::core

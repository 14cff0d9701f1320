// JSON texts read without building their tree, for the large payloads of
// queued writes: a JSON value's tree takes many times its text (40 bytes per
// value, however small), and a write's payload is read again at every flush.
//
// Each function answers exactly what the tree path answers (json::parse, then
// convert or look up). The quick reader takes only texts whose answer it is
// sure of; a text it does not take (an escaped or repeated key, nesting
// beyond the reader's depth, anything that is not JSON) goes the tree path.
//
// Pure; safe from any thread; std::bad_alloc passes to the caller.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace qv::core {

// msgpack::encode(jsonToMsgpack(json::parse(text))): blob markers as bin,
// number texts as str; the reader's error for a text that is not JSON.
Result<std::string, json::ParseError> msgpackOfJsonText(std::string_view text);

// The member `key` of the text's top-level object, as json::parse(text) holds
// it; none when the text is not JSON, not an object or has no such member.
std::optional<json::Value> topMemberOfJsonText(std::string_view text, std::string_view key);

// Whether the quick reader takes the text itself (tests of the hand-on).
bool quickReadsForTest(std::string_view text);

}  // namespace qv::core

// Conversions between MessagePack values and JSON values, both ways.
//
// JSON to MessagePack: a readable blob marker ({"$bin": base64}) becomes bin,
// a number text becomes str, everything else maps to its like. MessagePack to
// JSON: bin becomes a blob marker, a uint of 2^63 or more a float, maps keep
// only their str-keyed entries, ext and timestamp read as null.
//
// Pure; safe from any thread. Both walk the whole tree with no depth limit of
// their own (the decoder's limit bounds decoded input). Only OutOfMemory.
#pragma once
#include "core/error.h"
#include "platform/json.h"
#include "platform/msgpack.h"

namespace qv::core {

Result<msgpack::Value, Error> jsonToMsgpack(const json::Value& value);
Result<json::Value, Error> mpToJson(const msgpack::Value& value);
// The same, taking the strings and byte buffers of a value the caller no
// longer needs instead of copying them.
Result<json::Value, Error> mpToJson(msgpack::Value&& value);

}  // namespace qv::core

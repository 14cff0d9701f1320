// Readers of the arguments of named calls and client functions: one JSON
// object whose members are the arguments. Every argument may be left out; a
// missing member, or one of another kind, reads as the kind's default.
//
// Pure; no state; any thread. Views share the bytes of `args`, which must
// outlive them. Only allocation can fail: strArrField throws std::bad_alloc,
// which the exported function catches.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace qv::capi {

// text: the string, else the empty text.
std::string_view textField(const json::Value& args, std::string_view key);
// text?: the string, else absent.
std::optional<std::string_view> optTextField(const json::Value& args, std::string_view key);
// int and int!: the integer, else 0.
int64_t intField(const json::Value& args, std::string_view key);
// u64: the integer taken as unsigned (a negative one wraps), else 0.
uint64_t u64Field(const json::Value& args, std::string_view key);
// array: the array, else the empty array.
const json::Value& arrayField(const json::Value& args, std::string_view key);
// object: the object, else an object with no entries.
const json::Value& objectField(const json::Value& args, std::string_view key);
// value: the member unchanged, else null.
const json::Value& valueField(const json::Value& args, std::string_view key);
// names: the strings of an array (a non-string element is the empty name),
// else the empty list.
std::vector<std::string_view> strArrField(const json::Value& args, std::string_view key);
// flag: true only for the JSON value true.
bool boolField(const json::Value& args, std::string_view key);

}  // namespace qv::capi

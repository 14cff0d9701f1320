// Named calls of the planning functions: `qv_call(fn_name, args_json)` runs
// one planner by name with JSON in and JSON out, no client needed.
//
// dispatch() is pure and shares nothing between calls; any number of threads
// may call it. It answers the text of the answer, or the name of the error
// that made the call fail (BadArgs for arguments it cannot read, OutOfMemory,
// or the planner's own error). An unknown name is an ordinary answer:
// {"error":"unknown fn"}.
#pragma once
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace qv::capi {

// The error's name; always a static text.
using DispatchResult = Result<std::string, const char*>;

DispatchResult dispatch(std::string_view fn_name, const json::Value& args);

}  // namespace qv::capi

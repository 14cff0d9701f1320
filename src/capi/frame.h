// What every exported function uses to hand results back: result strings on
// the C heap, error replies, and the calling thread's last-error text.
//
// Result strings come from malloc and are released by the host with qv_free;
// NULL means memory ran out. The last error is per thread and owned here.
// Internal to the capi module; nothing here throws.
#pragma once
#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "platform/log.h"

namespace qv::capi {

// A NUL-terminated heap copy of `text`, or NULL when malloc fails.
char* dupeZ(std::string_view text);

// {"error":"<text>"} with the text unescaped: callers pass error names or
// fixed ASCII words. A text too long for the 160-byte reply gives
// {"error":"error"}.
char* errJson(std::string_view text);

// {"error":<name>,"detail":<detail>} with both strings fully escaped;
// errJson(name) when the object cannot be built.
char* errJsonDetail(std::string_view name, std::string_view detail);

// Formats into the calling thread's last-error buffer ({s} and {d} holes, as
// the log does), keeping at most 511 bytes.
void setLastError(std::string_view format, std::initializer_list<log::Arg> args = {});
// Marks the calling thread as having no last error.
void clearLastError();

inline constexpr size_t kLastErrorCapacity = 511;
inline constexpr size_t kErrReplyCapacity = 160;

}  // namespace qv::capi

// The body of a CDC message: one MessagePack value read from the start of the
// payload (bytes after it ignored) and turned into JSON; an array carries one
// event per element, any other value is the one event. The client only reads
// this envelope. Pure; any thread.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "client/error.h"
#include "platform/json.h"

namespace qv::client {

// Nesting of a body: containers deeper than this make it undecodable.
inline constexpr size_t kEventDepth = 1000;
// Nesting of a held event's JSON text when read back: a bin at the deepest
// level of a body became a {"$bin": ...} object one level deeper.
inline constexpr size_t kHeldEventDepth = kEventDepth + 1;

// The body's JSON value; bin becomes {"$bin": base64}, a uint above the signed
// range a float, ext and timestamp null, non-string map keys are dropped.
// Fails on malformed, truncated or over-limit input (depth 1000, 2^31
// elements, 100 MiB per str, bin or ext): such a message carries no event.
Res<json::Value> decodeMsgpack(std::string_view bytes);

// The events a decoded body carries, in order (an array's elements, else the
// value itself); elements that are not objects are the caller's to skip.
inline std::span<const json::Value> eventsOf(const json::Value& body) {
  if (body.isArray()) return body.asArray();
  return std::span<const json::Value>(&body, 1);
}

// The event's "table" when it is a string, else empty.
std::string_view eventTable(const json::Value& ev);
// The event's "operation" when it is a string, else empty.
std::string_view eventOperation(const json::Value& ev);
// The event's "lsn" when it is an integer, or a float whose JSON text is
// one (as the event's stored text reads back), else 0.
int64_t eventLsn(const json::Value& ev);

}  // namespace qv::client

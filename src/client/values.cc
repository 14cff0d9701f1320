/*
 * Converts one JSON value for binding: scalars return from the switch, while the other kinds leave
 * it for the blob-marker test and then the text fallback.
 */
#include "client/values.h"

#include "core/json_helpers.h"

namespace qv::client {

Res<storage::Value> jsonToStorage(const json::Value& value) {
  using storage::Value;
  return guardAlloc([&]() -> Res<Value> {
    switch (value.kind()) {
      case json::Kind::Null:
        return Value::null();
      case json::Kind::Bool:
        return Value::boolean(value.asBool());
      case json::Kind::Int:
        return Value::integer(value.asInt());
      case json::Kind::Float:
        return Value::real(value.asFloat());
      case json::Kind::String:
        return Value::text(value.asString());
      case json::Kind::NumberText:
      case json::Kind::Array:
      case json::Kind::Object:
        break;
    }
    if (value.isObject()) {
      // Two layers: an error ends the conversion, while an empty optional lets the object fall
      // through to text.
      auto bytes = core::binOf(value);
      if (!bytes) return fail(bytes.error());
      if (*bytes) return Value::blob(std::move(**bytes));
    }
    // An array such as [1,2] skips the marker test and becomes the text "[1,2]".
    return Value::text(json::toString(value));
  });
}

}  // namespace qv::client

/*
 * Converts whole value trees between JSON and MessagePack by recursion, with blob markers on the
 * JSON side standing for bin values on the other. The round trip is not exact: number texts come
 * back as strings, and large unsigned integers become doubles. Strings are copied or moved
 * depending on which mpToJson overload starts the walk.
 */
#include "core/msgpack_json.h"

#include <new>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "core/json_helpers.h"
#include "platform/base64.h"

namespace qv::core {
namespace {

// Both walks throw std::bad_alloc; the public functions turn it into OutOfMemory.

msgpack::Value toMsgpack(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Null:
      return msgpack::Value();
    case json::Kind::Bool:
      return msgpack::Value(value.asBool());
    case json::Kind::Int:
      return msgpack::Value(value.asInt());
    case json::Kind::Float:
      return msgpack::Value(value.asFloat());
    case json::Kind::NumberText:
      return msgpack::Value(value.numberText());
    case json::Kind::String:
      return msgpack::Value(value.asString());
    case json::Kind::Array: {
      msgpack::Array out;
      out.reserve(value.asArray().size());
      for (const json::Value& v : value.asArray()) out.push_back(toMsgpack(v));
      return msgpack::Value(std::move(out));
    }
    case json::Kind::Object: {
      auto bytes = binOf(value);
      // binOf fails only when memory runs out, so its error rejoins the exception path. A "$bin"
      // object whose text does not decode is no failure and continues below as an ordinary map.
      if (!bytes) throw std::bad_alloc();
      if (bytes->has_value()) return msgpack::Value(msgpack::Bin{std::move(**bytes)});
      msgpack::Map out;
      out.reserve(value.asObject().size());
      for (const json::Member& m : value.asObject()) out.push_back({msgpack::Value(m.key), toMsgpack(m.value)});
      return msgpack::Value(std::move(out));
    }
  }
  return msgpack::Value();
}

// V is const msgpack::Value (copies) or msgpack::Value (moves strings out).
template <class V>
json::Value toJson(V& value) {
  constexpr bool kMove = !std::is_const_v<V>;
  // decltype(auto) keeps the reference kind, so the std::string built from the result moves from
  // an rvalue and copies from a const reference.
  auto take = [](auto& s) -> decltype(auto) {
    if constexpr (kMove)
      return std::move(s);
    else
      return static_cast<const std::string&>(s);
  };
  switch (value.kind()) {
    case msgpack::Kind::Nil:
      return json::Value();
    case msgpack::Kind::Bool:
      return json::Value(value.asBool());
    case msgpack::Kind::Int:
      return json::Value(value.asInt());
    case msgpack::Kind::Uint: {
      const uint64_t u = value.asUint();
      // Values from 2^63 up do not fit int64_t and become the nearest double, which can lose low
      // digits: 2^63 + 1 turns into 2^63.
      if (u < (uint64_t{1} << 63)) return json::Value(static_cast<int64_t>(u));
      return json::Value(static_cast<double>(u));
    }
    case msgpack::Kind::Float:
      return json::Value(value.asFloat());
    case msgpack::Kind::Str:
      return json::Value(std::string(take(value.asStr())));
    case msgpack::Kind::Bin: {
      json::Object marker;
      marker.append("$bin", json::Value(platform::base64Encode(value.asBin())));
      return json::Value(std::move(marker));
    }
    case msgpack::Kind::Array: {
      json::Array out;
      out.reserve(value.asArray().size());
      // `auto&` carries the constness of V down, so nested values are copied or moved like the
      // root.
      for (auto& v : value.asArray()) out.push_back(toJson(v));
      return json::Value(std::move(out));
    }
    case msgpack::Kind::Map: {
      json::Object out;
      out.reserve(value.asMap().size());
      // A map may repeat a key, an object may not: the last one wins, in the
      // place of the first. Large maps index their keys so this stays linear.
      const bool large = value.asMap().size() > 16;
      // The views point into the source map's keys, so the large path copies keys even when
      // moving; taking them would invalidate the index.
      std::unordered_map<std::string_view, size_t> index;
      for (auto& e : value.asMap()) {
        // JSON member names are strings, so entries with other keys are dropped.
        if (e.key.kind() != msgpack::Kind::Str) continue;
        if (!large) {
          if (json::Value* held = out.find(e.key.asStr()))
            *held = toJson(e.value);
          else
            out.append(std::string(take(e.key.asStr())), toJson(e.value));
          continue;
        }
        // Records where a new key will land before it is appended; a repeated key keeps its old
        // position. Keys a, b, a give two members, with the first one's value replaced.
        auto [it, fresh] = index.emplace(e.key.asStr(), out.size());
        if (fresh)
          out.append(e.key.asStr(), toJson(e.value));
        else
          out[it->second].value = toJson(e.value);
      }
      return json::Value(std::move(out));
    }
    // Neither kind has a JSON form here, so both become null.
    case msgpack::Kind::Ext:
    case msgpack::Kind::Timestamp:
      return json::Value();
  }
  return json::Value();
}

}  // namespace

Result<msgpack::Value, Error> jsonToMsgpack(const json::Value& value) {
  return guardAlloc([&] { return toMsgpack(value); });
}

Result<json::Value, Error> mpToJson(const msgpack::Value& value) {
  return guardAlloc([&] { return toJson(value); });
}

// The named parameter is an lvalue, so V deduces as non-const and the walk moves strings out,
// leaving the caller's value usable only for assignment or destruction.
Result<json::Value, Error> mpToJson(msgpack::Value&& value) {
  return guardAlloc([&] { return toJson(value); });
}

}  // namespace qv::core

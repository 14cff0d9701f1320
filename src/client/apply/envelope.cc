#include "client/apply/envelope.h"

#include "core/msgpack_json.h"
#include "platform/msgpack.h"

namespace qv::client {

Res<json::Value> decodeMsgpack(std::string_view bytes) {
  return guardAlloc([&]() -> Res<json::Value> {
    msgpack::ValueLimits limits;
    limits.max_depth = kEventDepth;
    limits.max_payload = size_t{100} << 20;
    limits.max_elements = uint64_t{1} << 31;
    auto decoded = msgpack::decodeOne(bytes, limits);
    if (!decoded) return fail(decoded.error());
    auto value = core::mpToJson(std::move(decoded->value));
    if (!value) return fail(value.error());
    return std::move(*value);
  });
}

std::string_view eventTable(const json::Value& ev) {
  const json::Value* v = ev.find("table");
  return v != nullptr && v->isString() ? std::string_view(v->asString()) : std::string_view();
}

std::string_view eventOperation(const json::Value& ev) {
  const json::Value* v = ev.find("operation");
  return v != nullptr && v->isString() ? std::string_view(v->asString()) : std::string_view();
}

int64_t eventLsn(const json::Value& ev) {
  const json::Value* v = ev.find("lsn");
  return v != nullptr && v->isInt() ? v->asInt() : 0;
}

}  // namespace qv::client

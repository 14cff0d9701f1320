#include "client/apply/envelope.h"

#include <cmath>
#include <string>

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
  if (v == nullptr) return 0;
  if (v->isInt()) return v->asInt();
  // A held event is kept as its JSON text, where a float without a fraction
  // is written as an integer (2.0 as 2) and reads back as one. Such a float
  // is read as the integer of its text here too, so that a held event keeps
  // its lsn; the text, not the float, names it past 2^53.
  if (v->isFloat()) {
    const double d = v->asFloat();
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 1e19) return 0;
    std::string text;
    json::writeFloat(text, d);
    auto back = json::parse(text);
    if (back && back->isInt()) return back->asInt();
  }
  return 0;
}

}  // namespace qv::client

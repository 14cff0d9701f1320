// Argument readers; see call_args.h.
#include "capi/call_args.h"

namespace qv::capi {
namespace {

// The static local is built once, on first use, and lives until the program ends, so the reference
// handed to a caller stays valid after the call. emptyArray and emptyObject work the same way.
const json::Value& nullValue() {
  static const json::Value kNull;
  return kNull;
}

const json::Value& emptyArray() {
  static const json::Value kEmpty{json::Array()};
  return kEmpty;
}

const json::Value& emptyObject() {
  static const json::Value kEmpty{json::Object()};
  return kEmpty;
}

}  // namespace

std::string_view textField(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v != nullptr && v->isString() ? std::string_view(v->asString()) : std::string_view();
}

// A member holding "" gives an engaged optional with an empty view. textField answers the same
// empty view for "" and for a missing member, so use this reader where the two must differ.
std::optional<std::string_view> optTextField(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  if (v == nullptr || !v->isString()) return std::nullopt;
  return std::string_view(v->asString());
}

int64_t intField(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v != nullptr && v->isInt() ? v->asInt() : 0;
}

// The wrap is modulo 2^64: a member of -1 reads as 18446744073709551615.
uint64_t u64Field(const json::Value& args, std::string_view key) { return static_cast<uint64_t>(intField(args, key)); }

const json::Value& arrayField(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v != nullptr && v->isArray() ? *v : emptyArray();
}

const json::Value& objectField(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v != nullptr && v->isObject() ? *v : emptyObject();
}

const json::Value& valueField(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v != nullptr ? *v : nullValue();
}

// Positions are kept: ["a", 7, "b"] gives "a", "", "b", so index i here is index i of the JSON
// array.
std::vector<std::string_view> strArrField(const json::Value& args, std::string_view key) {
  std::vector<std::string_view> out;
  const json::Value* v = args.find(key);
  if (v == nullptr || !v->isArray()) return out;
  out.reserve(v->asArray().size());
  for (const auto& e : v->asArray()) out.push_back(e.isString() ? std::string_view(e.asString()) : std::string_view());
  return out;
}

// A number 1 or a text "true" reads as false.
bool boolField(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v != nullptr && v->isBool() && v->asBool();
}

}  // namespace qv::capi

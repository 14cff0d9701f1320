// Strict reading of JetStream answers into records.
//
// The answer rules: the body is one JSON object; a key that occurs twice in
// any object fails the reading (DuplicateField); keys a record does not
// declare are skipped; a required key that is missing fails (MissingField);
// a key with a default takes it when missing; JSON null leaves an optional
// field unset; enumerations are read from their member text or position;
// integers must fit their field. Pure functions; no state.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace qv::jetstream {

enum class DecodeError : uint8_t {
  SyntaxError,
  UnexpectedToken,
  MissingField,
  DuplicateField,
  InvalidEnumTag,
  InvalidNumber,
  Overflow,
  UnexpectedEndOfInput,
  OutOfMemory,
};
const char* decodeErrorName(DecodeError e);

// True when some object in the (valid) JSON text repeats a key.
bool hasDuplicateKeys(std::string_view text);

// Parses an answer body as a JSON value with the duplicate-key rule.
Result<json::Value, DecodeError> parseAnswerJson(std::string_view body);

// Member reader over one JSON object. The first failure sticks; later calls
// do nothing. Typical use:
//   Fields f(value); f.req("name", out.name); f.def("max_age", out.max_age);
//   if (!f.ok()) return unexpected(f.error());
class Fields {
 public:
  explicit Fields(const json::Value& value);

  bool ok() const { return !error_; }
  DecodeError error() const { return *error_; }
  void fail(DecodeError e) {
    if (!error_) error_ = e;
  }

  // Required: missing or null fails.
  template <class T>
  void req(std::string_view key, T& out) {
    const json::Value* v = member(key);
    if (!v || v->isNull()) return fail(DecodeError::MissingField);
    read(*v, out);
  }
  // With default: missing keeps `out` as it is.
  template <class T>
  void def(std::string_view key, T& out) {
    if (const json::Value* v = member(key)) read(*v, out);
  }
  // Optional: missing or null leaves it unset.
  template <class T>
  void opt(std::string_view key, std::optional<T>& out) {
    const json::Value* v = member(key);
    if (!v || v->isNull()) return;
    T value{};
    read(*v, value);
    if (ok()) out = std::move(value);
  }
  // A nested object; an empty reader (already failed) when absent and required.
  const json::Value* object(std::string_view key, bool required);

  template <class E>
  void readEnum(const json::Value& v, E& out, std::span<const char* const> names) {
    if (!ok()) return;
    if (v.isString()) {
      for (size_t i = 0; i < names.size(); ++i) {
        if (v.asString() == names[i]) {
          out = static_cast<E>(i);
          return;
        }
      }
      return fail(DecodeError::InvalidEnumTag);
    }
    if (v.isInt() && v.asInt() >= 0 && static_cast<uint64_t>(v.asInt()) < names.size()) {
      out = static_cast<E>(v.asInt());
      return;
    }
    fail(DecodeError::InvalidEnumTag);
  }

  void read(const json::Value& v, std::string& out);
  void read(const json::Value& v, bool& out);
  void read(const json::Value& v, uint64_t& out);
  void read(const json::Value& v, int64_t& out);
  void read(const json::Value& v, uint32_t& out);
  void read(const json::Value& v, int32_t& out);
  void read(const json::Value& v, uint16_t& out);
  void read(const json::Value& v, uint8_t& out);
  void read(const json::Value& v, std::vector<std::string>& out);

  const json::Value* member(std::string_view key) const { return object_ ? object_->find(key) : nullptr; }

 private:
  bool readSigned(const json::Value& v, int64_t lo, int64_t hi, int64_t& out);
  bool readUnsigned(const json::Value& v, uint64_t hi, uint64_t& out);

  const json::Object* object_ = nullptr;
  std::optional<DecodeError> error_;
};

// The optional "cluster" object of a stream or consumer info: its "leader",
// the server that answered for a replicated stream or consumer. Unset when
// the object or the name is absent (a server outside a cluster).
void readClusterLeader(Fields& f, std::optional<std::string>& out);

// A JSON integer value for an unsigned 64-bit number (number text above 2^63-1).
json::Value u64Json(uint64_t n);

}  // namespace qv::jetstream

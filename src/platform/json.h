// JSON values, a reader and the compact writer.
//
// A Value is null, bool, integer (int64), float (double), number text (an
// integer too large for 64 bits, kept as its source text), string (bytes,
// normally UTF-8), array or object. Objects keep their members in insertion
// order with unique keys; putting an existing key replaces its value in place.
// Two values are equal when their written texts are equal.
//
// Values are plain owned trees: copyable, movable, no shared state; any
// number of threads may use different values at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace qv::json {

enum class Kind : uint8_t { Null, Bool, Int, Float, NumberText, String, Array, Object };

class Value;
struct Member;
using Array = std::vector<Value>;

class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  // Defined below, once Member is complete.
  Object();
  ~Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;

  size_t size() const;
  bool empty() const;
  void reserve(size_t n);
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  const Member& operator[](size_t i) const;
  Member& operator[](size_t i);

  // The member's value by exact key bytes, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Inserts at the end, or replaces the value of an existing key in place.
  Value& put(std::string key, Value value);
  // Appends without looking for an existing key; the caller guarantees uniqueness.
  Value& append(std::string key, Value value);
  bool erase(std::string_view key);

 private:
  std::vector<Member> members_;
};

struct NumberText {
  std::string text;
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned u) : v_(static_cast<int64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(NumberText n) : v_(std::move(n)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isInt() const { return kind() == Kind::Int; }
  bool isFloat() const { return kind() == Kind::Float; }
  bool isNumberText() const { return kind() == Kind::NumberText; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }

  // Accessors require the matching kind.
  bool asBool() const { return std::get<bool>(v_); }
  int64_t asInt() const { return std::get<int64_t>(v_); }
  double asFloat() const { return std::get<double>(v_); }
  const std::string& numberText() const { return std::get<NumberText>(v_).text; }
  const std::string& asString() const { return std::get<std::string>(v_); }
  std::string& asString() { return std::get<std::string>(v_); }
  const Array& asArray() const { return std::get<Array>(v_); }
  Array& asArray() { return std::get<Array>(v_); }
  const Object& asObject() const { return std::get<Object>(v_); }
  Object& asObject() { return std::get<Object>(v_); }

  // Member lookup; nullptr when this is not an object or has no such key.
  const Value* find(std::string_view key) const;

 private:
  std::variant<std::monostate, bool, int64_t, double, NumberText, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
};

// Writer: compact text, no whitespace. Strings escape TAB, LF, CR, the double
// quote and the backslash by their short forms and other bytes below 0x20 as
// \u00xx; every other byte (0x7f, UTF-8, "/") is copied. Floats are written in
// plain decimal notation with the shortest digits that read back to the same
// double, never with an exponent; NaN and infinities are written as null.
void writeString(std::string& out, std::string_view text);
void writeFloat(std::string& out, double d);
void write(std::string& out, const Value& value);
std::string toString(const Value& value);

// Reader. Accepts RFC 8259 text with surrounding whitespace. Integers that fit
// 64 bits become Int, larger integers NumberText, other numbers Float. \u
// escapes (with surrogate pairs) become UTF-8; other string bytes are kept as
// they are. A duplicate key replaces the earlier value in place.
enum class ParseError : uint8_t {
  Empty,          // no value at all
  Syntax,         // unexpected byte
  BadString,      // bad escape, raw control byte or lone surrogate
  BadNumber,      // malformed number
  TooDeep,        // nesting beyond the depth limit
  TrailingBytes,  // bytes after the value
};
const char* parseErrorName(ParseError e);

inline constexpr size_t kMaxDepth = 256;
Result<Value, ParseError> parse(std::string_view text, size_t max_depth = kMaxDepth);

// ---- inline definitions that need Member complete ----
inline Object::Object() = default;
inline Object::~Object() = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline void Object::reserve(size_t n) { members_.reserve(n); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline const Member& Object::operator[](size_t i) const { return members_[i]; }
inline Member& Object::operator[](size_t i) { return members_[i]; }
inline const Value* Object::find(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}
inline Value* Object::find(std::string_view key) {
  for (auto& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}
inline Value& Object::put(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  return append(std::move(key), std::move(value));
}
inline Value& Object::append(std::string key, Value value) {
  members_.push_back(Member{std::move(key), std::move(value)});
  return members_.back().value;
}
inline bool Object::erase(std::string_view key) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->key == key) {
      members_.erase(it);
      return true;
    }
  }
  return false;
}
inline const Value* Value::find(std::string_view key) const {
  return isObject() ? asObject().find(key) : nullptr;
}

}  // namespace qv::json

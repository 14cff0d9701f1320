// The tagged value bound to statements and returned in result rows by every
// storage engine: null, integer, real, text, blob or boolean. A Value owns its
// bytes; text is UTF-8 by expectation, never validated.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qv::storage {

class Value {
 public:
  enum class Tag : uint8_t { Null = 0, Integer = 1, Real = 2, Text = 3, Blob = 4, Boolean = 5 };

  Value() = default;
  static Value null() { return Value(); }
  static Value integer(int64_t i) {
    Value v(Tag::Integer);
    v.int_ = i;
    return v;
  }
  static Value real(double d) {
    Value v(Tag::Real);
    v.real_ = d;
    return v;
  }
  static Value text(std::string s) {
    Value v(Tag::Text);
    v.bytes_ = std::move(s);
    return v;
  }
  static Value blob(std::string bytes) {
    Value v(Tag::Blob);
    v.bytes_ = std::move(bytes);
    return v;
  }
  static Value boolean(bool b) {
    Value v(Tag::Boolean);
    v.int_ = b ? 1 : 0;
    return v;
  }

  Tag tag() const { return tag_; }
  bool isNull() const { return tag_ == Tag::Null; }
  int64_t asInt() const { return int_; }
  double asReal() const { return real_; }
  bool asBool() const { return int_ != 0; }
  // The bytes of a text or blob value.
  const std::string& bytes() const { return bytes_; }
  std::string& bytes() { return bytes_; }

  // True when this is text whose bytes equal s.
  bool eqlText(std::string_view s) const { return tag_ == Tag::Text && bytes_ == s; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  explicit Value(Tag t) : tag_(t) {}
  Tag tag_ = Tag::Null;
  int64_t int_ = 0;
  double real_ = 0;
  std::string bytes_;
};

}  // namespace qv::storage

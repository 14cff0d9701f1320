// MessagePack values, an encoder and a decoder.
//
// A Value is nil, bool, int (int64), uint (uint64), float (double), str
// (bytes), bin (bytes), array, map (entries whose keys may be any value), ext
// (type byte and bytes) or timestamp (the ext type -1 of the format).
// The decoder yields integers canonically: every integer that fits int64 is an
// Int, whatever its wire form; only values of 2^63 and above are Uint. float32
// widens to a Float. So decode(encode(v)) == v for every value the decoder can
// produce.
//
// Values are plain owned trees: copyable, movable, no shared state. Encoding
// throws only std::bad_alloc; decoding answers a DecodeError and bounds its
// allocations by the input it is given (a claimed length or count is checked
// against the bytes left before anything is reserved).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace qv::msgpack {

enum class Kind : uint8_t { Nil, Bool, Int, Uint, Float, Str, Bin, Array, Map, Ext, Timestamp };

class Value;
struct MapEntry;
using Array = std::vector<Value>;
using Map = std::vector<MapEntry>;

struct Bin {
  std::string bytes;
  friend bool operator==(const Bin&, const Bin&) = default;
};
struct Ext {
  int8_t type = 0;
  std::string bytes;
  friend bool operator==(const Ext&, const Ext&) = default;
};
// Seconds since the epoch (may be negative) and 0..999999999 nanoseconds.
struct Timestamp {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

class Value {
 public:
  // Defined below, once MapEntry is complete: constructing the variant
  // needs the destructors of all its alternatives.
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  Value(int i);
  Value(long i);
  Value(long long i);
  Value(unsigned long u);
  Value(unsigned long long u);
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Bin b);
  Value(Array a);
  Value(Map m);
  Value(Ext e);
  Value(Timestamp t);
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNil() const { return kind() == Kind::Nil; }

  // Accessors require the matching kind.
  bool asBool() const { return std::get<bool>(v_); }
  int64_t asInt() const { return std::get<int64_t>(v_); }
  uint64_t asUint() const { return std::get<uint64_t>(v_); }
  double asFloat() const { return std::get<double>(v_); }
  const std::string& asStr() const { return std::get<std::string>(v_); }
  std::string& asStr() { return std::get<std::string>(v_); }
  const std::string& asBin() const { return std::get<Bin>(v_).bytes; }
  std::string& asBin() { return std::get<Bin>(v_).bytes; }
  const Array& asArray() const { return std::get<Array>(v_); }
  Array& asArray() { return std::get<Array>(v_); }
  const Map& asMap() const { return std::get<Map>(v_); }
  Map& asMap() { return std::get<Map>(v_); }
  const Ext& asExt() const { return std::get<Ext>(v_); }
  const Timestamp& asTimestamp() const { return std::get<Timestamp>(v_); }

  // Structural equality: same kind and same contents (a float compares by
  // value, so NaN equals nothing).
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bin, Array, Map, Ext, Timestamp> v_;
};

struct MapEntry {
  Value key;
  Value value;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(int i) : v_(static_cast<int64_t>(i)) {}
inline Value::Value(long i) : v_(static_cast<int64_t>(i)) {}
inline Value::Value(long long i) : v_(static_cast<int64_t>(i)) {}
inline Value::Value(unsigned long u) : v_(static_cast<uint64_t>(u)) {}
inline Value::Value(unsigned long long u) : v_(static_cast<uint64_t>(u)) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Bin b) : v_(std::move(b)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Map m) : v_(std::move(m)) {}
inline Value::Value(Ext e) : v_(std::move(e)) {}
inline Value::Value(Timestamp t) : v_(t) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

// Appends the encoding of value to out. Integers take their smallest form,
// floats are always float64, a timestamp takes the smallest of its three forms.
void encode(std::string& out, const Value& value);
std::string encode(const Value& value);
// The pieces of encode, for writers that stream a value without its tree: a
// str or bin with its header, and the header of an array of n elements or a
// map of n entries (the elements or entries follow).
void encodeStr(std::string& out, std::string_view text);
void encodeBin(std::string& out, std::string_view bytes);
void encodeArrayHeader(std::string& out, size_t n);
void encodeMapHeader(std::string& out, size_t n);

enum class DecodeError : uint8_t {
  Truncated,      // the input ends inside a value
  InvalidByte,    // 0xc1, the one byte the format never uses
  BadTimestamp,   // ext -1 whose length or nanoseconds are out of range
  TooDeep,        // arrays and maps nested beyond max_depth
  TooLarge,       // the input is longer than max_bytes
  TrailingBytes,  // bytes after the value
  OutOfMemory,
};
const char* errorName(DecodeError e);

struct DecodeLimits {
  size_t max_depth = 256;
  size_t max_bytes = size_t{256} << 20;
};

// Decodes exactly one value that fills the whole input.
Result<Value, DecodeError> decode(std::string_view bytes, const DecodeLimits& limits = {});

// Limits of decodeOne: nesting depth, bytes of one str, bin or ext payload,
// and elements (entries, for a map) of one array or map. Past one: TooDeep
// or TooLarge.
struct ValueLimits {
  size_t max_depth = 1000;
  size_t max_payload = size_t{100} << 20;
  uint64_t max_elements = uint64_t{1} << 31;
};
struct Decoded {
  Value value;
  size_t used = 0;  // bytes the value took from the start of the input
};
// Decodes one value at the start of `bytes` and ignores what follows it.
Result<Decoded, DecodeError> decodeOne(std::string_view bytes, const ValueLimits& limits = {});

}  // namespace qv::msgpack

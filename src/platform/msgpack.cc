// MessagePack encoder and recursive-descent decoder. All multi-byte numbers on
// the wire are big-endian.
#include "platform/msgpack.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qv::msgpack {
namespace {

// An ext of this type is decoded into a Timestamp instead of an Ext.
constexpr int8_t kTimestampType = -1;

void putByte(std::string& out, uint8_t b) { out.push_back(static_cast<char>(b)); }

// Appends the low n bytes of v, most significant first.
void putBig(std::string& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// n must be the width that the tag announces, since a reader derives the width from the tag alone.
void putTagged(std::string& out, uint8_t tag, uint64_t v, int n) {
  putByte(out, tag);
  putBig(out, v, n);
}

// Picks the shortest form that holds u. Below 0x80 the byte is the value itself; 200 becomes cc c8
// and 300 becomes cd 01 2c.
void encodeUint(std::string& out, uint64_t u) {
  if (u < 0x80)
    putByte(out, static_cast<uint8_t>(u));
  else if (u <= 0xff)
    putTagged(out, 0xcc, u, 1);
  else if (u <= 0xffff)
    putTagged(out, 0xcd, u, 2);
  else if (u <= 0xffffffffu)
    putTagged(out, 0xce, u, 4);
  else
    putTagged(out, 0xcf, u, 8);
}

// Non-negative numbers share the unsigned forms, so an Int and a Uint of equal value encode alike.
// Negative ones take the shortest signed form: -5 is the single byte fb, -100 is d0 9c.
void encodeInt(std::string& out, int64_t i) {
  if (i >= 0) return encodeUint(out, static_cast<uint64_t>(i));
  // The conversion is modulo 2^64, so the low bytes are the two's complement pattern at each width
  // that putBig cuts out.
  const uint64_t bits = static_cast<uint64_t>(i);
  if (i >= -32)
    putByte(out, static_cast<uint8_t>(bits));
  else if (i >= INT8_MIN)
    putTagged(out, 0xd0, bits, 1);
  else if (i >= INT16_MIN)
    putTagged(out, 0xd1, bits, 2);
  else if (i >= INT32_MIN)
    putTagged(out, 0xd2, bits, 4);
  else
    putTagged(out, 0xd3, bits, 8);
}

// Header of a str, bin or ext payload: the family's 8-, 16- and 32-bit length forms.
void encodeLength(std::string& out, size_t n, uint8_t tag8, uint8_t tag16, uint8_t tag32) {
  if (n <= 0xff)
    putTagged(out, tag8, n, 1);
  else if (n <= 0xffff)
    putTagged(out, tag16, n, 2);
  else
    putTagged(out, tag32, n, 4);
}

// Header of an array or map: the fix form below 16, then 16- and 32-bit counts.
void encodeCount(std::string& out, size_t n, uint8_t fix, uint8_t tag16, uint8_t tag32) {
  // n fits the low four bits here, so the OR leaves the family bits alone: an array of 3 gets 0x90
  // | 3 = 0x93.
  if (n < 16)
    putByte(out, static_cast<uint8_t>(fix | n));
  else if (n <= 0xffff)
    putTagged(out, tag16, n, 2);
  else
    putTagged(out, tag32, n, 4);
}

// Payloads of 1, 2, 4, 8 or 16 bytes have a tag that implies their length; others, the empty one
// included, carry a length field. The type byte follows and is not counted in that length.
void encodeExt(std::string& out, int8_t type, std::string_view bytes) {
  switch (bytes.size()) {
    case 1:
      putByte(out, 0xd4);
      break;
    case 2:
      putByte(out, 0xd5);
      break;
    case 4:
      putByte(out, 0xd6);
      break;
    case 8:
      putByte(out, 0xd7);
      break;
    case 16:
      putByte(out, 0xd8);
      break;
    default:
      encodeLength(out, bytes.size(), 0xc7, 0xc8, 0xc9);
  }
  putByte(out, static_cast<uint8_t>(type));
  out.append(bytes);
}

// Builds the payload and lets encodeExt pick the header from its size. Whole seconds below 2^32
// take 4 bytes, other non-negative seconds below 2^34 take 8, and the rest take 12. Second 1 with
// no nanoseconds becomes d6 ff 00 00 00 01.
void encodeTimestamp(std::string& out, const Timestamp& t) {
  std::string body;
  // The sign is tested first, so the later conversion to unsigned keeps the value. The 8-byte form
  // leaves 30 bits for nanoseconds, enough for 999999999.
  if (t.seconds >= 0 && (t.seconds >> 34) == 0) {
    const uint64_t secs = static_cast<uint64_t>(t.seconds);
    if (t.nanoseconds == 0 && (secs >> 32) == 0)
      putBig(body, secs, 4);
    else
      putBig(body, (uint64_t{t.nanoseconds} << 34) | secs, 8);
  } else {
    // In the 12-byte form the nanoseconds come first, and the seconds are full two's complement,
    // so times before the epoch fit.
    putBig(body, t.nanoseconds, 4);
    putBig(body, static_cast<uint64_t>(t.seconds), 8);
  }
  encodeExt(out, kTimestampType, body);
}

// Reads values in place into the caller's slot (no intermediate results to
// move); on failure it answers false and keeps the first error in error().
class Decoder {
 public:
  // The decoder only views the bytes, so they must outlive it. Left at their defaults, the last
  // two limits restrict nothing.
  Decoder(std::string_view bytes, size_t max_depth, size_t max_payload = SIZE_MAX, uint64_t max_elements = UINT64_MAX)
      : begin_(bytes.data()),
        p_(bytes.data()),
        end_(p_ + bytes.size()),
        max_depth_(max_depth),
        max_payload_(max_payload),
        max_elements_(max_elements) {}

  // Reads the value at p_ and advances past it. depth counts the containers around it, starting at
  // 0. After a false answer out may hold a partly built value.
  bool value(Value& out, size_t depth);
  bool atEnd() const { return p_ == end_; }
  size_t used() const { return static_cast<size_t>(p_ - begin_); }
  DecodeError error() const { return error_; }

 private:
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  bool fail(DecodeError e) {
    error_ = e;
    return false;
  }

  // Leaves p_ and v untouched when too few bytes remain and sets no error itself; value() turns
  // the false into Truncated.
  bool readBig(int n, uint64_t& v) {
    if (left() < static_cast<size_t>(n)) return false;
    v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(p_[i]);
    p_ += n;
    return true;
  }
  bool readBytes(uint64_t n, std::string& out) {
    // Both checks precede assign, so a claimed length alone cannot trigger a large allocation. A
    // length that breaks both reports TooLarge.
    if (n > max_payload_) return fail(DecodeError::TooLarge);
    if (left() < n) return fail(DecodeError::Truncated);
    out.assign(p_, static_cast<size_t>(n));
    p_ += n;
    return true;
  }

  bool ext(Value& out, uint64_t n);
  bool array(Value& out, uint64_t n, size_t depth);
  bool map(Value& out, uint64_t n, size_t depth);

  const char* begin_;
  const char* p_;
  const char* end_;
  size_t max_depth_;
  size_t max_payload_;
  uint64_t max_elements_;
  DecodeError error_ = DecodeError::Truncated;
};

// n is the payload length after the type byte; the type byte is read here.
bool Decoder::ext(Value& out, uint64_t n) {
  if (left() < 1) return fail(DecodeError::Truncated);
  const int8_t type = static_cast<int8_t>(*p_++);
  Ext e{type, {}};
  // Timestamps are read this way too, so max_payload_ also applies to them.
  if (!readBytes(n, e.bytes)) return false;
  if (type != kTimestampType) {
    out = Value(std::move(e));
    return true;
  }

  // Viewed as unsigned bytes, because a signed char of 0x80 or more would sign-extend and spoil
  // the OR in big.
  const auto* b = reinterpret_cast<const uint8_t*>(e.bytes.data());
  auto big = [b](int from, int n) {
    uint64_t v = 0;
    for (int i = from; i < from + n; ++i) v = (v << 8) | b[i];
    return v;
  };
  Timestamp t;
  if (n == 4) {
    t.seconds = static_cast<int64_t>(big(0, 4));
  } else if (n == 8) {
    // Nanoseconds sit in the upper 30 bits and seconds in the lower 34, the reverse of the packing
    // in encodeTimestamp.
    const uint64_t v = big(0, 8);
    t.nanoseconds = static_cast<uint32_t>(v >> 34);
    t.seconds = static_cast<int64_t>(v & ((uint64_t{1} << 34) - 1));
  } else if (n == 12) {
    t.nanoseconds = static_cast<uint32_t>(big(0, 4));
    t.seconds = static_cast<int64_t>(big(4, 8));
  } else {
    return fail(DecodeError::BadTimestamp);
  }
  // Needed for the 8-byte form as well: 30 bits reach 1073741823, beyond the last valid
  // nanosecond.
  if (t.nanoseconds > 999999999u) return fail(DecodeError::BadTimestamp);
  out = Value(t);
  return true;
}

// Containers are filled in place. Counts come from the input, so only small
// ones are allocated up front: a large count that the bytes do not bear out
// fails before it costs more memory than the elements actually read.
constexpr uint64_t kUpFront = 1024;

bool Decoder::array(Value& out, uint64_t n, size_t depth) {
  // With max_depth_ 1 a flat array passes and an array inside it fails; with 0 even an empty one
  // fails.
  if (depth >= max_depth_) return fail(DecodeError::TooDeep);
  if (n > max_elements_) return fail(DecodeError::TooLarge);
  // Every element takes at least one byte: a count beyond the input is a lie.
  if (n > left()) return fail(DecodeError::Truncated);
  out = Value(Array());
  Array& a = out.asArray();
  // A claimed 5000 elements reserve only 1024 slots; the vector grows past that as elements are
  // really read.
  a.reserve(static_cast<size_t>(std::min(n, kUpFront)));
  for (uint64_t i = 0; i < n; ++i) {
    // The new slot's reference stays valid during the recursion, which writes inside that element
    // and does not append to a.
    if (!value(a.emplace_back(), depth + 1)) return false;
  }
  return true;
}

bool Decoder::map(Value& out, uint64_t n, size_t depth) {
  if (depth >= max_depth_) return fail(DecodeError::TooDeep);
  if (n > max_elements_) return fail(DecodeError::TooLarge);
  // An entry takes at least two bytes, one each for key and value, so 7 bytes left allow at most 3
  // entries. Dividing avoids the overflow that doubling n could cause.
  if (n > left() / 2) return fail(DecodeError::Truncated);
  out = Value(Map());
  Map& m = out.asMap();
  m.reserve(static_cast<size_t>(std::min(n, kUpFront)));
  for (uint64_t i = 0; i < n; ++i) {
    // Entries keep their input order and duplicate keys are not merged. The reference is used only
    // until the next emplace_back, which may move the entries.
    MapEntry& entry = m.emplace_back();
    if (!value(entry.key, depth + 1) || !value(entry.value, depth + 1)) return false;
  }
  return true;
}

int64_t signedOf(uint64_t bits, int n) {
  // Sign-extend the n-byte two's complement number.
  const int shift = 64 - 8 * n;
  // The left shift brings the number's sign bit to bit 63, and the arithmetic right shift spreads
  // it back down. For one byte 0x9c the shift is 56 and the result is -100.
  return static_cast<int64_t>(bits << shift) >> shift;
}

// Consumes the tag byte, handles the tags that carry data in their own bits, then switches on the
// rest. Containers get depth unchanged; they check it and pass depth + 1 to their elements.
bool Decoder::value(Value& out, size_t depth) {
  if (left() < 1) return fail(DecodeError::Truncated);
  const uint8_t tag = static_cast<uint8_t>(*p_++);
  if (tag < 0x80) return out = Value(static_cast<int64_t>(tag)), true;
  // Read as a signed byte, e0 to ff give -32 to -1, so fb is -5.
  if (tag >= 0xe0) return out = Value(static_cast<int64_t>(static_cast<int8_t>(tag))), true;
  if ((tag & 0xf0) == 0x80) return map(out, tag & 0x0f, depth);
  if ((tag & 0xf0) == 0x90) return array(out, tag & 0x0f, depth);
  if ((tag & 0xe0) == 0xa0) {
    // The slot must hold a string before asStr() can hand out a reference; readBytes then fills it
    // without a temporary. Bin and the longer strings below do the same.
    out = Value(std::string());
    return readBytes(tag & 0x1f, out.asStr());
  }

  uint64_t v = 0;
  auto need = [&](int n) { return readBig(n, v); };
  switch (tag) {
    case 0xc0:
      return out = Value(), true;
    case 0xc2:
      return out = Value(false), true;
    case 0xc3:
      return out = Value(true), true;
    case 0xc4:
    case 0xc5:
    case 0xc6:
      // Consecutive tags double the width of the length field: c4, c5 and c6 give 1, 2 and 4
      // bytes. A break here or below leads to the Truncated after the switch.
      if (!need(1 << (tag - 0xc4))) break;
      out = Value(Bin{});
      return readBytes(v, out.asBin());
    case 0xc7:
    case 0xc8:
    case 0xc9:
      if (!need(1 << (tag - 0xc7))) break;
      return ext(out, v);
    case 0xca: {
      if (!need(4)) break;
      float f;
      // Narrowed to 32 bits first, so memcpy copies the float's pattern whatever the host's byte
      // order.
      const uint32_t bits = static_cast<uint32_t>(v);
      std::memcpy(&f, &bits, 4);
      return out = Value(static_cast<double>(f)), true;
    }
    case 0xcb: {
      if (!need(8)) break;
      double d;
      std::memcpy(&d, &v, 8);
      return out = Value(d), true;
    }
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf:
      if (!need(1 << (tag - 0xcc))) break;
      // Canonical: every integer that fits int64 is an Int.
      if (v <= static_cast<uint64_t>(INT64_MAX)) return out = Value(static_cast<int64_t>(v)), true;
      return out = Value(v), true;
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3: {
      const int n = 1 << (tag - 0xd0);
      if (!need(n)) break;
      return out = Value(signedOf(v, n)), true;
    }
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
      // The tag itself gives the payload length: d4 to d8 mean 1, 2, 4, 8 and 16 bytes.
      return ext(out, uint64_t{1} << (tag - 0xd4));
    case 0xd9:
    case 0xda:
    case 0xdb:
      if (!need(1 << (tag - 0xd9))) break;
      out = Value(std::string());
      return readBytes(v, out.asStr());
    case 0xdc:
    case 0xdd:
      // Array and map counts have no 8-bit form, so the widths start at 2 bytes: dc reads 2 and dd
      // reads 4.
      if (!need(2 << (tag - 0xdc))) break;
      return array(out, v, depth);
    case 0xde:
    case 0xdf:
      if (!need(2 << (tag - 0xde))) break;
      return map(out, v, depth);
    default:  // 0xc1
      return fail(DecodeError::InvalidByte);
  }
  return fail(DecodeError::Truncated);
}

}  // namespace

// Up to 31 bytes the length sits in the tag, so "hello" starts with a5. The text is copied as
// bytes, without a check of its character encoding.
void encodeStr(std::string& out, std::string_view text) {
  if (text.size() < 32)
    putByte(out, static_cast<uint8_t>(0xa0 | text.size()));
  else
    encodeLength(out, text.size(), 0xd9, 0xda, 0xdb);
  out.append(text);
}

// Bin has no form with the length inside the tag, so even an empty one takes two bytes, c4 00.
void encodeBin(std::string& out, std::string_view bytes) {
  encodeLength(out, bytes.size(), 0xc4, 0xc5, 0xc6);
  out.append(bytes);
}

void encodeArrayHeader(std::string& out, size_t n) { encodeCount(out, n, 0x90, 0xdc, 0xdd); }

// n counts entries, so 2n values must follow, each key directly before its value.
void encodeMapHeader(std::string& out, size_t n) { encodeCount(out, n, 0x80, 0xde, 0xdf); }

// Appends the header of a container and then recurses into its elements, so the nesting of the
// tree sets the stack depth. What out already holds is kept.
void encode(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Kind::Nil:
      putByte(out, 0xc0);
      return;
    case Kind::Bool:
      putByte(out, value.asBool() ? 0xc3 : 0xc2);
      return;
    case Kind::Int:
      encodeInt(out, value.asInt());
      return;
    case Kind::Uint:
      encodeUint(out, value.asUint());
      return;
    case Kind::Float: {
      uint64_t bits;
      const double d = value.asFloat();
      // Taking the bits as an integer lets putBig write them big-endian on every host, and keeps
      // infinities and NaN patterns unchanged.
      std::memcpy(&bits, &d, 8);
      putTagged(out, 0xcb, bits, 8);
      return;
    }
    case Kind::Str:
      encodeStr(out, value.asStr());
      return;
    case Kind::Bin:
      encodeBin(out, value.asBin());
      return;
    case Kind::Array: {
      const Array& a = value.asArray();
      encodeArrayHeader(out, a.size());
      for (const Value& v : a) encode(out, v);
      return;
    }
    case Kind::Map: {
      const Map& m = value.asMap();
      encodeMapHeader(out, m.size());
      // Entries go out in stored order, neither sorted nor deduplicated, so equal maps in
      // different order encode differently.
      for (const MapEntry& e : m) {
        encode(out, e.key);
        encode(out, e.value);
      }
      return;
    }
    case Kind::Ext:
      encodeExt(out, value.asExt().type, value.asExt().bytes);
      return;
    case Kind::Timestamp:
      encodeTimestamp(out, value.asTimestamp());
      return;
  }
}

std::string encode(const Value& value) {
  std::string out;
  encode(out, value);
  return out;
}

// The names are string literals, so the caller frees nothing and may keep the pointer.
const char* errorName(DecodeError e) {
  switch (e) {
    case DecodeError::Truncated:
      return "Truncated";
    case DecodeError::InvalidByte:
      return "InvalidByte";
    case DecodeError::BadTimestamp:
      return "BadTimestamp";
    case DecodeError::TooDeep:
      return "TooDeep";
    case DecodeError::TooLarge:
      return "TooLarge";
    case DecodeError::TrailingBytes:
      return "TrailingBytes";
    case DecodeError::OutOfMemory:
      return "OutOfMemory";
  }
  return "UnknownDecodeError";
}

Result<Value, DecodeError> decode(std::string_view bytes, const DecodeLimits& limits) {
  // The size of the whole input is checked before anything is parsed; single payloads and counts
  // are then bounded only by the bytes left.
  if (bytes.size() > limits.max_bytes) return unexpected(DecodeError::TooLarge);
  try {
    Decoder d(bytes, limits.max_depth);
    Value v;
    if (!d.value(v, 0)) return unexpected(d.error());
    // The bytes 01 02 fail here with TrailingBytes, while decodeOne accepts them as the value 1
    // with used 1.
    if (!d.atEnd()) return unexpected(DecodeError::TrailingBytes);
    return v;
  } catch (const std::bad_alloc&) {
    return unexpected(DecodeError::OutOfMemory);
  }
}

// Caps each payload and each container instead of the whole input. A caller can step through
// concatenated values by advancing by used; an empty input answers Truncated.
Result<Decoded, DecodeError> decodeOne(std::string_view bytes, const ValueLimits& limits) {
  try {
    Decoder d(bytes, limits.max_depth, limits.max_payload, limits.max_elements);
    Decoded out;
    if (!d.value(out.value, 0)) return unexpected(d.error());
    out.used = d.used();
    return out;
  } catch (const std::bad_alloc&) {
    return unexpected(DecodeError::OutOfMemory);
  }
}

}  // namespace qv::msgpack

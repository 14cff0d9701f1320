/*
 * Turns MessagePack cells into storage values or fields of PostgreSQL's COPY text. Both cursor
 * readers try readScalar first, which reads plain cells in place; for a container or an ext it
 * leaves the cursor where it was, and the cell is decoded whole and written as compact JSON. Cells
 * decoded elsewhere enter through payloadToStorage, which shares scalarToStorage for unsigned, str
 * and bin so that both routes give the same value. The only state carried from cell to cell is the
 * caller's cursor.
 */
#include "client/seeding/cells.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json_helpers.h"
#include "core/msgpack_json.h"
#include "core/versions.h"
#include "platform/json.h"

namespace qv::client::seeding {
namespace {

// A cell that needs no tree to be read: everything but arrays, maps and exts.
struct Scalar {
  enum class Kind : uint8_t { Nil, Bool, Int, Uint, Float, Str, Bin } kind = Kind::Nil;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  // A view into the cell's own buffer, valid only as long as that is; the converters copy it out.
  std::string_view bytes;  // str and bin
};

// The caller checks that n bytes are there; n is at most 8. Bytes 01 2c give (1 << 8) | 0x2c =
// 300. Without the unsigned cast a byte from 0x80 up could sign-extend over the higher bits.
uint64_t bigEndian(std::string_view bytes, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t k = 0; k < n; ++k) v = (v << 8) | static_cast<uint8_t>(bytes[at + k]);
  return v;
}

// Reads a scalar cell in place. False (cursor unchanged) for a container or
// an ext, which the caller decodes whole.
Res<bool> readScalar(MpCursor& c, Scalar& out) {
  if (c.atEnd()) return fail(msgpack::DecodeError::Truncated);
  const uint8_t m = c.marker();
  const size_t left = c.bytes.size() - c.off;
  // left counts the marker too, hence the 1: a four-byte float needs 5 bytes.
  auto take = [&](size_t n) { return left >= 1 + n; };
  if (m == 0xc0) {
    out.kind = Scalar::Kind::Nil;
    c.off += 1;
    return true;
  }
  if (m == 0xc2 || m == 0xc3) {
    out.kind = Scalar::Kind::Bool;
    out.b = m == 0xc3;
    c.off += 1;
    return true;
  }
  if (m == 0xca || m == 0xcb) {
    const size_t n = m == 0xca ? 4 : 8;
    if (!take(n)) return fail(msgpack::DecodeError::Truncated);
    const uint64_t bits = bigEndian(c.bytes, c.off + 1, n);
    // A four-byte float is rebuilt from its own 32 bits, then widened, which is exact: 0x3fc00000
    // gives 1.5.
    if (n == 4) {
      float f;
      const uint32_t b32 = static_cast<uint32_t>(bits);
      std::memcpy(&f, &b32, 4);
      out.f = f;
    } else {
      std::memcpy(&out.f, &bits, 8);
    }
    out.kind = Scalar::Kind::Float;
    c.off += 1 + n;
    return true;
  }
  MpInt n;
  // readMpInt moves the cursor itself, so c.off is not touched in this branch.
  if (readMpInt(c, n)) {
    if (n.is_signed) {
      out.kind = Scalar::Kind::Int;
      out.i = n.i;
    } else {
      out.kind = Scalar::Kind::Uint;
      out.u = n.u;
    }
    return true;
  }
  if ((m & 0xe0) == 0xa0 || (m >= 0xd9 && m <= 0xdb) || (m >= 0xc4 && m <= 0xc6)) {
    const bool is_str = m < 0xc4 || m > 0xc6;
    // Bytes of the length field: none for a short str, whose marker holds the length in its low
    // five bits, else 1, 2 or 4. Marker 0xda gives 1 << 1 = 2.
    const size_t w = (m & 0xe0) == 0xa0 ? 0 : size_t{1} << (is_str ? m - 0xd9 : m - 0xc4);
    if (!take(w)) return fail(msgpack::DecodeError::Truncated);
    const uint64_t len = w == 0 ? (m & 0x1fu) : bigEndian(c.bytes, c.off + 1, w);
    if (len > kMpMaxBytes) return fail(msgpack::DecodeError::TooLarge);
    // take(w) has passed, so the subtraction cannot wrap.
    if (left - 1 - w < len) return fail(msgpack::DecodeError::Truncated);
    out.kind = is_str ? Scalar::Kind::Str : Scalar::Kind::Bin;
    out.bytes = c.bytes.substr(c.off + 1 + w, static_cast<size_t>(len));
    c.off += 1 + w + static_cast<size_t>(len);
    return true;
  }
  if (m == 0xc1) return fail(msgpack::DecodeError::InvalidByte);
  return false;
}

// Only texts of this shape can be PostgreSQL timestamps; skipping the rest
// spares a copy per text cell.
bool mayBePgTimestamp(std::string_view s) { return s.size() >= 22 && s[10] == ' '; }

// Text under 22 bytes, or without a space at index 10, is copied unchanged; the rest goes through
// pgTsToWire.
Res<std::string> wireText(std::string_view s) {
  if (!mayBePgTimestamp(s)) return guardAlloc([&]() -> Res<std::string> { return std::string(s); });
  auto wire = core::pgTsToWire(s);
  if (!wire) return fail(wire.error());
  return std::move(*wire);
}

// Compact JSON of a decoded value (arrays, maps, exts, timestamps).
Res<std::string> jsonText(const msgpack::Value& v) {
  auto j = core::mpToJson(v);
  if (!j) return fail(j.error());
  std::string out;
  if (auto w = core::writeValue(out, *j); !w) return fail(w.error());
  return out;
}

Res<storage::Value> scalarToStorage(const Scalar& s) {
  switch (s.kind) {
    case Scalar::Kind::Nil:
      return storage::Value::null();
    case Scalar::Kind::Bool:
      return storage::Value::boolean(s.b);
    case Scalar::Kind::Int:
      return storage::Value::integer(s.i);
    case Scalar::Kind::Uint:
      // Storage integers are signed 64-bit: 9223372036854775807 stays exact, while one more
      // becomes a real, and a double cannot hold every integer of that size.
      if (s.u <= static_cast<uint64_t>(INT64_MAX)) return storage::Value::integer(static_cast<int64_t>(s.u));
      return storage::Value::real(static_cast<double>(s.u));
    case Scalar::Kind::Float:
      return storage::Value::real(s.f);
    case Scalar::Kind::Str: {
      auto text = wireText(s.bytes);
      if (!text) return fail(text.error());
      return storage::Value::text(std::move(*text));
    }
    case Scalar::Kind::Bin:
      return guardAlloc([&]() -> Res<storage::Value> { return storage::Value::blob(std::string(s.bytes)); });
  }
  return storage::Value::null();
}

void appendHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  for (size_t k = 0; k < bytes.size(); ++k) {
    const auto b = static_cast<uint8_t>(bytes[k]);
    out[at + 2 * k] = kDigits[b >> 4];
    out[at + 2 * k + 1] = kDigits[b & 15];
  }
}

// The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out of
// room and its error code is not looked at.
template <class T>
void appendNumber(std::string& out, T n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// Shortest decimal in plain notation; the non-finite values by the names
// PostgreSQL's float input reads.
void appendCopyFloat(std::string& out, double d) {
  if (std::isnan(d)) return void(out.append(std::signbit(d) ? "-nan" : "nan"));
  if (std::isinf(d)) return void(out.append(d < 0 ? "-inf" : "inf"));
  json::writeFloat(out, d);
}

}  // namespace

Res<storage::Value> payloadToStorage(const msgpack::Value& cell) {
  switch (cell.kind()) {
    case msgpack::Kind::Nil:
      return storage::Value::null();
    case msgpack::Kind::Bool:
      return storage::Value::boolean(cell.asBool());
    case msgpack::Kind::Int:
      return storage::Value::integer(cell.asInt());
    case msgpack::Kind::Uint:
      // The initialisers go by position, so they must follow the order of Scalar's fields.
      return scalarToStorage(Scalar{Scalar::Kind::Uint, false, 0, cell.asUint(), 0, {}});
    case msgpack::Kind::Float:
      return storage::Value::real(cell.asFloat());
    case msgpack::Kind::Str:
      return scalarToStorage(Scalar{Scalar::Kind::Str, false, 0, 0, 0, cell.asStr()});
    case msgpack::Kind::Bin:
      return scalarToStorage(Scalar{Scalar::Kind::Bin, false, 0, 0, 0, cell.asBin()});
    case msgpack::Kind::Array:
    case msgpack::Kind::Map:
    case msgpack::Kind::Ext:
    case msgpack::Kind::Timestamp: {
      auto text = jsonText(cell);
      if (!text) return fail(text.error());
      return storage::Value::text(std::move(*text));
    }
  }
  return storage::Value::null();
}

Res<storage::Value> readCellValue(MpCursor& cell) {
  Scalar s;
  auto scalar = readScalar(cell, s);
  if (!scalar) return fail(scalar.error());
  if (*scalar) return scalarToStorage(s);
  // readScalar left the cursor on the marker, so the whole cell is decoded from its start.
  auto v = cell.readValue();
  if (!v) return fail(v.error());
  return payloadToStorage(*v);
}

// Copies unescaped runs in one piece; plain marks where the pending run starts. For a, tab, b: at
// k = 1 it appends "a" and the escape, sets plain to 2, and the tail adds "b".
void copyEscape(std::string& out, std::string_view text) {
  size_t plain = 0;
  for (size_t k = 0; k < text.size(); ++k) {
    const char ch = text[k];
    const char* esc = ch == '\t' ? "\\t" : ch == '\n' ? "\\n" : ch == '\r' ? "\\r" : ch == '\\' ? "\\\\" : nullptr;
    if (esc == nullptr) continue;
    out.append(text.substr(plain, k - plain));
    out.append(esc);
    plain = k + 1;
  }
  out.append(text.substr(plain));
}

Res<void> writeCopyCell(std::string& out, MpCursor& cell, bool is_geom, bool is_array, const VecIdx* vec) {
  return guardAlloc([&]() -> Res<void> {
    Scalar s;
    auto scalar = readScalar(cell, s);
    if (!scalar) return fail(scalar.error());
    if (!*scalar) {
      auto v = cell.readValue();
      if (!v) return fail(v.error());
      auto text = jsonText(*v);
      if (!text) return fail(text.error());
      copyEscape(out, *text);
      return {};
    }
    switch (s.kind) {
      case Scalar::Kind::Nil:
        // COPY's null mark, written raw: copyEscape would double the backslash and make it
        // ordinary text.
        out.append("\\N");
        break;
      case Scalar::Kind::Bool:
        out.push_back(s.b ? 't' : 'f');
        break;
      case Scalar::Kind::Int:
        appendNumber(out, s.i);
        break;
      case Scalar::Kind::Uint:
        // Unlike a storage value, the field keeps all the digits of an unsigned of 2^63 or more.
        appendNumber(out, s.u);
        break;
      case Scalar::Kind::Float:
        appendCopyFloat(out, s.f);
        break;
      case Scalar::Kind::Str: {
        auto text = wireText(s.bytes);
        if (!text) return fail(text.error());
        if (is_array) {
          auto literal = jsonArrayToLiteral(*text);
          if (!literal) return fail(literal.error());
          *text = std::move(*literal);
        }
        // The array literal is escaped last, so that COPY's unescaping gives back its own
        // backslashes.
        copyEscape(out, *text);
        break;
      }
      case Scalar::Kind::Bin:
        if (vec != nullptr) {
          auto literal = core::vecLiteral(vec->kind, vec->bits, s.bytes);
          if (!literal) return fail(literal.error());
          copyEscape(out, *literal);
        } else if (is_geom) {
          appendHex(out, s.bytes);
        } else {
          // Two backslashes and an x reach the buffer; COPY takes one away and bytea input sees
          // its hex prefix. Byte 0x0a goes out as \\x0a. Hex digits need no escaping.
          out.append("\\\\x");
          appendHex(out, s.bytes);
        }
        break;
    }
    return {};
  });
}

}  // namespace qv::client::seeding

/*
 * Turns JSON arrays and packed vector blobs into the text forms PostgreSQL reads. The array side
 * recurses between appendArray and appendElement, with needsQuotes choosing which strings go out
 * bare. The vector side decodes the blob in vecText and formats floats through scientific text
 * that appendPlain rewrites. The inner helpers append to the caller's buffer and let
 * std::bad_alloc escape; the public functions turn it into an error result.
 */
#include "core/literals.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qv::core {
namespace {

// Assembles the number from unsigned bytes, so neither host byte order nor alignment matters and
// high bytes are not sign-extended.
uint32_t le32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

float f32At(const char* p) {
  const uint32_t bits = le32(p);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// PostgreSQL's spellings; "nan" or "inf" would be refused, and JSON's null
// would read as SQL NULL inside an array literal.
bool appendNonFinite(std::string& out, double d) {
  if (std::isnan(d))
    out += "NaN";
  else if (std::isinf(d))
    out += d < 0 ? "-Infinity" : "Infinity";
  else
    return false;
  return true;
}

void appendDouble(std::string& out, double d) {
  if (!appendNonFinite(out, d)) json::writeFloat(out, d);
}

// Rewrites to_chars' scientific text ("-1.25e-07") in plain notation
// ("-0.000000125"), keeping exactly its significant digits.
void appendPlain(std::string& out, std::string_view sci) {
  // The sign goes out first, so negative zero ends up as "-0".
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // std::from_chars refuses a leading plus sign, so "e+03" is read from "03"; otherwise the
  // exponent would stay 0.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") return void(out += '0');
  // "1.25e-07" gives digits 125 and point -6, hence "0.", six zeros, then 125. "1.5e+03" gives
  // point 4 with two digits, hence 1500; "1.25e+01" gives point 2, hence 12.5.
  const long point = long{exponent} + 1;  // digits before the decimal point
  const long n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

// Shortest plain decimal that reads back to the same 32-bit float.
void appendFloat32(std::string& out, float f) {
  if (appendNonFinite(out, f)) return;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  appendPlain(out, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// Subnormals count in steps of 2^-24; normal values add the implicit 1024. For 0x3c00 the exponent
// is 15 and the fraction 0, so 1024 * 2^-10 = 1.
double halfMagnitude(uint32_t m) {  // m: the 15 bits below the sign
  if (m >= 0x7c00) return 65536.0;  // infinity, as the upper end for midpoints
  const int exponent = static_cast<int>(m >> 10);
  const double fraction = m & 0x3ff;
  if (exponent == 0) return std::ldexp(fraction, -24);
  return std::ldexp(1024 + fraction, exponent - 25);
}

// Shortest plain decimal that reads back to the same 16-bit float: the fewest
// significant digits whose value rounds (to nearest, ties to even) to it.
void appendHalf(std::string& out, uint16_t bits) {
  const bool negative = bits & 0x8000;
  const uint32_t m = bits & 0x7fff;
  if (m > 0x7c00) return void(out += "NaN");
  if (m == 0x7c00) return void(out += negative ? "-Infinity" : "Infinity");
  const double value = negative ? -halfMagnitude(m) : halfMagnitude(m);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf - 1, value, std::chars_format::scientific, 0);
  // Zero keeps the precision 0 text; it has no lower neighbour, and m - 1 would wrap.
  if (m != 0) {
    // Decimals between the midpoints to both neighbours read back as this value; a midpoint itself
    // does so only when m is even. For 0x7bff (65504) the bounds are 65488 and 65520: 7e+04 and
    // 6.6e+04 fall outside, 6.55e+04 fits, so the text is 65500.
    const double low = (halfMagnitude(m - 1) + halfMagnitude(m)) / 2;
    const double high = (halfMagnitude(m) + halfMagnitude(m + 1)) / 2;
    const bool even = (m & 1) == 0;
    for (int precision = 0; precision < 17; ++precision) {
      // One byte of the buffer is held back for the terminator that strtod needs.
      r = std::to_chars(buf, buf + sizeof buf - 1, value, std::chars_format::scientific, precision);
      *r.ptr = '\0';
      const double c = std::fabs(std::strtod(buf, nullptr));
      if ((c > low || (c == low && even)) && (c < high || (c == high && even))) break;
    }
  }
  appendPlain(out, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

void appendArray(std::string& out, const json::Array& array);

bool needsQuotes(std::string_view text);

void appendQuoted(std::string& out, std::string_view text) {
  if (!needsQuotes(text)) return void(out.append(text));
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// A JSON null is written as bare NULL, while a string spelling null gets quotes from needsQuotes,
// which keeps the two apart. Object text contains braces, so it is always quoted.
void appendElement(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      out += "NULL";
      return;
    case json::Kind::Bool:
      out += v.asBool() ? 't' : 'f';
      return;
    case json::Kind::Int:
      out += std::to_string(v.asInt());
      return;
    case json::Kind::Float:
      appendDouble(out, v.asFloat());
      return;
    case json::Kind::NumberText:
      out += v.numberText();
      return;
    case json::Kind::String:
      appendQuoted(out, v.asString());
      return;
    case json::Kind::Array:
      appendArray(out, v.asArray());
      return;
    case json::Kind::Object:
      appendQuoted(out, json::toString(v));
      return;
  }
}

void appendArray(std::string& out, const json::Array& array) {
  out += '{';
  for (size_t i = 0; i < array.size(); ++i) {
    if (i > 0) out += ',';
    appendElement(out, array[i]);
  }
  out += '}';
}

// Bare text must not be mistaken for syntax: an empty element, the word null in any case,
// separators, braces, quotes, backslashes, or whitespace that PostgreSQL would trim.
bool needsQuotes(std::string_view text) {
  if (text.empty()) return true;
  if (text.size() == 4) {
    static const char kNull[] = "null";
    bool same = true;
    // Setting bit 0x20 folds ASCII capitals to lower case, so NULL and Null match too.
    for (size_t i = 0; i < 4; ++i) same = same && (text[i] | 0x20) == kNull[i];
    if (same) return true;
  }
  return text.find_first_of(std::string_view("\t\n\v\f\r \",\\{}", 11)) != std::string_view::npos;
}

// Valid layouts return from inside their case; a break leads to the end, where `invalid` is set
// and the partial text is of no use. An empty vector or halfvec blob gives "[]".
std::string vecText(VecKind kind, uint32_t bits, std::string_view blob, bool& invalid) {
  std::string out;
  switch (kind) {
    case VecKind::vector:
      if (blob.size() % 4 != 0) break;
      out += '[';
      for (size_t i = 0; i < blob.size(); i += 4) {
        if (i > 0) out += ',';
        appendFloat32(out, f32At(blob.data() + i));
      }
      out += ']';
      return out;
    case VecKind::halfvec:
      if (blob.size() % 2 != 0) break;
      out += '[';
      for (size_t i = 0; i < blob.size(); i += 2) {
        if (i > 0) out += ',';
        const auto* b = reinterpret_cast<const unsigned char*>(blob.data() + i);
        appendHalf(out, static_cast<uint16_t>(b[0] | b[1] << 8));
      }
      out += ']';
      return out;
    // Layout: dimension, entry count n, n indexes, then n floats. With dimension 5 and one entry
    // of index 2 and value 1.5, the blob has 16 bytes and the text is "{3:1.5}/5".
    case VecKind::sparsevec: {
      if (blob.size() < 8) break;
      const uint32_t dim = le32(blob.data());
      // Held in 64 bits so that 8 + 8 * n cannot wrap and match a short blob.
      const uint64_t n = le32(blob.data() + 4);
      if (blob.size() != 8 + 8 * n) break;
      out += '{';
      for (uint64_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        // Widened before adding one, so index 0xffffffff becomes 4294967296 instead of 0.
        out += std::to_string(uint64_t{le32(blob.data() + 8 + 4 * i)} + 1);
        out += ':';
        appendFloat32(out, f32At(blob.data() + 8 + 4 * n + 4 * i));
      }
      out += "}/";
      out += std::to_string(dim);
      return out;
    }
    case VecKind::bit: {
      // `bits` trims the padding of the last byte: two bytes with bits = 10 give ten digits. A
      // larger `bits` adds nothing, as the count stays within the blob.
      uint64_t count = uint64_t{blob.size()} * 8;
      if (bits != 0 && bits < count) count = bits;
      out.reserve(count);
      for (uint64_t i = 0; i < count; ++i) {
        const auto byte = static_cast<unsigned char>(blob[i / 8]);
        // The highest bit of each byte comes first, so 0xa0 reads 10100000.
        out += (byte >> (7 - i % 8)) & 1 ? '1' : '0';
      }
      return out;
    }
  }
  invalid = true;
  return out;
}

}  // namespace

const char* errorName(LiteralError e) {
  switch (e) {
    case LiteralError::InvalidVector:
      return "InvalidVector";
    case LiteralError::OutOfMemory:
      return "OutOfMemory";
  }
  return "UnknownLiteralError";
}

Result<void, Error> pgArrayQuote(std::string& out, std::string_view text) {
  return guardAlloc([&] { appendQuoted(out, text); });
}

Result<std::string, Error> pgArrayLiteral(const json::Array& array) {
  return guardAlloc([&] {
    std::string out;
    appendArray(out, array);
    return out;
  });
}

// Catches std::bad_alloc itself because its failures are LiteralError values, not the Error that
// guardAlloc reports.
Result<std::string, LiteralError> vecLiteral(VecKind kind, uint32_t bits, std::string_view blob) {
  try {
    bool invalid = false;
    std::string out = vecText(kind, bits, blob, invalid);
    if (invalid) return unexpected(LiteralError::InvalidVector);
    return out;
  } catch (const std::bad_alloc&) {
    return unexpected(LiteralError::OutOfMemory);
  }
}

}  // namespace qv::core

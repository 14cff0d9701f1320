// JSON writer and reader.
#include "platform/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace qv::json {

// ---------------------------------------------------------------- writer

void writeString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the plain bytes before this one in a single append; moving run past i then leaves
    // out the raw byte, which the switch replaces by its escape.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void writeFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    // JSON has no form for these; null keeps the document readable.
    out.append("null");
    return;
  }
  // The shortest digits that read back to d come from to_chars in scientific
  // form; the plain form is laid out from them (fixed-form to_chars would print
  // the exact binary expansion instead).
  char buf[64];
  // 1234.5 comes out as "1.2345e+03": one digit, an optional fraction, then a signed exponent.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = 0;
  // from_chars takes a leading minus but not a plus, so the plus is stepped over.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  // The shortest form of a double needs at most 17 digits, so 32 are enough.
  char digits[32];
  size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  if (negative) out.push_back('-');
  // For 1234.5 the digits are 12345 and point is 4, giving 1234.5. 1.5e-03 has point -2, so two
  // zeros follow "0." and the result is 0.0015. 1e+21 has point 22 and one digit, so 21 zeros are
  // added. Whole values get no ".0": 5.0 is written as 5, which the reader returns as an Int.
  long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, n);
  } else if (static_cast<size_t>(point) >= n) {
    out.append(digits, n);
    out.append(static_cast<size_t>(point) - n, '0');
  } else {
    out.append(digits, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits + point, n - static_cast<size_t>(point));
  }
}

static void writeInt(std::string& out, int64_t i) {
  // The longest int64 text, the minimum value, takes 20 characters with its sign.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

// Appends to whatever out already holds and calls itself for each element and member value, so
// stack use grows with the nesting of the value.
void write(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Kind::Null: out.append("null"); return;
    case Kind::Bool: out.append(value.asBool() ? "true" : "false"); return;
    case Kind::Int: writeInt(out, value.asInt()); return;
    case Kind::Float: writeFloat(out, value.asFloat()); return;
    // Goes out without quotes, so an integer too wide for int64 keeps its source digits.
    case Kind::NumberText: out.append(value.numberText()); return;
    case Kind::String: writeString(out, value.asString()); return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.asArray()) {
        if (!first) out.push_back(',');
        first = false;
        write(out, element);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& member : value.asObject()) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, member.key);
        out.push_back(':');
        write(out, member.value);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string toString(const Value& value) {
  std::string out;
  write(out, value);
  return out;
}

// ---------------------------------------------------------------- reader

const char* parseErrorName(ParseError e) {
  switch (e) {
    case ParseError::Empty: return "Empty";
    case ParseError::Syntax: return "Syntax";
    case ParseError::BadString: return "BadString";
    case ParseError::BadNumber: return "BadNumber";
    case ParseError::TooDeep: return "TooDeep";
    case ParseError::TrailingBytes: return "TrailingBytes";
  }
  return "Unknown";
}

namespace {

// A recursive-descent parser over text it only borrows, which must outlive it. Each value method
// starts with pos_ on the first byte of its construct and, on success, leaves it just past the
// last one. A false return ends the whole parse: callers pass it up untouched and document() turns
// error_ into the result. pos_ is never rewound, so one Reader serves one document.
class Reader {
 public:
  Reader(std::string_view text, size_t max_depth) : s_(text), max_depth_(max_depth) {}

  Result<Value, ParseError> document() {
    skipSpace();
    // Empty means nothing but whitespace; a value missing further in, as after "[", is reported as
    // Syntax.
    if (pos_ == s_.size()) return unexpected(ParseError::Empty);
    Value v;
    if (!value(v, 0)) return unexpected(error_);
    skipSpace();
    if (pos_ != s_.size()) return unexpected(ParseError::TrailingBytes);
    return v;
  }

 private:
  // Returns false so that a caller can record the error and give up in one return statement.
  bool fail(ParseError e) {
    error_ = e;
    return false;
  }

  void skipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off "nul" simply compares unequal. What
    // follows the word is left to the caller: "nullx" ends as TrailingBytes at the top level and
    // as Syntax inside an array.
    if (s_.substr(pos_, word.size()) != word) return fail(ParseError::Syntax);
    pos_ += word.size();
    return true;
  }

  // depth counts the containers around this value: 0 at the top, one more inside each array or
  // object. With max_depth 2, "[[1]]" parses and "[[[1]]]" fails with TooDeep before the third
  // bracket is consumed, which bounds the recursion.
  bool value(Value& out, size_t depth) {
    if (pos_ >= s_.size()) return fail(ParseError::Syntax);
    switch (s_[pos_]) {
      case 'n': out = Value(); return literal("null");
      case 't': out = Value(true); return literal("true");
      case 'f': out = Value(false); return literal("false");
      case '"': {
        std::string str;
        if (!string(str)) return false;
        out = Value(std::move(str));
        return true;
      }
      case '[': return array(out, depth + 1);
      case '{': return object(out, depth + 1);
      // Any other byte lands here too; number() reports Syntax when it finds neither a minus nor a
      // digit.
      default: return number(out);
    }
  }

  bool array(Value& out, size_t depth) {
    if (depth > max_depth_) return fail(ParseError::TooDeep);
    ++pos_;
    Array items;
    skipSpace();
    // The empty array is accepted only here, before the loop. After a comma the loop demands a
    // value, so "[1,]" fails with Syntax.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      out = Value(std::move(items));
      return true;
    }
    for (;;) {
      skipSpace();
      // The element is parsed straight into its slot. The reference stays good because nested
      // arrays fill vectors of their own.
      items.emplace_back();
      if (!value(items.back(), depth)) return false;
      skipSpace();
      if (pos_ >= s_.size()) return fail(ParseError::Syntax);
      char c = s_[pos_++];
      if (c == ']') break;
      if (c != ',') return fail(ParseError::Syntax);
    }
    out = Value(std::move(items));
    return true;
  }

  bool object(Value& out, size_t depth) {
    if (depth > max_depth_) return fail(ParseError::TooDeep);
    ++pos_;
    Object members;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      out = Value(std::move(members));
      return true;
    }
    for (;;) {
      skipSpace();
      // This check also refuses a trailing comma, since "}" is not a quote.
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail(ParseError::Syntax);
      std::string key;
      if (!string(key)) return false;
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail(ParseError::Syntax);
      ++pos_;
      skipSpace();
      Value v;
      if (!value(v, depth)) return false;
      // {"a":1,"b":2,"a":3} ends up as a=3, b=2, in that order.
      members.put(std::move(key), std::move(v));
      skipSpace();
      if (pos_ >= s_.size()) return fail(ParseError::Syntax);
      char c = s_[pos_++];
      if (c == '}') break;
      if (c != ',') return fail(ParseError::Syntax);
    }
    out = Value(std::move(members));
    return true;
  }

  // Reads exactly four hex digits of either case. It does not set error_, so the caller must do
  // that, and pos_ may already have moved when it returns false.
  bool hex4(uint32_t& out) {
    if (s_.size() - pos_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // Expects a code point up to 0x10FFFF that is no surrogate; string() ensures both. U+20AC takes
  // the three-byte branch and becomes E2 82 AC.
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      size_t start = pos_;
      while (pos_ < s_.size()) {
        // As unsigned char, UTF-8 bytes from 0x80 up are not mistaken for control bytes below
        // 0x20.
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      out.append(s_.data() + start, pos_ - start);
      if (pos_ >= s_.size()) return fail(ParseError::BadString);
      char c = s_[pos_++];
      if (c == '"') return true;
      // Catches a raw control byte as well as a backslash that is the last byte of the text.
      if (c != '\\' || pos_ >= s_.size()) return fail(ParseError::BadString);
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return fail(ParseError::BadString);
          // A low surrogate is valid only as the second half of a pair, which the branch below
          // consumes.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(ParseError::BadString);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            // The length test comes first because pos_ may already be at the end of the text.
            if (s_.size() - pos_ < 2 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return fail(ParseError::BadString);
            pos_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return fail(ParseError::BadString);
            // Each half carries 10 bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, cp);
          break;
        }
        default: return fail(ParseError::BadString);
      }
    }
  }

  // Walks the JSON grammar first and only then lets from_chars convert the accepted span, because
  // from_chars alone would also take forms JSON forbids, such as "inf" or "01".
  bool number(Value& out) {
    size_t start = pos_;
    auto digit = [&](size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
    bool negative = false;
    if (pos_ < s_.size() && s_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    // A lone "-" or "-x" is a BadNumber; without the minus the byte never began a number, hence
    // Syntax.
    if (!digit(pos_)) return fail(start == pos_ ? ParseError::Syntax : ParseError::BadNumber);
    size_t int_start = pos_;
    // A leading zero ends the integer part, so "01" yields 0 and leaves the "1" for the caller to
    // refuse.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit(pos_)) ++pos_;
    }
    size_t int_end = pos_;
    bool integral = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (!digit(pos_)) return fail(ParseError::BadNumber);
      while (digit(pos_)) ++pos_;
    }
    long exponent = 0;
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      bool exp_negative = false;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) exp_negative = s_[pos_++] == '-';
      if (!digit(pos_)) return fail(ParseError::BadNumber);
      while (digit(pos_)) {
        // Stops accumulating at six digits so a long exponent cannot overflow, while the remaining
        // digits are still skipped. The value is used only for the out-of-range decision below;
        // from_chars reads the exponent itself.
        if (exponent < 100000) exponent = exponent * 10 + (s_[pos_] - '0');
        ++pos_;
      }
      if (exp_negative) exponent = -exponent;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (integral) {
      int64_t i = 0;
      // 9223372036854775807 still fits and becomes an Int; one more is out of range and is kept as
      // text. "-0" becomes the integer 0.
      auto res = std::from_chars(first, last, i);
      if (res.ec == std::errc() && res.ptr == last) {
        out = Value(i);
      } else {
        out = Value(NumberText{std::string(first, last)});
      }
      return true;
    }
    double d = 0;
    auto res = std::from_chars(first, last, d);
    if (res.ec == std::errc::result_out_of_range) {
      // Beyond the double range: decide overflow or underflow by the place of
      // the first significant digit.
      long magnitude = exponent;
      // Leading zeros do not count. For 1e400 the integer part has one significant digit, so
      // magnitude is 401 and the result is infinity.
      size_t leading = int_start;
      while (leading < int_end && s_[leading] == '0') ++leading;
      if (leading < int_end) {
        magnitude += static_cast<long>(int_end - leading);
      } else {
        // With a zero integer part, the zeros after the point lower the magnitude: 0.001e-400
        // gives -400 - 2 = -402, hence zero. int_end is the point here, because a number without
        // any nonzero digit is plain zero and never out of range.
        size_t frac = int_end + 1;
        while (frac < s_.size() && s_[frac] == '0') ++frac;
        magnitude -= static_cast<long>(frac - int_end - 1);
      }
      d = magnitude > 0 ? HUGE_VAL : 0.0;
      // Also gives an underflowed negative number its sign, so -1e-400 becomes -0.0.
      if (negative) d = -d;
    } else if (res.ec != std::errc() || res.ptr != last) {
      return fail(ParseError::BadNumber);
    }
    out = Value(d);
    return true;
  }

  std::string_view s_;
  // Never exceeds s_.size(), which the unsigned subtractions in hex4() and string() rely on.
  size_t pos_ = 0;
  size_t max_depth_;
  // Meaningful only after a method has returned false.
  ParseError error_ = ParseError::Syntax;
};

}  // namespace

Result<Value, ParseError> parse(std::string_view text, size_t max_depth) { return Reader(text, max_depth).document(); }

}  // namespace qv::json

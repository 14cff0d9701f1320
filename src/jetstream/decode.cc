// Strict answer reading: duplicate keys, field kinds and integer ranges.
#include "jetstream/decode.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace qv::jetstream {

// Reads server answers strictly, giving a DecodeError where a lenient reader would guess.
// parseAnswerJson parses the body and then rejects repeated keys; a Fields object then reads
// members of one JSON object, checking kind and range. The reads do nothing once the reader has
// failed, so callers can chain many of them and test ok() once at the end. u64Json serves the
// opposite direction, writing integers that the read side accepts again.
const char* decodeErrorName(DecodeError e) {
  switch (e) {
    case DecodeError::SyntaxError:
      return "SyntaxError";
    case DecodeError::UnexpectedToken:
      return "UnexpectedToken";
    case DecodeError::MissingField:
      return "MissingField";
    case DecodeError::DuplicateField:
      return "DuplicateField";
    case DecodeError::InvalidEnumTag:
      return "InvalidEnumTag";
    case DecodeError::InvalidNumber:
      return "InvalidNumber";
    case DecodeError::Overflow:
      return "Overflow";
    case DecodeError::UnexpectedEndOfInput:
      return "UnexpectedEndOfInput";
    case DecodeError::OutOfMemory:
      return "OutOfMemory";
  }
  return "SyntaxError";
}

// Scans with one frame per open object or array, so equal keys clash only within the same object:
// {"a":1,"a":2} gives true, {"a":1,"b":{"a":2}} gives false. It does not validate and expects text
// that has already parsed.
bool hasDuplicateKeys(std::string_view text) {
  // The value reader keeps the last of two equal keys, so repeated keys are
  // found here, on the text, before it is read.
  struct Frame {
    bool is_object;
    // Tells keys from string values. It is set after an opening brace or a comma and cleared once
    // a key is taken, so in {"a":"a"} the second string is not compared.
    bool expect_key;
    // Views into the scanned text, valid only as long as it is.
    std::vector<std::string_view> keys;
  };
  std::vector<Frame> stack;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '{' || c == '[') {
      // An array frame starts with both flags false, so strings in it are not taken for keys, and
      // commas in it do not touch the enclosing object.
      stack.push_back(Frame{c == '{', c == '{', {}});
    } else if (c == '}' || c == ']') {
      if (!stack.empty()) stack.pop_back();
    } else if (c == ',') {
      if (!stack.empty() && stack.back().is_object) stack.back().expect_key = true;
    } else if (c == '"') {
      size_t start = i + 1;
      // Consumes the whole string, so braces and commas inside it are not seen as structure. A
      // backslash skips the next character, which keeps an escaped quote from ending the string. i
      // stops on the closing quote.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      if (!stack.empty() && stack.back().is_object && stack.back().expect_key) {
        std::string_view key = text.substr(start, i - start);
        auto& keys = stack.back().keys;
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) return true;
        keys.push_back(key);
        stack.back().expect_key = false;
      }
    }
  }
  return false;
}

Result<json::Value, DecodeError> parseAnswerJson(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) {
    switch (parsed.error()) {
      case json::ParseError::Empty:
        return unexpected(DecodeError::UnexpectedEndOfInput);
      case json::ParseError::BadNumber:
        return unexpected(DecodeError::InvalidNumber);
      case json::ParseError::Syntax:
      case json::ParseError::BadString:
      case json::ParseError::TooDeep:
      case json::ParseError::TrailingBytes:
        return unexpected(DecodeError::SyntaxError);
    }
    return unexpected(DecodeError::SyntaxError);
  }
  // Runs after the parse, so a body that is both malformed and repetitive reports the parse error.
  if (hasDuplicateKeys(body)) return unexpected(DecodeError::DuplicateField);
  return std::move(*parsed);
}

// Keeps a pointer into the value, which must outlive the reader. A value that is no object fails
// at once, and the typed reads then leave their outputs alone.
Fields::Fields(const json::Value& value) {
  if (value.isObject()) {
    object_ = &value.asObject();
  } else {
    fail(DecodeError::UnexpectedToken);
  }
}

const json::Value* Fields::object(std::string_view key, bool required) {
  const json::Value* v = member(key);
  // Null counts as absent: an error for a required member, a quiet nullptr for an optional one.
  // Any other kind that is not an object fails in both cases.
  if (!v || v->isNull()) {
    if (required) fail(DecodeError::MissingField);
    return nullptr;
  }
  if (!v->isObject()) {
    fail(DecodeError::UnexpectedToken);
    return nullptr;
  }
  return v;
}

bool Fields::readSigned(const json::Value& v, int64_t lo, int64_t hi, int64_t& out) {
  if (!ok()) return false;
  // A number held as text is refused here as out of range, without being parsed.
  if (v.isNumberText()) {
    fail(DecodeError::Overflow);
    return false;
  }
  if (v.isFloat()) {
    fail(DecodeError::InvalidNumber);
    return false;
  }
  if (!v.isInt()) {
    fail(DecodeError::UnexpectedToken);
    return false;
  }
  if (v.asInt() < lo || v.asInt() > hi) {
    fail(DecodeError::Overflow);
    return false;
  }
  out = v.asInt();
  return true;
}

// Accepts two forms, an int64 or a number kept as text, because the upper half of the uint64 range
// does not fit the signed integer.
bool Fields::readUnsigned(const json::Value& v, uint64_t hi, uint64_t& out) {
  if (!ok()) return false;
  if (v.isNumberText()) {
    const std::string& t = v.numberText();
    uint64_t n = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), n);
    // The whole text must be digits and fit: 18446744073709551615 passes for uint64_t, while
    // 18446744073709551616 is out of range. A leading minus, or an exponent left unread, also ends
    // as Overflow.
    if (res.ec != std::errc() || res.ptr != t.data() + t.size() || n > hi) {
      fail(DecodeError::Overflow);
      return false;
    }
    out = n;
    return true;
  }
  if (v.isFloat()) {
    fail(DecodeError::InvalidNumber);
    return false;
  }
  if (!v.isInt()) {
    fail(DecodeError::UnexpectedToken);
    return false;
  }
  // The sign is tested before the cast: -1 would become 18446744073709551615 and pass the limit of
  // a uint64_t.
  if (v.asInt() < 0 || static_cast<uint64_t>(v.asInt()) > hi) {
    fail(DecodeError::Overflow);
    return false;
  }
  out = static_cast<uint64_t>(v.asInt());
  return true;
}

void Fields::read(const json::Value& v, std::string& out) {
  if (!ok()) return;
  if (!v.isString()) return fail(DecodeError::UnexpectedToken);
  out = v.asString();
}

void Fields::read(const json::Value& v, bool& out) {
  if (!ok()) return;
  if (!v.isBool()) return fail(DecodeError::UnexpectedToken);
  out = v.asBool();
}

// No further range test is needed, as the limit is the type's own maximum. The narrower overloads
// below read into a wide local first and assign only on success, so a failed read keeps the old
// value.
void Fields::read(const json::Value& v, uint64_t& out) { readUnsigned(v, std::numeric_limits<uint64_t>::max(), out); }

void Fields::read(const json::Value& v, int64_t& out) {
  readSigned(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), out);
}

void Fields::read(const json::Value& v, uint32_t& out) {
  uint64_t n = 0;
  if (readUnsigned(v, std::numeric_limits<uint32_t>::max(), n)) out = static_cast<uint32_t>(n);
}

void Fields::read(const json::Value& v, int32_t& out) {
  int64_t n = 0;
  if (readSigned(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), n)) {
    out = static_cast<int32_t>(n);
  }
}

void Fields::read(const json::Value& v, uint16_t& out) {
  uint64_t n = 0;
  if (readUnsigned(v, std::numeric_limits<uint16_t>::max(), n)) out = static_cast<uint16_t>(n);
}

// 255 is the largest value taken; 256 gives Overflow instead of wrapping to 0.
void Fields::read(const json::Value& v, uint8_t& out) {
  uint64_t n = 0;
  if (readUnsigned(v, std::numeric_limits<uint8_t>::max(), n)) out = static_cast<uint8_t>(n);
}

void Fields::read(const json::Value& v, std::vector<std::string>& out) {
  if (!ok()) return;
  if (!v.isArray()) return fail(DecodeError::UnexpectedToken);
  // Old contents go only once the value is known to be an array. A non-string item stops the loop
  // with the earlier items already in `out`, so test ok() before using it.
  out.clear();
  for (const json::Value& item : v.asArray()) {
    if (!item.isString()) return fail(DecodeError::UnexpectedToken);
    out.push_back(item.asString());
  }
}

// A missing or null cluster leaves `out` as it was and is no error. If the object is there, a
// leader of the wrong kind fails the outer reader.
void readClusterLeader(Fields& f, std::optional<std::string>& out) {
  if (const json::Value* cluster = f.object("cluster", false)) {
    Fields cf(*cluster);
    cf.opt("leader", out);
    if (!cf.ok()) f.fail(cf.error());
  }
}

json::Value u64Json(uint64_t n) {
  // 9223372036854775807 is the last value stored as a plain integer. From 9223372036854775808 on,
  // the digits are kept as number text, the form readUnsigned parses back.
  if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return json::Value(static_cast<long long>(n));
  return json::Value(json::NumberText{std::to_string(n)});
}

}  // namespace qv::jetstream

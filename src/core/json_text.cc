// The quick reader walks the text twice. The first pass checks that the text
// is one value it takes, and notes each container's element count (and
// whether an object is a blob marker) in the order the containers open; the
// second writes the MessagePack, each header from the noted count. Strings
// with escapes and numbers other than plain integers are handed to the JSON
// reader one token at a time, so they read exactly as they do in a tree.
#include "core/json_text.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "core/json_helpers.h"
#include "core/msgpack_json.h"
#include "platform/base64.h"
#include "platform/msgpack.h"

namespace qv::core {
namespace {

// Objects up to this size are checked for a repeated key pair by pair.
constexpr size_t kSmallObject = 16;

struct Shape {
  uint32_t count = 0;
  bool blob = false;
};

class QuickReader {
 public:
  explicit QuickReader(std::string_view text) : s_(text) {}

  // The first pass; false when the text is not one value this reader takes.
  // With `key`, the top-level member of that name is kept for member().
  bool scan(std::optional<std::string_view> key = std::nullopt) {
    find_ = key;
    skipSpace();
    if (pos_ == s_.size() || !value(0)) return false;
    skipSpace();
    return pos_ == s_.size();
  }

  // The second pass over a scanned text.
  std::string emit() {
    writing_ = true;
    pos_ = 0;
    next_shape_ = 0;
    skipSpace();
    (void)value(0);
    return std::move(out_);
  }

  // The text of the member scan() was asked for, when the top level had it.
  std::optional<std::string_view> member() const { return member_; }

 private:
  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  bool value(size_t depth) {
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case 'n':
        return literal("null", msgpack::Value());
      case 't':
        return literal("true", msgpack::Value(true));
      case 'f':
        return literal("false", msgpack::Value(false));
      case '"':
        return string();
      case '[':
        return array(depth + 1);
      case '{':
        return object(depth + 1);
      default:
        return number();
    }
  }

  bool literal(std::string_view word, const msgpack::Value& as) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    if (writing_) msgpack::encode(out_, as);
    return true;
  }

  // The token of a string at pos_, quotes included; `escaped` when it holds
  // a backslash. False for a raw control byte or an unclosed string.
  bool stringToken(std::string_view& token, bool& escaped) {
    const size_t start = pos_++;
    escaped = false;
    for (;;) {
      if (pos_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        ++pos_;
      }
      ++pos_;
    }
    ++pos_;
    token = s_.substr(start, pos_ - start);
    return true;
  }

  // A string token's content as the JSON reader gives it; none when the
  // reader refuses it. `held` keeps the bytes of an escaped one.
  static std::optional<std::string_view> content(std::string_view token, bool escaped, std::string& held) {
    if (!escaped) return token.substr(1, token.size() - 2);
    auto v = json::parse(token);
    if (!v || !v->isString()) return std::nullopt;
    held = std::move(v->asString());
    return std::string_view(held);
  }

  bool string() {
    std::string_view token;
    bool escaped = false;
    if (!stringToken(token, escaped)) return false;
    std::string held;
    auto text = content(token, escaped, held);
    if (!text) return false;
    if (writing_) msgpack::encodeStr(out_, *text);
    return true;
  }

  bool number() {
    const size_t start = pos_;
    while (pos_ < s_.size() && std::string_view("0123456789+-.eE").find(s_[pos_]) != std::string_view::npos) ++pos_;
    const std::string_view token = s_.substr(start, pos_ - start);
    // Plain integers of up to 18 digits need no reader.
    const std::string_view digits = token.starts_with('-') ? token.substr(1) : token;
    if (!digits.empty() && digits.size() <= 18 && (digits[0] != '0' || digits.size() == 1) &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      if (writing_) {
        int64_t i = 0;
        for (char c : digits) i = i * 10 + (c - '0');
        msgpack::encode(out_, msgpack::Value(token.starts_with('-') ? -i : i));
      }
      return true;
    }
    auto v = json::parse(token);
    if (!v || (!v->isInt() && !v->isFloat() && !v->isNumberText())) return false;
    if (writing_) {
      if (v->isInt()) msgpack::encode(out_, msgpack::Value(v->asInt()));
      if (v->isFloat()) msgpack::encode(out_, msgpack::Value(v->asFloat()));
      if (v->isNumberText()) msgpack::encodeStr(out_, v->numberText());
    }
    return true;
  }

  // Opens a container: the first pass notes a new shape, the second takes
  // the next one.
  size_t open() {
    if (writing_) return next_shape_++;
    shapes_.emplace_back();
    return shapes_.size() - 1;
  }

  bool array(size_t depth) {
    if (depth > json::kMaxDepth) return false;
    ++pos_;
    const size_t shape = open();
    if (writing_) msgpack::encodeArrayHeader(out_, shapes_[shape].count);
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
    uint32_t count = 0;
    for (;;) {
      skipSpace();
      if (!value(depth)) return false;
      ++count;
      skipSpace();
      if (pos_ >= s_.size()) return false;
      const char c = s_[pos_++];
      if (c == ']') break;
      if (c != ',') return false;
    }
    if (!writing_) shapes_[shape].count = count;
    return true;
  }

  bool object(size_t depth) {
    if (depth > json::kMaxDepth) return false;
    ++pos_;
    const size_t shape = open();
    if (writing_ && shapes_[shape].blob) return blob();
    if (writing_) msgpack::encodeMapHeader(out_, shapes_[shape].count);
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
    std::vector<std::string_view> keys;
    std::string_view only_value;
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      std::string_view key;
      bool escaped = false;
      if (!stringToken(key, escaped) || escaped) return false;
      key = key.substr(1, key.size() - 2);
      if (writing_) msgpack::encodeStr(out_, key);
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      ++pos_;
      skipSpace();
      const size_t start = pos_;
      if (!value(depth)) return false;
      if (!writing_) {
        keys.push_back(key);
        if (keys.size() == 1) only_value = s_.substr(start, pos_ - start);
        if (depth == 1 && find_ && key == *find_) member_ = s_.substr(start, pos_ - start);
      }
      skipSpace();
      if (pos_ >= s_.size()) return false;
      const char c = s_[pos_++];
      if (c == '}') break;
      if (c != ',') return false;
    }
    if (writing_) return true;
    if (repeats(keys)) return false;
    shapes_[shape].count = static_cast<uint32_t>(keys.size());
    shapes_[shape].blob = keys.size() == 1 && keys[0] == "$bin" && blobBytes(only_value).has_value();
    return true;
  }

  // The bytes of a blob marker's value token, as binOf decodes them.
  static std::optional<std::string> blobBytes(std::string_view token) {
    if (!token.starts_with('"')) return std::nullopt;
    json::Object marker;
    marker.append("$bin", json::Value(*json::parse(token)));
    auto bytes = binOf(json::Value(std::move(marker)));
    if (!bytes) throw std::bad_alloc();
    return std::move(*bytes);
  }

  // A blob marker whose first pass is done: its bytes as one bin.
  bool blob() {
    std::string_view token;
    bool escaped = false;
    skipSpace();
    (void)stringToken(token, escaped);  // "$bin"
    skipSpace();
    ++pos_;  // ':'
    skipSpace();
    (void)stringToken(token, escaped);
    skipSpace();
    ++pos_;  // '}'
    msgpack::encodeBin(out_, *blobBytes(token));
    return true;
  }

  static bool repeats(std::vector<std::string_view>& keys) {
    if (keys.size() <= kSmallObject) {
      for (size_t i = 0; i < keys.size(); ++i) {
        for (size_t j = i + 1; j < keys.size(); ++j) {
          if (keys[i] == keys[j]) return true;
        }
      }
      return false;
    }
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool writing_ = false;
  std::vector<Shape> shapes_;
  size_t next_shape_ = 0;
  std::string out_;
  std::optional<std::string_view> find_;
  std::optional<std::string_view> member_;
};

}  // namespace

Result<std::string, json::ParseError> msgpackOfJsonText(std::string_view text) {
  QuickReader reader(text);
  if (reader.scan()) return reader.emit();
  auto tree = json::parse(text);
  if (!tree) return unexpected(tree.error());
  auto packed = jsonToMsgpack(*tree);
  if (!packed) throw std::bad_alloc();
  return msgpack::encode(*packed);
}

std::optional<json::Value> topMemberOfJsonText(std::string_view text, std::string_view key) {
  QuickReader reader(text);
  if (reader.scan(key)) {
    if (!reader.member()) return std::nullopt;
    auto v = json::parse(*reader.member());
    return v ? std::optional<json::Value>(std::move(*v)) : std::nullopt;
  }
  auto tree = json::parse(text);
  if (!tree) return std::nullopt;
  const json::Value* member = tree->find(key);
  return member != nullptr ? std::optional<json::Value>(*member) : std::nullopt;
}

bool quickReadsForTest(std::string_view text) { return QuickReader(text).scan(); }

}  // namespace qv::core

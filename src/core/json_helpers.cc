/*
 * Wraps the JSON library for the planning core: guarded writing, typed member lookups, blob
 * markers, quoted SQL names and table sets. Functions returning Result catch exhausted memory,
 * while the append helpers let std::bad_alloc through and belong inside a guarded call. A blob
 * travels as an object whose single member $bin holds base64 text, and isBinMarker is the shared
 * test for it. Lookups hand out views and pointers into the given value, which must outlive them.
 */
#include "core/json_helpers.h"

#include <time.h>

#include "platform/base64.h"

namespace qv::core {

Result<void, Error> writeJsonString(std::string& out, std::string_view text) {
  return guardAlloc([&] { json::writeString(out, text); });
}

Result<void, Error> writeValue(std::string& out, const json::Value& value) {
  return guardAlloc([&] { json::write(out, value); });
}

Result<std::string, Error> valueToString(const json::Value& value) {
  return guardAlloc([&] { return json::toString(value); });
}

// An object with a second member is ordinary data, even when it has $bin.
bool isBinMarker(const json::Value& value) {
  if (!value.isObject()) return false;
  const json::Object& o = value.asObject();
  return o.size() == 1 && o[0].key == "$bin" && o[0].value.isString();
}

Result<std::optional<std::string>, Error> binOf(const json::Value& value) {
  return guardAlloc([&]() -> std::optional<std::string> {
    if (!isBinMarker(value)) return std::nullopt;
    const std::string& text = value.asObject()[0].value.asString();
    // Padded base64 comes in groups of four, so another length is rejected before decoding.
    if (text.size() % 4 != 0) return std::nullopt;
    return platform::base64Decode(text);
  });
}

Result<json::Value, Error> cdcValue(const json::Value& value) {
  return guardAlloc([&]() -> json::Value {
    // The array [1,2] becomes the string "[1,2]", while a blob marker passes unchanged because it
    // stands for a single value.
    if ((value.isArray() || value.isObject()) && !isBinMarker(value)) return json::Value(json::toString(value));
    return value;
  });
}

Result<json::Value, Error> storageToJson(const storage::Value& value) {
  return guardAlloc([&]() -> json::Value {
    using Tag = storage::Value::Tag;
    switch (value.tag()) {
      case Tag::Null:
        return json::Value();
      case Tag::Integer:
        return json::Value(value.asInt());
      case Tag::Real:
        return json::Value(value.asReal());
      case Tag::Text:
        return json::Value(value.bytes());
      // JSON has no byte type, so the bytes are put into the marker that isBinMarker recognises.
      case Tag::Blob: {
        json::Object marker;
        marker.append("$bin", json::Value(platform::base64Encode(value.bytes())));
        return json::Value(std::move(marker));
      }
      case Tag::Boolean:
        return json::Value(value.asBool());
    }
    // Reached for a tag outside the cases above, which becomes null.
    return json::Value();
  });
}

// Compares the written texts, with a null pointer counting as a JSON null. Running out of memory
// answers false, so false does not prove a difference.
bool sameJson(const json::Value* a, const json::Value* b) {
  static const json::Value kNull;
  try {
    return json::toString(a != nullptr ? *a : kNull) == json::toString(b != nullptr ? *b : kNull);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::optional<std::string_view> getStr(const json::Value& value, std::string_view key) {
  const json::Value* m = value.find(key);
  if (m == nullptr || !m->isString()) return std::nullopt;
  return std::string_view(m->asString());
}

std::optional<int64_t> getInt(const json::Value& value, std::string_view key) {
  const json::Value* m = value.find(key);
  if (m == nullptr || !m->isInt()) return std::nullopt;
  return m->asInt();
}

const json::Array* getArr(const json::Value& value, std::string_view key) {
  const json::Value* m = value.find(key);
  if (m == nullptr || !m->isArray()) return nullptr;
  return &m->asArray();
}

Result<std::vector<std::string_view>, Error> strArr(const json::Array& array) {
  return guardAlloc([&] {
    std::vector<std::string_view> names;
    names.reserve(array.size());
    // A non-string element keeps its place as an empty name, so positions still match the array.
    for (const auto& v : array) names.push_back(v.isString() ? std::string_view(v.asString()) : std::string_view());
    return names;
  });
}

// Folds ASCII letters only; other bytes must match exactly. An empty part is found in any text,
// even an empty one.
bool containsIgnoreCase(std::string_view text, std::string_view part) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (part.size() > text.size()) return false;
  for (size_t start = 0; start + part.size() <= text.size(); ++start) {
    size_t i = 0;
    while (i < part.size() && lower(text[start + i]) == lower(part[i])) ++i;
    if (i == part.size()) return true;
  }
  return false;
}

void appendQuotedIdent(std::string& out, std::string_view name) {
  out.push_back('"');
  for (char c : name) {
    // A quote inside a name is doubled: a"b is written as "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void appendQuotedJoin(std::string& out, const std::vector<std::string_view>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.append(", ");
    appendQuotedIdent(out, names[i]);
  }
}

Result<std::string, Error> quotedJoin(const std::vector<std::string_view>& names) {
  return guardAlloc([&] {
    std::string out;
    appendQuotedJoin(out, names);
    return out;
  });
}

namespace {

void appendStrArr(std::string& out, const auto& names) {
  out.push_back('[');
  bool first = true;
  for (const auto& n : names) {
    if (!first) out.push_back(',');
    first = false;
    json::writeString(out, n);
  }
  out.push_back(']');
}

}  // namespace

Result<void, Error> writeStrArr(std::string& out, const std::vector<std::string_view>& names) {
  return guardAlloc([&] { appendStrArr(out, names); });
}

Result<TableSet, Error> tableSet(bool all, const std::vector<std::string_view>& tables,
                                 const std::vector<std::string_view>& ondemand,
                                 const std::vector<std::string_view>& keys) {
  return guardAlloc([&] {
    TableSet set;
    // Goes first because ondemand wins: tables a, b, a with ondemand b give follow a and ondemand
    // b. Empty and repeated names are skipped.
    for (std::string_view name : ondemand) {
      if (!name.empty() && !contains(set.ondemand, name)) set.ondemand.emplace_back(name);
    }
    // With all set, tables is ignored and keys supplies the names.
    for (std::string_view name : all ? keys : tables) {
      if (!name.empty() && !contains(set.ondemand, name) && !contains(set.follow, name)) set.follow.emplace_back(name);
    }
    return set;
  });
}

Result<void, Error> writeTableSet(std::string& out, const TableSet& set) {
  return guardAlloc([&] {
    out.append("{\"follow\":");
    appendStrArr(out, set.follow);
    out.append(",\"ondemand\":");
    appendStrArr(out, set.ondemand);
    out.push_back('}');
  });
}

// Wall-clock time, which can jump back when the system clock is set, so it is unfit for measuring
// intervals. The cast comes before the multiplication so that the product is computed in 64 bits.
int64_t msNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace qv::core

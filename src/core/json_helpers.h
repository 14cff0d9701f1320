// Conventions shared by every planner over JSON values: blob markers, the
// binding form of row values, storage values as JSON, JSON equality, member
// readers, name lists, quoted identifiers, a client's table selection and the
// wall clock in milliseconds.
//
// Pure functions (msNow reads the clock); safe from any thread. Operations
// that allocate return Result<_, Error> and fail only with OutOfMemory; bad
// input is never an error (none, false or empty names instead). Results that
// are views share bytes with the inputs and live as long as those.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/json.h"
#include "storage/value.h"

namespace qv::core {

// The shared JSON writer (platform/json.h) under the core's error rule:
// appends the compact text (NaN and infinities as null); on failure what was
// appended stays and the caller discards the buffer.
Result<void, Error> writeJsonString(std::string& out, std::string_view text);
Result<void, Error> writeValue(std::string& out, const json::Value& value);
// The compact JSON text of a value in a new string.
Result<std::string, Error> valueToString(const json::Value& value);

// An object whose only member is "$bin" holding a string (not decoded).
bool isBinMarker(const json::Value& value);
// The decoded bytes of a blob marker; none when the value is no marker or its
// text is not standard padded base64.
Result<std::optional<std::string>, Error> binOf(const json::Value& value);

// The value as a statement parameter: arrays and non-marker objects become
// their JSON text; everything else is copied unchanged.
Result<json::Value, Error> cdcValue(const json::Value& value);

// A storage value as JSON; a blob becomes a blob marker.
Result<json::Value, Error> storageToJson(const storage::Value& value);

// Equal JSON texts; nullptr counts as null. False when a side cannot be written.
bool sameJson(const json::Value* a, const json::Value* b);

// Members of the wanted kind by exact key; none for a non-object, a missing
// member or another kind (a float is no integer).
std::optional<std::string_view> getStr(const json::Value& value, std::string_view key);
std::optional<int64_t> getInt(const json::Value& value, std::string_view key);
const json::Array* getArr(const json::Value& value, std::string_view key);

// One name per element: the text of a string element, else the empty name.
Result<std::vector<std::string_view>, Error> strArr(const json::Array& array);
inline Result<std::vector<std::string_view>, Error> strArrPub(const json::Array& array) { return strArr(array); }

// Name lists: any range of std::string or std::string_view.
template <class Names>
std::optional<size_t> indexOf(const Names& names, std::string_view name) {
  size_t i = 0;
  for (const auto& n : names) {
    if (std::string_view(n) == name) return i;
    ++i;
  }
  return std::nullopt;
}
template <class Names>
bool contains(const Names& names, std::string_view name) {
  return indexOf(names, name).has_value();
}
template <class A, class B>
bool sameStrings(const A& a, const B& b) {
  if (std::size(a) != std::size(b)) return false;
  auto it = std::begin(b);
  for (const auto& n : a) {
    if (std::string_view(n) != std::string_view(*it)) return false;
    ++it;
  }
  return true;
}

// ASCII letters match regardless of case; other bytes exactly.
bool containsIgnoreCase(std::string_view text, std::string_view part);

// Appends a double quote, the name with each double quote doubled, a double
// quote. Throws std::bad_alloc: for use inside guarded core operations.
void appendQuotedIdent(std::string& out, std::string_view name);
void appendQuotedJoin(std::string& out, const std::vector<std::string_view>& names);

// Quoted identifiers joined by ", ".
Result<std::string, Error> quotedJoin(const std::vector<std::string_view>& names);

// Appends a JSON array of strings. On failure what was appended stays.
Result<void, Error> writeStrArr(std::string& out, const std::vector<std::string_view>& names);

// A client's table selection: no empty name, no name twice, none in both lists.
struct TableSet {
  std::vector<std::string> follow;
  std::vector<std::string> ondemand;
};

// ondemand without duplicates and empty names; follow = (keys when `all`,
// else tables) without empty names, duplicates and ondemand names.
Result<TableSet, Error> tableSet(bool all, const std::vector<std::string_view>& tables,
                                 const std::vector<std::string_view>& ondemand,
                                 const std::vector<std::string_view>& keys);
// Appends {"follow":[...],"ondemand":[...]}.
Result<void, Error> writeTableSet(std::string& out, const TableSet& set);

// Wall clock in milliseconds since the Unix epoch, rounded down.
int64_t msNow();

}  // namespace qv::core

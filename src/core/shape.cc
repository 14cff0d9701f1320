// Table shape and column diff; see shape.h for the contract.
#include "core/shape.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "core/json_helpers.h"

namespace qv::core {
namespace {

// An absent member reads as the empty text, so a malformed column still takes part in shapes and
// comparisons instead of stopping them.
std::string_view strMember(const json::Value& v, std::string_view key) { return getStr(v, key).value_or(""); }

// Writes the pair with no blanks between tokens. A single added blank would make every shape
// already stored compare as different.
void appendPair(std::string& out, std::string_view name, std::string_view type) {
  out.push_back('[');
  json::writeString(out, name);
  out.push_back(',');
  json::writeString(out, type);
  out.push_back(']');
}

// Bytes above 127 fail both tests whether char is signed or not, so UTF-8 sequences pass through
// collapse intact.
bool isSpace(char c) { return c == ' ' || (c >= 9 && c <= 13); }

std::string collapse(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (char c : text) {
    if (isSpace(c)) {
      // A blank is only noted here and written before the next visible byte. Leading blanks are
      // dropped because `out` is still empty, trailing ones because no byte follows: "  a \n b "
      // becomes "a b".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

// The outer loop runs over `pk_cols`, so the result follows key order, not column order: keys b, a
// over columns a, b give the pair of b first.
Result<std::string, Error> keyShape(const std::vector<std::string_view>& pk_cols, const json::Value& cols) {
  return guardAlloc([&] {
    std::string out = "[";
    bool first = true;
    for (const auto& key : pk_cols) {
      if (!cols.isArray()) break;
      for (const auto& col : cols.asArray()) {
        if (strMember(col, "name") != key) continue;
        // The comma hangs on `first` and not on the loop position, since a leading key without a
        // column writes nothing.
        if (!first) out.push_back(',');
        first = false;
        appendPair(out, key, strMember(col, "type"));
        break;
      }
    }
    out.push_back(']');
    return out;
  });
}

Result<std::string, Error> typeShape(const json::Value& cols) {
  return guardAlloc([&] {
    std::string out = "[";
    if (cols.isArray()) {
      const json::Array& arr = cols.asArray();
      // Sorting positions leaves `cols` untouched. Columns of equal name keep their input order,
      // so the same input gives the same bytes.
      std::vector<size_t> order(arr.size());
      std::iota(order.begin(), order.end(), size_t{0});
      // Byte-wise order: string_view compares as unsigned bytes (char_traits<char>
      // compares through unsigned char), a prefix before its extensions.
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return strMember(arr[a], "name") < strMember(arr[b], "name"); });
      for (size_t i = 0; i < order.size(); ++i) {
        if (i > 0) out.push_back(',');
        const json::Value& col = arr[order[i]];
        appendPair(out, strMember(col, "name"), strMember(col, "type"));
      }
    }
    out.push_back(']');
    return out;
  });
}

// Reads back what typeShape wrote. With a stored [["a","INT"],["b","TEXT"]] and both columns now
// TEXT, the answer is ["a"]. Types compare byte for byte, so a change of case alone counts as a
// retype.
Result<json::Value, Error> retypedColumns(std::optional<std::string_view> stored, const json::Value& cols) {
  return guardAlloc([&] {
    json::Array out;
    if (!stored || stored->empty() || !cols.isArray()) return json::Value(std::move(out));
    auto parsed = json::parse(*stored);
    if (!parsed || !parsed->isArray()) return json::Value(std::move(out));
    const json::Array& shape = parsed->asArray();
    for (const auto& col : cols.asArray()) {
      std::string_view name = strMember(col, "name");
      std::string_view type = strMember(col, "type");
      for (const auto& pair : shape) {
        if (!pair.isArray() || pair.asArray().size() != 2) continue;
        const json::Value& n = pair.asArray()[0];
        const json::Value& t = pair.asArray()[1];
        if (!n.isString() || !t.isString() || n.asString() != name) continue;
        if (t.asString() != type) out.emplace_back(std::string(name));
        // The first stored pair of that name decides; later duplicates are not looked at.
        break;
      }
    }
    return json::Value(std::move(out));
  });
}

Result<json::Value, Error> diffColumns(const std::vector<std::string_view>& existing,
                                       const std::vector<std::string_view>& wanted, const json::Value& renamed) {
  return guardAlloc([&] {
    json::Array renames;
    json::Array added;
    json::Array removed;
    // With no existing columns all three lists stay empty, even when `wanted` has names, so an
    // empty diff does not prove that the table matches.
    if (!existing.empty()) {
      std::vector<std::string_view> effective(existing.begin(), existing.end());
      if (renamed.isObject()) {
        for (const auto& member : renamed.asObject()) {
          if (!member.value.isString()) continue;
          std::string_view old_name = member.value.asString();
          std::string_view new_name = member.key;
          // A rename counts only while the old column exists and the new one does not. Once it has
          // been carried out, the same mapping is skipped here.
          if (!contains(existing, old_name) || contains(existing, new_name)) continue;
          renames.emplace_back(json::Array{json::Value(old_name), json::Value(new_name)});
          // The later of two renames of one old name wins: positions still
          // follow `existing`, so each rename overwrites the slot of its old name.
          for (size_t i = 0; i < existing.size(); ++i) {
            if (existing[i] == old_name) effective[i] = new_name;
          }
        }
      }
      // Comparing with the names after renaming keeps a renamed column out of both lists: existing
      // a, b with c renamed from a and wanted c, b adds and removes nothing. If c were not wanted,
      // `removed` would hold c rather than a, so renames have to be applied before removals.
      for (std::string_view w : wanted) {
        if (!contains(effective, w)) added.emplace_back(w);
      }
      for (std::string_view e : effective) {
        if (!contains(wanted, e)) removed.emplace_back(e);
      }
    }
    json::Object diff;
    diff.append("renames", json::Value(std::move(renames)));
    diff.append("added", json::Value(std::move(added)));
    diff.append("removed", json::Value(std::move(removed)));
    return json::Value(std::move(diff));
  });
}

Result<std::string, Error> collapseWs(std::string_view text) {
  return guardAlloc([&] { return collapse(text); });
}

Result<bool, Error> fkTextDiffers(std::string_view ddl, std::string_view want) {
  return guardAlloc([&] {
    if (ddl.empty()) return false;
    // With no clause wanted, a foreign key left in the stored text is itself the difference.
    if (want.empty()) return containsIgnoreCase(ddl, "foreign key");
    // The comma only separates the first clause from what precedes it. Without it, a stored "x INT
    // , FOREIGN KEY" and "x INT, FOREIGN KEY" both match.
    if (want.front() == ',') {
      want.remove_prefix(1);
      while (!want.empty() && isSpace(want.front())) want.remove_prefix(1);
    }
    std::string have = collapse(ddl);
    std::string wanted = collapse(want);
    // The wanted clauses are searched as one block, so the same clauses in another order, or in
    // another letter case, count as different.
    return have.find(wanted) == std::string::npos;
  });
}

}  // namespace qv::core

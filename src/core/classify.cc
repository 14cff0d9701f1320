/*
 * Answers small questions about SQL text, engine messages, versioned registers and change events.
 * The two SQL checks first reduce the text, so that semicolons and keywords inside quotes or
 * comments cannot mislead the plain searches that follow. The register merge and the outbox gate
 * order versions through compareVersions, while the seed gate compares integers. No state is kept
 * between calls.
 */
#include "core/classify.h"

#include <array>
#include <memory>
#include <new>

#include "core/json_helpers.h"
#include "core/versions.h"

namespace qv::core {
namespace {

bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Copies sql into out with quoted runs cut to their two quotes, comments cut
// to one blank and ASCII capitals lowered; answers the copy's length. out
// must hold sql.size() + 1 bytes (an unclosed one-byte run grows by one).
size_t reduceSql(std::string_view sql, char* out) {
  size_t n = 0;
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      ++i;
      while (i < sql.size()) {
        if (sql[i] == c) {
          // A doubled quote is an escaped one and the run goes on: 'a;''b' is a single run and is
          // reduced to ''.
          if (i + 1 < sql.size() && sql[i + 1] == c) {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      out[n++] = c;
      out[n++] = c;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      const size_t lf = sql.find('\n', i + 2);
      // The line feed is not consumed; the next round copies it. An unclosed comment of either
      // kind swallows the rest.
      i = lf == std::string_view::npos ? sql.size() : lf;
      out[n++] = ' ';
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const size_t close = sql.find("*/", i + 2);
      i = close == std::string_view::npos ? sql.size() : close + 2;
      out[n++] = ' ';
    } else {
      out[n++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      ++i;
    }
  }
  return n;
}

// Finds word where no letter, digit or underscore touches it: update matches in "for update" but
// not in updated_at. After a rejected hit the search resumes one byte later.
bool hasWholeWord(std::string_view text, std::string_view word) {
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool before_ok = at == 0 || !isWordByte(text[at - 1]);
    const size_t end = at + word.size();
    const bool after_ok = end == text.size() || !isWordByte(text[end]);
    if (before_ok && after_ok) return true;
  }
  return false;
}

// Expects the output of reduceSql: the keywords are compared in lower case, and the content of a
// quoted name such as "update" must already be gone.
bool readOnlyReduced(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isTrimmed(text[begin])) ++begin;
  while (end > begin && (isTrimmed(text[end - 1]) || text[end - 1] == ';')) --end;
  text = text.substr(begin, end - begin);
  // Trailing semicolons were trimmed above, so "select 1;" passes, while one left in the middle
  // means a second statement.
  if (text.empty() || text.find(';') != std::string_view::npos) return false;

  size_t word_end = 0;
  while (word_end < text.size() && ((text[word_end] >= 'a' && text[word_end] <= 'z') ||
                                    (text[word_end] >= 'A' && text[word_end] <= 'Z') || text[word_end] == '_')) {
    ++word_end;
  }
  const std::string_view first = text.substr(0, word_end);
  if (first.empty() || first.size() > 16) return false;
  if (first != "select" && first != "values" && first != "pragma" && first != "with" && first != "explain") {
    return false;
  }
  static constexpr std::string_view kWriting[] = {"insert", "update", "delete", "replace", "drop",    "alter",
                                                  "create", "attach", "detach", "vacuum",  "reindex", "truncate"};
  // The first word is not enough, since with and explain can lead into a writing statement. The
  // scan covers the whole text, so a select that calls replace() is answered false too.
  for (std::string_view w : kWriting) {
    if (hasWholeWord(text, w)) return false;
  }
  return !(first == "pragma" && text.find('=') != std::string_view::npos);
}

// A register member as a string; "" when absent, of another kind, or the register is no object.
std::string_view registerField(const json::Value& reg, std::string_view key) { return getStr(reg, key).value_or(""); }

// A tie in both fields goes to the holder, so merging the same register again changes nothing. A
// missing field takes part as an empty string.
bool registerWins(const json::Value& challenger, const json::Value& holder) {
  const int t = compareVersions(registerField(challenger, "t"), registerField(holder, "t"));
  if (t != 0) return t > 0;
  return compareVersions(registerField(challenger, "w"), registerField(holder, "w")) > 0;
}

}  // namespace

bool isReadOnlySql(std::string_view sql) {
  if (sql.empty()) return false;
  // One byte more than the longest text handled here, 4096, because reduceSql may write size + 1
  // bytes.
  std::array<char, 4097> fixed;
  std::unique_ptr<char[]> heap;
  char* buffer = fixed.data();
  if (sql.size() > 4096) {
    heap.reset(new (std::nothrow) char[sql.size() + 1]);
    if (!heap) return false;
    buffer = heap.get();
  }
  const size_t n = reduceSql(sql, buffer);
  return readOnlyReduced(std::string_view(buffer, n));
}

bool hasStatementBreak(std::string_view sql) {
  std::string reduced(sql.size() + 1, '\0');
  reduced.resize(reduceSql(sql, reduced.data()));
  return reduced.find(';') != std::string::npos;
}

std::optional<std::string_view> foreignKeyFailureKind(std::string_view message) {
  if (containsIgnoreCase(message, "foreign key mismatch")) return "mismatch";
  if (containsIgnoreCase(message, "FOREIGN KEY constraint failed")) return "missing-parent";
  if (containsIgnoreCase(message, "no such table: ")) return "missing-parent";
  return std::nullopt;
}

Result<json::Value, Error> mergeRegisters(const json::Value& a, const json::Value& b) {
  return guardAlloc([&] {
    json::Object out = a.isObject() ? a.asObject() : json::Object();
    if (b.isObject()) {
      for (const json::Member& m : b.asObject()) {
        // Looks in the merged result, so a name that b holds twice is decided against its own
        // earlier entry.
        json::Value* held = out.find(m.key);
        if (held == nullptr)
          out.append(m.key, m.value);
        else if (registerWins(m.value, *held))
          *held = m.value;
      }
    }
    return json::Value(std::move(out));
  });
}

Result<json::Value, Error> outboxWatermarkGate(const json::Array& entries, std::optional<std::string_view> watermark) {
  std::optional<std::string> mark;
  if (watermark && !watermark->empty()) {
    auto normal = normalizeVersion(*watermark);
    if (!normal) return unexpected(normal.error());
    mark = std::move(*normal);
  }
  return guardAlloc([&] {
    json::Array send;
    json::Array refuse;
    for (const json::Value& entry : entries) {
      json::Value msg_id(getStr(entry, "msgId").value_or(""));
      const std::string_view version = getStr(entry, "version").value_or("");
      bool refused = false;
      // With no watermark or no version there is nothing to compare, and the entry is sent.
      if (mark && !version.empty()) {
        auto normal = normalizeVersion(version);
        if (!normal) throw std::bad_alloc();
        refused = compareVersions(*normal, *mark) <= 0;
      }
      (refused ? refuse : send).push_back(std::move(msg_id));
    }
    json::Object out;
    out.append("send", json::Value(std::move(send)));
    out.append("refuse", json::Value(std::move(refuse)));
    return json::Value(std::move(out));
  });
}

bool seedGateDrops(const json::Value& event, const json::Value& anchor) {
  const std::optional<int64_t> seq = getInt(event, "seq");
  const std::optional<std::string_view> stream = getStr(event, "stream");
  if (seq && stream) {
    const std::optional<int64_t> seed_seq = getInt(anchor, "seedSeq");
    const std::optional<std::string_view> seed_stream = getStr(anchor, "seedStream");
    // Inclusive: with seedSeq 40, event 40 is dropped and 41 kept. An event with both seq and
    // stream is decided here and does not fall back to lsn, even when the streams differ.
    return seed_seq && seed_stream && *stream == *seed_stream && *seq <= *seed_seq;
  }
  const std::optional<int64_t> seed_lsn = getInt(anchor, "seedLsn");
  const std::optional<int64_t> lsn = getInt(event, "lsn");
  // Strict, unlike the sequence test: with seedLsn 900, 899 is dropped and 900 kept. A missing
  // position on either side keeps the event.
  return seed_lsn && lsn && *lsn < *seed_lsn;
}

}  // namespace qv::core

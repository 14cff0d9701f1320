/*
 * Checks one write argument and assembles its envelope in a fixed order: operation, principal and
 * table are validated first, then the row id is joined from the key, then payload, optimistic
 * event, subject and message id are built from those parts. Both buildMutation overloads run the
 * same builder; they differ in where the values come from and in whether the payload comes back as
 * a tree or as text. The message id is derived from the client, table, row id and version, so
 * repeating a write with the same version repeats its id. A refused write returns before
 * payload_text is touched.
 */
#include "core/mutation.h"

#include <new>
#include <vector>

#include "core/json_helpers.h"

namespace qv::core {
namespace {

// A smaller set than isLiteralToken refuses: other control bytes, such as NUL and DEL, pass here
// unchanged.
bool unsafeInSubject(char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == '*' || c == '.' || c == '>';
}

// One literal subject token: not empty, no separator, wildcard, blank or
// control byte.
bool isLiteralToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would compare below 0x20; the cast
    // keeps UTF-8 names acceptable.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f || c == '.' || c == '*' || c == '>') return false;
  }
  return true;
}

std::string_view strOr(const json::Value& arg, std::string_view key) { return getStr(arg, key).value_or(""); }

// A key value as it appears in the row id: strings bare, the rest as JSON.
void appendIdPart(std::string& out, const json::Value* v) {
  // A key column that is missing and one that holds JSON null give the same id part.
  if (v == nullptr) return void(out += "null");
  if (v->isString()) return void(out += v->asString());
  json::write(out, *v);
}

// JSON text without its leading and trailing double quotes, so 1 and "1" match.
std::string unquoted(const json::Value& v) {
  std::string text = json::toString(v);
  // The empty string serialises to two quotes and nothing else, so no other character is found and
  // the result is empty.
  const size_t first = text.find_first_not_of('"');
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of('"');
  return text.substr(first, last - first + 1);
}

// Only columns present on both sides are compared, so values may leave key columns out. With key
// {"id":1}, values {"id":"1"} pass and {"id":2} count as a change.
bool keyChanged(const json::Value& key, const json::Value& values) {
  if (!key.isObject() || !values.isObject()) return false;
  for (const json::Member& m : key.asObject()) {
    const json::Value* written = values.find(m.key);
    if (written != nullptr && unquoted(m.value) != unquoted(*written)) return true;
  }
  return false;
}

// `values` is the argument's "values" member, or the caller's values given
// apart; with payload_text the payload is written there as text.
Result<json::Value, MutationError> build(const json::Value& arg, const json::Value* values, std::string* payload_text) {
  const std::optional<std::string_view> op = arg.isObject() ? getStr(arg, "op") : std::nullopt;
  const std::optional<std::string_view> canonical = op ? normalizeOp(*op) : std::nullopt;
  if (!canonical) return unexpected(MutationError::UnknownOperation);
  const bool is_delete = *canonical == "DELETE";

  const std::string_view principal = strOr(arg, "principal");
  const std::string_view client_id = strOr(arg, "clientId");
  const std::string_view table = strOr(arg, "table");
  const std::string_view version = strOr(arg, "version");
  // With both names bad the principal is the one reported. clientId and version need no such
  // check: they enter only the message id, where separators are replaced.
  if (!isLiteralToken(principal)) return unexpected(MutationError::InvalidPrincipal);
  if (!isLiteralToken(table)) return unexpected(MutationError::InvalidTable);

  const json::Value absent_key;  // an absent key reads as null
  const json::Value* key_member = arg.find("key");
  const json::Value& key = key_member != nullptr ? *key_member : absent_key;
  const json::Value no_values{json::Object()};
  // Both branches are const lvalues of one type, so the reference binds to the caller's values
  // without copying them.
  const json::Value& data = values == nullptr || values->isNull() ? no_values : *values;

  std::vector<std::string_view> pk_cols;
  if (const json::Array* names = getArr(arg, "pkCols")) {
    // An entry that is not a string keeps its place as an empty name, so the id has one part per
    // entry of pkCols.
    for (const json::Value& n : *names) pk_cols.push_back(n.isString() ? std::string_view(n.asString()) : "");
  }

  // The order comes from pkCols, not from the key object: columns org and id with key
  // {"id":7,"org":"a"} give "a|7". A key that is not an object gives "null" for each column, and
  // no columns give an empty id.
  std::string id;
  for (size_t i = 0; i < pk_cols.size(); ++i) {
    if (i > 0) id += '|';
    appendIdPart(id, key.isObject() ? key.find(pk_cols[i]) : nullptr);
  }

  json::Object payload;
  payload.append("key", key);
  payload.append("version", json::Value(version));
  payload.append("client_id", json::Value(client_id));
  // A delete ignores the values altogether, so they can neither raise KeyChange nor reach the
  // payload.
  if (!is_delete) {
    if (keyChanged(key, data)) return unexpected(MutationError::KeyChange);
    if (payload_text == nullptr) payload.append("data", data);
  }

  json::Object optimistic;
  optimistic.append("table", json::Value(table));
  optimistic.append("operation", json::Value(*canonical));
  if (is_delete) {
    optimistic.append("data", key);
  } else {
    json::Object row;
    // Starting from the key keeps the key columns in the optimistic row even when the values omit
    // them.
    if (key.isObject()) row = key.asObject();
    if (data.isObject()) {
      for (const json::Member& m : data.asObject()) row.put(m.key, m.value);
    }
    optimistic.append("data", json::Value(std::move(row)));
  }
  optimistic.append("lsn", json::Value(kOptimisticLsn));
  optimistic.append("optimistic", json::Value(true));

  const std::optional<std::string_view> prefix = getStr(arg, "mutationsPrefix");
  std::string subject(prefix.value_or("mutation"));
  subject += '.';
  subject += principal;
  subject += '.';
  subject += table;
  subject += '.';
  // The canonical name is upper-case ASCII, so shifting each letter is enough and does not depend
  // on the locale.
  for (char c : *canonical) subject += static_cast<char>(c - 'A' + 'a');

  std::string msg_id(client_id);
  msg_id += '-';
  msg_id += table;
  msg_id += '-';
  msg_id += id;
  msg_id += '-';
  msg_id += version;
  for (char& c : msg_id) {
    if (unsafeInSubject(c)) c = '-';
  }

  json::Object result;
  result.append("subject", json::Value(std::move(subject)));
  result.append("msgId", json::Value(std::move(msg_id)));
  result.append("id", json::Value(std::move(id)));
  if (payload_text == nullptr) {
    result.append("payload", json::Value(std::move(payload)));
  } else {
    // The members before "data", then "data" written straight from the values.
    *payload_text = json::toString(json::Value(std::move(payload)));
    if (!is_delete) {
      // Drops the closing brace to reopen the object. The leading comma is right because key,
      // version and client_id are always there before it.
      payload_text->pop_back();
      *payload_text += ",\"data\":";
      json::write(*payload_text, data);
      *payload_text += '}';
    }
  }
  result.append("optimistic", json::Value(std::move(optimistic)));
  return json::Value(std::move(result));
}

}  // namespace

const char* errorName(MutationError e) {
  switch (e) {
    case MutationError::UnknownOperation:
      return "UnknownOperation";
    case MutationError::InvalidPrincipal:
      return "InvalidPrincipal";
    case MutationError::InvalidTable:
      return "InvalidTable";
    case MutationError::KeyChange:
      return "KeyChange";
    case MutationError::OutOfMemory:
      return "OutOfMemory";
  }
  return "UnknownMutationError";
}

// The length test comes first because it bounds the writes into the six-byte buffer. The answers
// view string literals, so they outlive `text`.
std::optional<std::string_view> normalizeOp(std::string_view text) {
  if (text.size() != 6) return std::nullopt;
  char lower[6];
  for (size_t i = 0; i < 6; ++i) {
    const char c = text[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view l(lower, 6);
  if (l == "insert") return "INSERT";
  if (l == "update") return "UPDATE";
  if (l == "delete") return "DELETE";
  return std::nullopt;
}

// One byte replaces one byte, so the length stays the same and multi-byte characters stay whole.
// Different texts can meet: "a.b" and "a b" both become "a-b".
Result<std::string, Error> subjectSafeToken(std::string_view text) {
  return guardAlloc([&] {
    std::string out(text);
    for (char& c : out) {
      if (unsafeInSubject(c)) c = '-';
    }
    return out;
  });
}

Result<json::Value, MutationError> buildMutation(const json::Value& argument) {
  try {
    return build(argument, argument.find("values"), nullptr);
  } catch (const std::bad_alloc&) {
    // Caught here rather than through guardAlloc, whose error type is PlanError and not
    // MutationError.
    return unexpected(MutationError::OutOfMemory);
  }
}

// Null `values`, or a JSON null, reads as a write without columns; the argument's own "values"
// member is not consulted. Earlier content of payload_text is replaced, not appended to.
Result<json::Value, MutationError> buildMutation(const json::Value& argument, const json::Value* values,
                                                 std::string& payload_text) {
  try {
    return build(argument, values, &payload_text);
  } catch (const std::bad_alloc&) {
    return unexpected(MutationError::OutOfMemory);
  }
}

}  // namespace qv::core

// The mutation envelope of one local write (insert, update or delete of a
// row): the subject it is published on, the message id the server
// deduplicates by, the row id, the payload the server receives and the
// optimistic change event the client applies to its own replica.
//
// Pure; safe from any thread. Errors: UnknownOperation (no argument object or
// no known op), InvalidPrincipal and InvalidTable (not one literal subject
// token, so the subject would name another subject or a wildcard), KeyChange
// (values give a key column another value), OutOfMemory.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/json.h"

namespace qv::core {

enum class MutationError : uint8_t { UnknownOperation, InvalidPrincipal, InvalidTable, KeyChange, OutOfMemory };
const char* errorName(MutationError e);

// The lsn of every optimistic event: 2^53 - 1, above any server position.
inline constexpr int64_t kOptimisticLsn = 9007199254740991;

// "INSERT", "UPDATE" or "DELETE" for exactly those six letters in any ASCII
// case; none for anything else.
std::optional<std::string_view> normalizeOp(std::string_view text);

// The text with every TAB, LF, VT, FF, CR, blank, "*", "." and ">" made "-".
Result<std::string, Error> subjectSafeToken(std::string_view text);

// Reads principal, clientId, table, op, version, key, values, pkCols and
// mutationsPrefix from the argument object; answers
// {"subject","msgId","id","payload","optimistic"} in that order.
Result<json::Value, MutationError> buildMutation(const json::Value& argument);
// The same for a write whose values stay with the caller: `values` stands in
// for the argument's "values" member, and the payload comes back as its
// compact JSON text in payload_text instead of the result's "payload" member,
// so that large values are never copied into a tree of their own.
Result<json::Value, MutationError> buildMutation(const json::Value& argument, const json::Value* values,
                                                 std::string& payload_text);

}  // namespace qv::core

// What the write files share: the outbox row's columns, reading one queued
// row by message id, and small readers over subjects and stored texts.
// Internal to src/client/writes; one thread at a time (the client's).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/error.h"
#include "platform/json.h"
#include "storage/storage.h"

namespace qv::client {

// What a drain spends at most on look-ups of stored verdicts, and the
// back-off after one the server left unanswered: shared by the look-ups of
// sent writes and the last look-up of a write past its verdict's bound.
inline constexpr size_t kLookupsPerDrain = 16;
inline constexpr int64_t kFirstBackoffMs = 1000;
inline constexpr int64_t kMaxBackoffMs = 60000;

class SyncClient;
struct Rebase;

// The columns every reader of a whole queued row selects, in this order.
inline constexpr std::string_view kOutboxRowSql =
    "SELECT msg_id, subject, payload, tbl, row_id, before FROM _quorvane_outbox WHERE msg_id = ?";
enum OutboxCol : size_t { kMsgId = 0, kSubject, kPayload, kTbl, kRowId, kBefore };

// The text of a text cell; none for any other value.
inline std::optional<std::string_view> textOf(const storage::Value& v) {
  if (v.tag() != storage::Value::Tag::Text) return std::nullopt;
  return std::string_view(v.bytes());
}

// The text after the last "." (the whole text without one).
inline std::string_view lastToken(std::string_view subject) {
  const size_t dot = subject.rfind('.');
  return dot == std::string_view::npos ? subject : subject.substr(dot + 1);
}

// The bytes of the header block a publish with a message id carries, which
// count against the server's max_payload with the payload.
inline size_t msgIdHeaderBytes(std::string_view msg_id) {
  return std::string_view("NATS/1.0\r\nNats-Msg-Id: \r\n\r\n").size() + msg_id.size();
}

// The queued row of msg_id when exactly one row has it; none otherwise.
Res<std::optional<storage::Row>> queuedRow(storage::Storage& st, std::string_view msg_id);

// The member names of `data` in document order; empty when data is absent or
// not an object.
std::vector<std::string> memberNames(const json::Value* data);

// Whether a local cell holds the value written, as an engine may keep it: the
// same JSON, the same number across integer, float and a numeric's text
// ("1.50" for 1.5), a boolean stored as 0 or 1, or a text column holding the
// written value's JSON text. A missing cell is null.
bool cellShows(const json::Value* local, const json::Value& written);

// A local statement of the write path as its caller weighs it: true when it
// ran, false when the engine refused it (a constraint, a type), the error
// when the database itself failed (a full disk, a lock held elsewhere, a lost
// connection), which would let the statement through later.
Res<bool> ranOrRefused(const storage::Storage& st, const Res<storage::Rows>& ran);

// The verdict's effect on the local row (a "rejected" one reverts it) and the
// deletion of the queued row with the keeping of its `outcome` and of its
// entry `held` for a rebase (when given), in one transaction: all stand or
// none does,
// so a settle that fails part-way (a full disk, a lock) is taken again whole
// later and its outcome listed once. A local step the engine refuses is
// passed over; on PostgreSQL and DuckDB it has aborted the transaction, so
// the queued row goes alone. A local step that meets a failure of the
// database settles nothing: the error comes back.
Res<void> settleQueued(SyncClient& c, std::string_view msg_id, std::string_view status,
                       const std::optional<storage::Row>& row, std::optional<std::string_view> outcome,
                       const Rebase* held = nullptr);

// On PostgreSQL, a session that waits for a row lock without bound (no
// lock_timeout) waits at most 3 s, as SQLite does, for the rest of the
// transaction: a settle that meets a row locked elsewhere then waits for a
// later drain instead of holding the call, and every call after it.
Res<void> boundLockWait(storage::Storage& st);

// A JSON array of strings.
json::Value stringArray(const std::vector<std::string>& names);

}  // namespace qv::client

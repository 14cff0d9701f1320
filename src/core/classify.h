// Five small decisions: whether SQL only reads, which kind of foreign-key
// failure an engine message reports, which of two registers wins, which
// queued outbox entries the watermark refuses, and whether the seed already
// covers a change event.
//
// Pure; safe from any thread. mergeRegisters and outboxWatermarkGate fail
// only with OutOfMemory; the others cannot fail (isReadOnlySql answers false
// for what it cannot examine).
#pragma once
#include <optional>
#include <string_view>

#include "core/error.h"
#include "platform/json.h"

namespace qv::core {

// One statement that starts with select, values, pragma, with or explain and
// names none of the writing keywords outside literals and comments; a pragma
// must not assign. Texts up to 4096 bytes are examined without allocating.
bool isReadOnlySql(std::string_view sql);

// Whether a ";" stands anywhere outside single or double quotes and comments:
// where a text may hold a second statement.
bool hasStatementBreak(std::string_view sql);

// "mismatch", "missing-parent" or none.
std::optional<std::string_view> foreignKeyFailureKind(std::string_view message);

// a's registers in their order, then b's new names; b's register replaces a's
// when its "t", else (equal "t") its "w", is greater in version order.
Result<json::Value, Error> mergeRegisters(const json::Value& a, const json::Value& b);

// {"send":[msgId..],"refuse":[msgId..]}: an entry whose non-empty version is
// not above the watermark (both normalised) is refused.
Result<json::Value, Error> outboxWatermarkGate(const json::Array& entries, std::optional<std::string_view> watermark);

// True when the anchor's seed already holds the event: by stream sequence
// when the event names its stream, else by source log position.
bool seedGateDrops(const json::Value& event, const json::Value& anchor);

}  // namespace qv::core

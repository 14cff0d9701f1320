// The outbox flush: every queued write, oldest first, goes out as a
// MessagePack mutation through JetStream with its message id, unless the
// server's rate-limit hold lasts, it was sent less than five seconds ago, its
// verdict already stands on the verdicts stream (settled then, or left to
// wait for a drain while the database fails), or the local GC watermark has
// passed it (its tombstone may be gone on the server, so sending it could
// bring a deleted row back).
//
// A write must never wait on a server that is away: while the connection is
// down, or the server left a request unanswered and has sent nothing since,
// the flush sends nothing; and the first send that fails for a reason every
// later row would meet too (time-out, no stream, connection gone) ends it.
#include <unordered_set>

#include "client/sync_client.h"
#include "client/writes/write_helpers.h"
#include "core/classify.h"
#include "core/json_text.h"
#include "nats/connection.h"
#include "platform/log.h"

namespace qv::client {
namespace {

constexpr int64_t kResendGraceMs = 5000;

// "?" for a missing or non-text cell.
std::string_view textOr(const storage::Value& v) { return textOf(v).value_or("?"); }

// Failures of one row's send that the rows after it would meet as well.
bool failsEveryRow(const Error& e) {
  for (const char* name : {"Timeout", "NoResponders", "NoStreamResponse", "StreamNotFound", "ConnectionClosed",
                           "Closed", "NotConnected", "Canceled", "DrainInProgress", "Interrupted"}) {
    if (e.is(name)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> SyncClient::gcWatermark() {
  auto rows = st->query("SELECT watermark FROM quorvane_gc_watermark LIMIT 1");
  if (!rows || rows->empty() || (*rows)[0].empty()) return std::nullopt;
  auto text = textOf((*rows)[0][0]);
  if (!text || text->empty()) return std::nullopt;
  return std::string(*text);
}

Res<void> SyncClient::publishEnvelope(std::string_view subject, std::string_view payload, std::string_view msg_id,
                                      bool& may_be_stored) {
  return guardAlloc([&]() -> Res<void> {
    if (t == nullptr) return fail(Code::NotConnected);
    // Straight from the stored text: a tree of a large payload would take
    // many times its size, and the flush reads every queued row.
    auto bytes = core::msgpackOfJsonText(payload);
    if (!bytes) return fail(bytes.error());
    auto acked = t->publish(subject, *bytes, msg_id, outbox_sends.no_stream ? 0 : 2, &may_be_stored);
    if (!acked) {
      const Error err(acked.error());
      if (err.is("NoStreamResponse") && !outbox_sends.no_stream) {
        log::warning(log::Scope::Libqv,
                     "outbox: no stream takes {s} \xe2\x80\x94 writes stay queued until one does, sent by a later "
                     "write or flush",
                     {subject});
        outbox_sends.no_stream = true;
      }
      return unexpected(err);
    }
    outbox_sends.no_stream = false;
    return {};
  });
}

Res<void> SyncClient::loseQueued(const storage::Row& row, std::string_view reason) {
  const std::string msg_id(textOf(row[kMsgId]).value_or(""));
  // A host holding the message id learns of the loss like any other.
  std::optional<json::Value> payload;
  if (auto text = textOf(row[kPayload])) {
    if (auto p = json::parse(*text)) payload = std::move(*p);
  }
  const json::Value* data = payload ? payload->find("data") : nullptr;
  const std::string lost =
      lostText(msg_id, payload ? core::getStr(*payload, "version").value_or("") : "", textOr(row[kTbl]), data, reason);
  payload.reset();  // a revert reads the payload again
  if (auto r = settleQueued(*this, msg_id, "rejected", row, lost); !r) return unexpected(r.error());
  outbox_sends.unpublished.erase(msg_id);
  return {};
}

Res<bool> SyncClient::loseOrWait(const storage::Row& row, std::string_view reason, bool& failing) {
  return guardAlloc([&]() -> Res<bool> {
    const std::string_view msg_id = textOf(row[kMsgId]).value_or("");
    if (!failing) {
      auto lost = loseQueued(row, reason);
      if (lost) {
        waiting_losses.erase(msg_id);
        return true;
      }
      if (!st->storageFailed()) return unexpected(lost.error());
      failing = true;
      log::warning(log::Scope::Libqv,
                   "outbox: {s} cannot be sent ({s}) and its loss waits: the database failed ({s}: {s}); still queued",
                   {msg_id, reason, log::Arg::error(lost.error().name()), st->failureText()});
    }
    // While the database fails, the revert would only meet it again.
    waiting_losses.put(msg_id, std::string(reason));
    return false;
  });
}

Res<uint64_t> SyncClient::settleWaitingLosses(bool& failing) {
  return guardAlloc([&]() -> Res<uint64_t> {
    uint64_t settled = 0;
    // A copy: each loss takes its id out of the map.
    std::vector<std::pair<std::string, std::string>> waiting;
    for (const auto& [msg_id, reason] : waiting_losses) waiting.emplace_back(msg_id, reason);
    for (const auto& [msg_id, reason] : waiting) {
      if (failing) break;
      auto row = queuedRow(*st, msg_id);
      if (!row) return unexpected(row.error());
      if (!*row) {
        waiting_losses.erase(msg_id);  // settled elsewhere
        continue;
      }
      auto lost = loseOrWait(**row, reason, failing);
      if (!lost) return unexpected(lost.error());
      if (!*lost) {
        // It goes last: a write whose row stays locked holds up no other
        // for longer than one drain.
        waiting_losses.erase(msg_id);
        waiting_losses.put(msg_id, reason);
        continue;
      }
      ++settled;
      log::warning(log::Scope::Libqv, "outbox: {s} could never be sent ({s}): local copy reverted; this edit is lost",
                   {msg_id, reason});
    }
    return settled;
  });
}

Res<uint64_t> SyncClient::flushOutbox() {
  return guardAlloc([&]() -> Res<uint64_t> {
    if (auto r = ensureOutbox(); !r) return unexpected(r.error());
    if (!serverAnswering()) {
      // Nothing is read or looked at: the rows wait for the server.
      auto any = st->query("SELECT 1 FROM _quorvane_outbox LIMIT 1");
      if (!any) return fail(any.error());
      if (any->empty() || wall_ms() < hold_until_ms) return uint64_t{0};
      return fail(Code::NotConnected);
    }
    auto rows =
        st->query("SELECT msg_id, subject, payload, tbl, row_id, before FROM _quorvane_outbox ORDER BY created_at");
    if (!rows) return fail(rows.error());
    // A row can leave the outbox unsent (its table no longer followed, its
    // tenant left): its id is forgotten here.
    if (outbox_sends.unpublished.size() > rows->size()) {
      std::unordered_set<std::string> still;
      for (const storage::Row& row : *rows) {
        auto id = textOf(row[kMsgId]);
        if (id && outbox_sends.unpublished.count(std::string(*id)) != 0) still.emplace(*id);
      }
      outbox_sends.unpublished.swap(still);
    }
    if (rows->empty()) return uint64_t{0};
    if (wall_ms() < hold_until_ms) return uint64_t{0};

    const std::optional<std::string> watermark = gcWatermark();
    json::Array entries;
    for (const storage::Row& row : *rows) {
      std::optional<json::Value> version;
      if (auto text = textOf(row[kPayload])) version = core::topMemberOfJsonText(*text, "version");
      json::Object entry;
      entry.append("msgId", json::Value(textOf(row[kMsgId]).value_or("")));
      entry.append("version", version ? std::move(*version) : json::Value());
      entries.emplace_back(std::move(entry));
    }
    auto gate = core::outboxWatermarkGate(entries, watermark);
    if (!gate) return fail(gate.error());
    std::unordered_set<std::string> refused;
    if (const json::Value* list = gate->find("refuse"); list != nullptr && list->isArray()) {
      for (const json::Value& id : list->asArray()) {
        if (id.isString()) refused.insert(id.asString());
      }
    }

    const int64_t now_ms = wall_ms();
    uint64_t sent = 0, failed = 0, collected = 0;
    bool db_failing = false;
    std::optional<Error> last_err;
    for (size_t i = 0; i < rows->size(); ++i) {
      const storage::Row& row = (*rows)[i];
      auto id_view = textOf(row[kMsgId]);
      if (!id_view) continue;
      const std::string msg_id(*id_view);
      // Its verdict is in hand, or it can never be sent, and its settle
      // waits for the database: a drain settles it, and sending the write
      // again would only bring the same verdict.
      if (waiting_verdicts.contains(msg_id) || waiting_losses.contains(msg_id)) continue;
      if (const int64_t* at = sent_at.find(msg_id); at != nullptr && now_ms - *at < kResendGraceMs) continue;

      if (refused.count(msg_id) != 0) {
        auto lost = loseOrWait(row, "gc_watermark", db_failing);
        if (!lost) return unexpected(lost.error());
        if (!*lost) continue;
        log::warning(log::Scope::Libqv,
                     "outbox: {s}[{s}] {s} predates the GC watermark ({s}) and CANNOT be sent \xe2\x80\x94 its "
                     "tombstone was reaped, so sending it would resurrect a deleted row (PROTOCOL MUST 6). Local copy "
                     "reverted; this edit is lost.",
                     {textOr(row[kTbl]), textOr(row[kRowId]), msg_id, watermark ? std::string_view(*watermark) : "?"});
        continue;
      }

      // Only a write this client has handed to a publish can have a verdict.
      // A look-up left unanswered holds the write no longer than its short
      // wait: it goes out as usual (a repeat within the stream's duplicate
      // window is dropped by its id), and the rows after it are not looked
      // up until the back-off is over.
      if (t != nullptr && outbox_sends.unpublished.count(msg_id) == 0 && lookupsDue()) {
        auto stored = lookUpStored(subject_mutation_ack_prefix + "." + opts.principal + "." + msg_id);
        if (!stored) return unexpected(stored.error());
        if (stored->kind != StoredLookup::Kind::unanswered) stored_lookups.ids.erase(msg_id);
        if (stored->kind == StoredLookup::Kind::found) {
          // A settle that meets a failure of the database (a row locked
          // elsewhere, a full disk) leaves the verdict waiting, as a drain
          // does: the rows after it still go out.
          auto settled = settleOrWait(msg_id, stored->body, db_failing, false);
          if (!settled) return unexpected(settled.error());
          if (*settled) {
            ++collected;
            continue;
          }
          if (waiting_verdicts.contains(msg_id)) continue;
        }
      }

      // A payload that does not read is one failed send: the rows after it
      // still go out.
      Res<void> published = fail(json::ParseError::Syntax);
      if (auto text = textOf(row[kPayload])) {
        // Recorded as possibly sent before a byte of it leaves: a record that
        // cannot be made holds the write back.
        published = handOver(msg_id);
        if (published) {
          bool may_be_stored = false;
          published = publishEnvelope(textOf(row[kSubject]).value_or(""), *text, msg_id, may_be_stored);
          // Refused before it went out (a wake, the poll's bound, a closed
          // connection) or no stream took it: still no verdict can come for it.
          if (!published && !may_be_stored && !published.error().is("MaxPayload")) neverSent(msg_id);
        }
      }
      if (!published && published.error().is("MaxPayload")) {
        // The server's limit fell below a write queued under the old one:
        // it can never be sent.
        auto lost = loseOrWait(row, "max_payload", db_failing);
        if (!lost) return unexpected(lost.error());
        if (!*lost) continue;
        log::warning(log::Scope::Libqv,
                     "outbox: {s}[{s}] {s} is larger than the server now takes ({d} bytes) and CANNOT be sent. "
                     "Local copy reverted; this edit is lost.",
                     {textOr(row[kTbl]), textOr(row[kRowId]), msg_id, t->conn().maxPayload()});
        continue;
      }
      if (!published) {
        ++failed;
        last_err = published.error();
        log::info(log::Scope::Libqv, "outbox: {s} not sent ({s}) \xe2\x80\x94 still queued",
                  {msg_id, log::Arg::error(published.error().name())});
        if (failsEveryRow(published.error())) break;
        continue;
      }
      ++sent;
      sent_at.put(msg_id, now_ms);
    }
    if (collected > 0) {
      log::info(log::Scope::Libqv,
                "outbox: collected {d} verdict(s) published while this client was away \xe2\x80\x94 settled without "
                "replay",
                {collected});
    }
    if (sent == 0 && failed > 0) return unexpected(*last_err);
    return sent;
  });
}

}  // namespace qv::client

// Sent writes of a table that was dropped upstream or that a migration
// emptied (a new key, rows a rebuild could not carry), or of a tenant left,
// before their verdict came. Such a write may well stand on the server:
// reported lost, a host that redoes lost writes would apply it twice. So it
// leaves the outbox, never to be sent again in the table's old shape, and
// waits in _qvx_unsettled for its verdict, which keeps its outcome. Its
// local row needs nothing: it went with the emptied table, whose re-seed
// brings the server's rows, with the dropped one, or with the tenant's rows.
// Once its verdict can no longer come, it is listed lost (verdict_bound.cc).
#include <algorithm>

#include "client/bookkeeping.h"
#include "client/sync_client.h"
#include "client/writes/write_helpers.h"
#include "core/json_helpers.h"
#include "nats/connection.h"
#include "platform/log.h"

namespace qv::client {
namespace {

void forget(UnsettledWrites& writes, std::string_view msg_id) {
  if (auto it = writes.ids.find(msg_id); it != writes.ids.end()) writes.ids.erase(it);
  writes.parked_at.erase(std::string(msg_id));
}

// A write waiting in _qvx_unsettled, as its row names it.
struct Parked {
  std::string table, version, reason;
  std::vector<std::string> columns;
};

// The row of a waiting write; none when there is none (or it does not read).
Res<std::optional<Parked>> readParked(storage::Storage& st, const storage::Value& id) {
  auto rows = st.query("SELECT tbl, version, cols, reason FROM _qvx_unsettled WHERE msg_id = ?", std::span(&id, 1));
  if (!rows) return fail(rows.error());
  if (rows->empty() || rows->front().size() < 4) return std::optional<Parked>();
  const storage::Row& row = rows->front();
  Parked p{std::string(textOf(row[0]).value_or("")),
           std::string(textOf(row[1]).value_or("")),
           std::string(textOf(row[3]).value_or("")),
           {}};
  if (auto cols = json::parse(textOf(row[2]).value_or("")); cols && cols->isArray()) {
    for (const json::Value& c : cols->asArray()) {
      if (c.isString()) p.columns.push_back(c.asString());
    }
  }
  return std::optional<Parked>(std::move(p));
}

// The row of a write waiting in _qvx_unsettled; none when `msg_id` names no
// such write (then it is forgotten).
Res<std::optional<Parked>> waitingWrite(SyncClient& c, std::string_view msg_id) {
  if (auto r = c.readyOutcomes(); !r) return unexpected(r.error());
  if (!c.unsettled.ids.contains(msg_id)) return std::optional<Parked>();
  auto parked = readParked(*c.st, storage::Value::text(std::string(msg_id)));
  if (parked && !*parked) forget(c.unsettled, msg_id);
  return parked;
}

}  // namespace

Res<void> SyncClient::loadUnsettled() {
  return guardAlloc([&]() -> Res<void> {
    if (auto r = ensureUnsettled(*st); !r) return r;
    // An older library's rows say nothing of when they began to wait: from
    // now, which only ever waits longer.
    const storage::Value now = storage::Value::integer(wall_ms());
    if (auto r = st->query("UPDATE _qvx_unsettled SET parked_at = ? WHERE parked_at IS NULL", std::span(&now, 1)); !r) {
      return fail(r.error());
    }
    auto rows = st->query("SELECT msg_id, parked_at FROM _qvx_unsettled");
    if (!rows) return fail(rows.error());
    for (const storage::Row& row : *rows) {
      auto id = row.size() < 2 ? std::nullopt : textOf(row[0]);
      if (!id) continue;
      noteUnsettled(*id, row[1].tag() == storage::Value::Tag::Integer ? row[1].asInt() : now.asInt());
    }
    return {};
  });
}

Res<void> SyncClient::keepUnsettled(storage::Storage& on, std::string_view msg_id, std::string_view table,
                                    std::string_view version, const json::Value* data, std::string_view reason,
                                    int64_t parked_at) {
  return guardAlloc([&]() -> Res<void> {
    const storage::Value params[] = {storage::Value::text(std::string(msg_id)),
                                     storage::Value::text(std::string(table)),
                                     storage::Value::text(std::string(version)),
                                     storage::Value::text(json::toString(stringArray(memberNames(data)))),
                                     storage::Value::text(std::string(reason)),
                                     storage::Value::integer(parked_at)};
    if (auto r = on.query(
            "INSERT INTO _qvx_unsettled (msg_id, tbl, version, cols, reason, parked_at) VALUES (?, ?, ?, ?, ?, ?)",
            params);
        !r) {
      return fail(r.error());
    }
    return {};
  });
}

void SyncClient::noteUnsettled(std::string_view msg_id, int64_t parked_at) {
  unsettled.ids.emplace(msg_id);
  unsettled.parked_at[std::string(msg_id)] = parked_at;
  // Looked at once it may be due (at once while the bound is not known).
  VerdictBound& b = unsettled.bound;
  b.due_ms = std::min(b.due_ms, parked_at + b.wait_ms.value_or(0));
}

Res<bool> SyncClient::closeUnsettled(std::string_view msg_id, const std::optional<std::string>& outcome) {
  const storage::Value id = storage::Value::text(std::string(msg_id));
  auto done = st->transaction([&](storage::Storage& on) -> Res<void> {
    if (auto r = on.query("DELETE FROM _qvx_unsettled WHERE msg_id = ?", std::span(&id, 1)); !r) {
      return fail(r.error());
    }
    if (outcome) return keepOutcome(on, *outcome);
    return {};
  });
  if (!done) return unexpected(done.error());
  forget(unsettled, msg_id);
  settled_ids.add(msg_id);
  return true;
}

Res<bool> SyncClient::loseUnsettled(std::string_view msg_id, std::string_view reason) {
  return guardAlloc([&]() -> Res<bool> {
    auto parked = waitingWrite(*this, msg_id);
    if (!parked) return unexpected(parked.error());
    if (!*parked) return false;
    const Parked& p = **parked;
    auto done =
        closeUnsettled(msg_id, outcomeText(msg_id, p.version, p.table, p.columns, "lost",
                                           {{"reason", json::Value(reason)}, {"lostColumns", stringArray(p.columns)}}));
    if (!done) return done;
    log::warning(log::Scope::Libqv,
                 "{s}: no verdict for {s} came while one could \xe2\x80\x94 listed lost ({s}; it left the outbox as "
                 "{s})",
                 {p.table, msg_id, reason, p.reason});
    return true;
  });
}

Res<bool> SyncClient::settleUnsettled(std::string_view msg_id, const json::Value& verdict) {
  return guardAlloc([&]() -> Res<bool> {
    auto parked = waitingWrite(*this, msg_id);
    if (!parked) return unexpected(parked.error());
    if (!*parked) return false;
    const std::string& table = (*parked)->table;
    const std::string_view version = (*parked)->version;
    const std::string_view lost_reason = (*parked)->reason;
    const std::vector<std::string>& columns = (*parked)->columns;

    const std::string_view status = core::getStr(verdict, "status").value_or("");
    std::vector<std::pair<std::string, json::Value>> extra;
    auto with = [&](const char* key) {
      if (auto v = core::getStr(verdict, key); v && !v->empty()) extra.emplace_back(key, json::Value(*v));
    };
    std::optional<std::string> outcome;
    if (status == "accepted") {
      with("reason");
      outcome = outcomeText(msg_id, version, table, columns, "applied", std::move(extra));
    } else if (status == "rejected") {
      with("reason");
      with("sqlstate");
      with("detail");
      outcome = outcomeText(msg_id, version, table, columns, "rejected", std::move(extra));
    } else if (status == "row_deleted") {
      outcome = outcomeText(msg_id, version, table, columns, "deleted");
    } else if (status == "stale" || status == "failed") {
      // Not applied, and never sent again: no other verdict comes. A stale
      // edit cannot be rebased onto a table of another shape.
      if (status == "failed") extra.emplace_back("reason", json::Value(lost_reason));
      extra.emplace_back("lostColumns", stringArray(columns));
      outcome = outcomeText(msg_id, version, table, columns, "lost", std::move(extra));
    }
    // Any other status settles with no outcome, as it does a queued write.
    if (auto done = closeUnsettled(msg_id, outcome); !done) return done;
    log::info(log::Scope::Libqv, "{s}: verdict {s} for {s}, sent before it left the outbox ({s})",
              {table, status, msg_id, lost_reason});
    return true;
  });
}

Res<void> SyncClient::lookUpUnsettled() {
  return guardAlloc([&]() -> Res<void> {
    if (auto r = readyOutcomes(); !r) return r;
    for (const std::string& msg_id : unsettled.ids) stored_lookups.add(msg_id);
    return {};
  });
}

}  // namespace qv::client

// Rebase of stale updates: an edit that lost to a newer row waits until that
// row reaches the replica, then is written again on top of it when the newer
// row left the edited columns alone, or reported lost when it changed one of
// them, or deleted when the row is gone.
//
// Each held entry is kept in _qvx_rebase from the transaction that settles
// its stale verdict to the one that keeps its outcome, so a host killed in
// between finds it again: the next process loads it and goes on. The new
// write of a rebase records its message id in the entry in the write's own
// transaction, so a retry, in this process or the next, keeps the outcome
// and never writes again.
#include "client/sync_client.h"
#include "client/writes/write_helpers.h"
#include "core/json_helpers.h"
#include "core/versions.h"
#include "platform/log.h"

namespace qv::client {

Res<void> SyncClient::keepRebase(storage::Storage& on, std::string_view msg_id, const Rebase& entry) {
  return guardAlloc([&]() -> Res<void> {
    const auto optText = [](const std::optional<std::string>& t) {
      return t ? storage::Value::text(*t) : storage::Value::null();
    };
    const storage::Value params[] = {storage::Value::text(std::string(msg_id)),
                                     storage::Value::text(entry.table),
                                     storage::Value::text(entry.key),
                                     storage::Value::text(entry.values),
                                     optText(entry.before),
                                     storage::Value::text(entry.version),
                                     storage::Value::text(entry.sent_version),
                                     optText(entry.rebased_as)};
    if (auto r = on.query(
            "INSERT INTO _qvx_rebase (msg_id, tbl, row_key, vals, before_row, version, sent_version, rebased_as) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            params);
        !r) {
      return fail(r.error());
    }
    return {};
  });
}

Res<void> SyncClient::loadRebase() {
  if (rebase_loaded) return {};
  return guardAlloc([&]() -> Res<void> {
    auto rows = st->query(
        "SELECT msg_id, tbl, row_key, vals, before_row, version, sent_version, rebased_as FROM _qvx_rebase ORDER BY "
        "id");
    if (!rows) return fail(rows.error());
    size_t loaded = 0;
    for (const storage::Row& row : *rows) {
      if (row.size() < 8) continue;
      auto msg_id = textOf(row[0]);
      auto table = textOf(row[1]);
      auto key = textOf(row[2]);
      auto values = textOf(row[3]);
      auto version = textOf(row[5]);
      auto sent = textOf(row[6]);
      if (!msg_id || !table || !key || !values || !version || !sent) continue;
      // Held by a settle of this process already: the same entry.
      if (rebase.contains(*msg_id)) continue;
      Rebase entry;
      entry.table = std::string(*table);
      entry.key = std::string(*key);
      entry.values = std::string(*values);
      if (auto before = textOf(row[4])) entry.before = std::string(*before);
      entry.version = std::string(*version);
      entry.sent_version = std::string(*sent);
      if (auto written = textOf(row[7])) entry.rebased_as = std::string(*written);
      rebase.put(*msg_id, std::move(entry));
      ++loaded;
    }
    rebase_loaded = true;
    if (loaded > 0) {
      // The newer row may have arrived already: the next pass looks.
      rebase_due = true;
      log::info(log::Scope::Libqv, "libqv: {d} stale edit(s) still held for a rebase", {static_cast<uint64_t>(loaded)});
    }
    return {};
  });
}

Res<bool> SyncClient::finishRebase(std::string_view msg_id, std::string_view outcome) {
  return guardAlloc([&]() -> Res<bool> {
    if (auto r = readyOutcomes(); !r) return unexpected(r.error());
    const storage::Value id = storage::Value::text(std::string(msg_id));
    auto done = st->transaction([&](storage::Storage& on) -> Res<void> {
      if (auto r = keepOutcome(on, outcome); !r) return r;
      if (auto r = on.query("DELETE FROM _qvx_rebase WHERE msg_id = ?", std::span(&id, 1)); !r) return fail(r.error());
      return {};
    });
    if (!done) return unexpected(done.error());
    return true;
  });
}

void SyncClient::drainRebase() {
  if (!rebase_due || rebase.empty()) return;
  rebase_due = false;
  size_t i = 0;
  while (i < rebase.size()) {
    const std::string id = (rebase.begin() + static_cast<std::ptrdiff_t>(i))->first;
    auto done = tryRebase(id);
    if (!done) {
      log::info(log::Scope::Libqv, "libqv: rebase of {s} deferred: {s}", {id, log::Arg::error(done.error().name())});
      rebase_due = true;
      ++i;
    } else if (*done) {
      rebase.swapRemove(i);  // the last entry moves here and is tried next
    } else {
      ++i;
    }
  }
}

Res<bool> SyncClient::tryRebase(std::string_view msg_id) {
  return guardAlloc([&]() -> Res<bool> {
    Rebase* entry = rebase.find(msg_id);
    if (entry == nullptr) return true;
    // Each outcome below is kept as the entry goes, in one transaction; one
    // that cannot be kept leaves the entry for the next try.
    auto finish = [&](const json::Value* data, std::string_view outcome,
                      std::vector<std::pair<std::string, json::Value>> extra = {}) {
      return finishRebase(
          msg_id, outcomeText(msg_id, entry->sent_version, entry->table, memberNames(data), outcome, std::move(extra)));
    };
    if (entry->rebased_as) {
      auto values = json::parse(entry->values);
      return finish(values ? &*values : nullptr, "rebased", {{"rebasedAs", json::Value(*entry->rebased_as)}});
    }
    const TableState* state = states.find(entry->table);
    if (state == nullptr) {
      // Its descriptor could not be read: the table may well be there.
      if (follows(schemas_unread, entry->table)) return false;
      // The table was dropped: nothing will ever take the edit.
      auto values = json::parse(entry->values);
      return finishRebase(
          msg_id, lostText(msg_id, entry->sent_version, entry->table, values ? &*values : nullptr, "table_dropped"));
    }
    if (!state->version_col) {
      // No newer row can be recognised without a version: the edit is lost.
      auto values = json::parse(entry->values);
      const json::Value* data = values ? &*values : nullptr;
      return finish(data, "lost", {{"lostColumns", stringArray(memberNames(data))}});
    }
    auto key = json::parse(entry->key);
    if (!key) return fail(key.error());
    auto current = beforeImage(*state, entry->table, *key);
    if (!current) return unexpected(current.error());
    if (!*current) {
      log::warning(log::Scope::Libqv, "libqv: rebase of {s} abandoned: the row is gone", {msg_id});
      auto values = json::parse(entry->values);
      return finish(values ? &*values : nullptr, "deleted");
    }
    const json::Value& row = **current;
    std::string current_version;
    if (const json::Value* v = row.find(*state->version_col); v != nullptr && v->isString()) {
      // A PostgreSQL timestamp column reads back in its own form.
      auto wire = core::pgTsToWire(v->asString());
      if (!wire) return fail(wire.error());
      auto normal = core::normalizeVersion(*wire);
      if (!normal) return fail(normal.error());
      current_version = std::move(*normal);
    }
    if (core::compareVersions(current_version, entry->version) <= 0) return false;

    auto held = json::parse(entry->values);
    if (!held) return fail(held.error());
    std::optional<json::Value> before;
    if (entry->before) {
      auto parsed = json::parse(*entry->before);
      if (!parsed) return fail(parsed.error());
      before = std::move(*parsed);
    }
    std::string edited, lost_text;
    std::vector<std::string> lost;
    if (held->isObject()) {
      for (const json::Member& m : held->asObject()) {
        if (m.key == *state->version_col) continue;
        edited += (edited.empty() ? "" : ", ") + m.key;
        if (!before || !before->isObject()) continue;
        // Cells as the engine keeps them: an integer written into a text
        // column reads back as its text, a boolean as 0 or 1.
        const json::Value* now = row.find(m.key);
        const json::Value* was = before->find(m.key);
        if (!cellShows(now, was != nullptr ? *was : json::Value()) && !cellShows(now, m.value)) {
          lost.push_back(m.key);
          lost_text += (lost_text.empty() ? "" : ", ") + m.key;
        }
      }
    }
    if (!lost.empty()) {
      log::warning(log::Scope::Libqv,
                   "libqv: {s} edit LOST to a newer version on the same column(s) {s} \xe2\x80\x94 the winning row "
                   "stands; surface this to the user",
                   {entry->table, lost_text});
      return finish(&*held, "lost", {{"lostColumns", stringArray(lost)}});
    }
    // Copied: the new write may hold another entry and move the map's storage.
    const std::string table = entry->table, sent_version = entry->sent_version;
    auto again = mutate(table, "UPDATE", *key, &*held, msg_id);
    if (!again) return unexpected(again.error());
    log::info(log::Scope::Libqv, "libqv: rebased {s} of {s} onto the newer row as {s}", {edited, table, *again});
    // Written, and so recorded in the entry's row: a later try only keeps
    // the outcome, never writes again.
    if (Rebase* written = rebase.find(msg_id); written != nullptr) written->rebased_as = *again;
    return finishRebase(msg_id, outcomeText(msg_id, sent_version, table, memberNames(&*held), "rebased",
                                            {{"rebasedAs", json::Value(*again)}}));
  });
}

}  // namespace qv::client

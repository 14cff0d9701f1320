// Rebase of stale updates: an edit that lost to a newer row waits until that
// row reaches the replica, then is written again on top of it when the newer
// row left the edited columns alone, or reported lost when it changed one of
// them, or deleted when the row is gone.
#include "client/sync_client.h"
#include "client/writes/write_helpers.h"
#include "core/json_helpers.h"
#include "core/versions.h"
#include "platform/log.h"

namespace qv::client {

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
    // Each outcome below is kept before the entry goes; one that cannot be
    // kept leaves the entry for the next try.
    auto kept = [](Res<void> r) -> Res<bool> {
      if (!r) return unexpected(r.error());
      return true;
    };
    if (entry->rebased_as) {
      auto values = json::parse(entry->values);
      return kept(noteOutcome(msg_id, entry->sent_version, entry->table, values ? &*values : nullptr, "rebased",
                              {{"rebasedAs", json::Value(*entry->rebased_as)}}));
    }
    const TableState* state = states.find(entry->table);
    if (state == nullptr) {
      // The table was dropped: nothing will ever take the edit.
      auto values = json::parse(entry->values);
      return kept(noteLost(msg_id, entry->sent_version, entry->table, values ? &*values : nullptr, "table_dropped"));
    }
    if (!state->version_col) {
      // No newer row can be recognised without a version: the edit is lost.
      auto values = json::parse(entry->values);
      const json::Value* data = values ? &*values : nullptr;
      return kept(noteOutcome(msg_id, entry->sent_version, entry->table, data, "lost",
                              {{"lostColumns", stringArray(memberNames(data))}}));
    }
    auto key = json::parse(entry->key);
    if (!key) return fail(key.error());
    auto current = beforeImage(*state, entry->table, *key);
    if (!current) return unexpected(current.error());
    if (!*current) {
      log::warning(log::Scope::Libqv, "libqv: rebase of {s} abandoned: the row is gone", {msg_id});
      auto values = json::parse(entry->values);
      return kept(noteOutcome(msg_id, entry->sent_version, entry->table, values ? &*values : nullptr, "deleted"));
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
      return kept(
          noteOutcome(msg_id, entry->sent_version, entry->table, &*held, "lost", {{"lostColumns", stringArray(lost)}}));
    }
    // Copied: the new write may hold another entry and move the map's storage.
    const std::string table = entry->table, sent_version = entry->sent_version;
    auto again = mutate(table, "UPDATE", *key, &*held);
    if (!again) return unexpected(again.error());
    log::info(log::Scope::Libqv, "libqv: rebased {s} of {s} onto the newer row as {s}", {edited, table, *again});
    // Written: a later try only keeps the outcome, never writes again.
    if (Rebase* written = rebase.find(msg_id); written != nullptr) written->rebased_as = *again;
    return kept(noteOutcome(msg_id, sent_version, table, &*held, "rebased", {{"rebasedAs", json::Value(*again)}}));
  });
}

}  // namespace qv::client

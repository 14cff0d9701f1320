// The outcomes of settled writes: built as JSON text, kept in _qvx_outcomes
// by the settle's own transaction, listed by poll replies and deleted once
// the host holds the reply that listed them (it began its next call on the
// handle, or closed it). A host killed before that finds them again in the
// first reply of its next process; within one process a reply lists each
// once, whether or not a delete failed.
#include "client/bookkeeping.h"
#include "client/sync_client.h"
#include "client/writes/write_helpers.h"
#include "platform/log.h"

namespace qv::client {

std::string SyncClient::outcomeText(std::string_view msg_id, std::string_view version, std::string_view table,
                                    const std::vector<std::string>& columns, std::string_view outcome,
                                    std::vector<std::pair<std::string, json::Value>> extra) {
  const TableState* state = states.find(table);
  json::Array listed;
  for (const std::string& c : columns) {
    if (state == nullptr || c != state->version_col) listed.emplace_back(c);
  }
  json::Object o;
  o.append("msgId", json::Value(msg_id));
  o.append("version", json::Value(version));
  o.append("table", json::Value(table));
  o.append("columns", json::Value(std::move(listed)));
  o.append("outcome", json::Value(outcome));
  for (auto& [k, v] : extra) o.put(std::move(k), std::move(v));
  return json::toString(json::Value(std::move(o)));
}

std::string SyncClient::lostText(std::string_view msg_id, std::string_view version, std::string_view table,
                                 const json::Value* data, std::string_view reason) {
  const std::vector<std::string> columns = memberNames(data);
  return outcomeText(msg_id, version, table, columns, "lost",
                     {{"reason", json::Value(reason)}, {"lostColumns", stringArray(columns)}});
}

Res<void> SyncClient::readyOutcomes() {
  if (kept.table_ready) return {};
  if (auto r = ensureOutcomes(*st); !r) return r;
  if (auto r = ensureRebase(*st); !r) return r;
  if (auto r = loadUnsettled(); !r) return r;
  kept.table_ready = true;
  return {};
}

Res<void> SyncClient::keepOutcome(storage::Storage& on, std::string_view text) {
  return guardAlloc([&]() -> Res<void> {
    const storage::Value v = storage::Value::text(std::string(text));
    if (auto r = on.query("INSERT INTO _qvx_outcomes (outcome) VALUES (?)", std::span(&v, 1)); !r) {
      return fail(r.error());
    }
    return {};
  });
}

Res<std::vector<KeptOutcome>> SyncClient::unlistedOutcomes() {
  return guardAlloc([&]() -> Res<std::vector<KeptOutcome>> {
    if (auto r = readyOutcomes(); !r) return unexpected(r.error());
    // Ids only grow: none above the last one listed, none to list.
    auto top = ledger.topOutcome(*st);
    if (!top) return unexpected(top.error());
    if (*top <= kept.listed_through) return std::vector<KeptOutcome>();
    const storage::Value after = storage::Value::integer(kept.listed_through);
    auto rows = st->query("SELECT id, outcome FROM _qvx_outcomes WHERE id > ? ORDER BY id", std::span(&after, 1));
    if (!rows) return fail(rows.error());
    std::vector<KeptOutcome> out;
    out.reserve(rows->size());
    for (storage::Row& row : *rows) {
      if (row.size() < 2 || row[0].tag() != storage::Value::Tag::Integer || !textOf(row[1])) continue;
      out.push_back(KeptOutcome{row[0].asInt(), std::string(row[1].bytes())});
    }
    return out;
  });
}

void SyncClient::markListed(int64_t id) { kept.listed_through = std::max(kept.listed_through, id); }

void SyncClient::handOverListed() noexcept {
  if (kept.listed_through <= kept.cleared_through || !st) return;
  try {
    const storage::Value through = storage::Value::integer(kept.listed_through);
    auto r = st->query("DELETE FROM _qvx_outcomes WHERE id <= ?", std::span(&through, 1));
    if (!r) {
      log::warning(log::Scope::Libqv, "outcomes: the listed ones stay kept ({s}) \xe2\x80\x94 deleted at the next call",
                   {log::Arg::error(Error(r.error()).name())});
      return;
    }
    kept.cleared_through = kept.listed_through;
  } catch (const std::bad_alloc&) {
    // Tried again at the next call, as a failed delete.
  }
}

std::vector<std::string> SyncClient::takeOutcomes() {
  std::vector<std::string> texts;
  auto listed = unlistedOutcomes();
  if (!listed || listed->empty()) return texts;
  for (KeptOutcome& o : *listed) texts.push_back(std::move(o.text));
  markListed(listed->back().id);
  handOverListed();
  return texts;
}

}  // namespace qv::client

// One CDC event on its local table: the wait of a table re-keyed upstream
// (seeding/rekey_wait.h), seed-anchor gating, the hold behind an
// earlier held event of the row, the column check, the version floor, then
// a delete or a key change and an upsert through the planning core's plans.
#include <algorithm>
#include <optional>

#include "client/apply/envelope.h"
#include "client/apply/inbox.h"
#include "client/sync_client.h"
#include "client/values.h"
#include "client/writes/write_state.h"
#include "core/cdc_batch.h"
#include "core/row_plans.h"
#include "core/versions.h"
#include "platform/log.h"

namespace qv::client {
namespace {

// The event is redundant: its table was seeded past it. A live event (seq
// not 0) against the anchor of its own stream; a replayed one against the
// lowest cutoff lsn of all anchors, and only when it carries an lsn.
bool seededPast(const TableState& state, const json::Value& ev, std::string_view stream, uint64_t seq) {
  if (seq != 0) {
    return std::any_of(state.anchors.begin(), state.anchors.end(),
                       [&](const SeedAnchor& a) { return a.seq != 0 && a.stream == stream && a.seq >= seq; });
  }
  if (state.anchors.empty()) return false;
  int64_t floor = state.anchors.front().lsn;
  for (const SeedAnchor& a : state.anchors) floor = std::min(floor, a.lsn);
  const int64_t lsn = eventLsn(ev);
  return lsn != 0 && lsn < floor;
}

// Some data key is neither "old.<...>" nor a column of the table.
bool namesUnknownColumn(const TableState& state, const json::Object& data) {
  for (const json::Member& m : data) {
    if (m.key.starts_with("old.")) continue;
    if (std::find(state.cols.begin(), state.cols.end(), m.key) == state.cols.end()) return true;
  }
  return false;
}

// Planned upserts kept at most; past it the cache starts again.
constexpr size_t kUpsertCacheMax = 256;

// The upsert of one row: the planner's statement for this table, key and
// column list, planned once and kept, with the row's values (the "old."
// members aside) bound in member order as the plan would bind them.
Res<void> upsertRow(SyncClient& c, std::string_view table, const TableState& state, const json::Object& data,
                    const json::Value& row) {
  // Each name behind its length and the key behind its count, so no two
  // shapes make the same text.
  std::string shape;
  auto size = [&shape](size_t n) {
    const uint32_t bytes = static_cast<uint32_t>(n);
    shape.append(reinterpret_cast<const char*>(&bytes), sizeof bytes);
  };
  auto name = [&](std::string_view n) {
    size(n.size());
    shape.append(n);
  };
  name(table);
  size(state.pk.size());
  for (const std::string& k : state.pk) name(k);
  std::vector<storage::Value> params;
  params.reserve(data.size());
  for (const json::Member& m : data) {
    if (m.key.starts_with("old.")) continue;
    name(m.key);
    auto v = jsonToStorage(m.value);
    if (!v) return unexpected(v.error());
    params.push_back(std::move(*v));
  }
  auto sql = c.upsert_sql.find(shape);
  if (sql == c.upsert_sql.end()) {
    auto plan = core::planUpsert(table, core::PkCols(state.pk.begin(), state.pk.end()), row);
    if (!plan) return fail(plan.error());
    const json::Value* text = plan->find("sql");
    if (text == nullptr || !text->isString()) return fail(Code::Unknown);
    if (c.upsert_sql.size() >= kUpsertCacheMax) c.upsert_sql.clear();
    sql = c.upsert_sql.emplace(std::move(shape), text->asString()).first;
  }
  if (auto r = c.st->query(sql->second, params); !r) return fail(r.error());
  return {};
}

bool containsIgnoringCase(std::string_view text, std::string_view word) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::search(text.begin(), text.end(), word.begin(), word.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

}  // namespace

bool SyncClient::fkRefused() const {
  const std::string_view message = st->errMsg();
  return message.size() > 10 && containsIgnoringCase(message, "foreign key");
}

Res<void> SyncClient::feedFloor(const std::optional<std::string>& version_col, const json::Value& data) {
  if (!version_col) return {};
  const json::Value* value = data.find(*version_col);
  if (value == nullptr || !value->isString()) return {};
  return raiseFloor(value->asString());
}

Res<void> SyncClient::raiseFloor(std::string_view version) {
  auto wire = core::pgTsToWire(version);
  if (!wire) return fail(wire.error());
  auto text = core::normalizeVersion(*wire);
  if (!text) return fail(text.error());
  // The checks a host's own version passes before it lifts the clock; a
  // longer text would not fit where local versions are stamped from.
  if (text->size() <= kMaxVersionBytes && core::isWireVersion(*text) && core::compareVersions(*text, seen_floor) > 0) {
    seen_floor = std::move(*text);
  }
  return {};
}

// `seq` is the stream sequence of a live event; 0 marks a replay of held row
// `replay_id`, whose delete discards only the older held events of its row.
// Runs inside the caller's transaction when there is one and never ends it.
Res<void> SyncClient::applyEvent(std::string_view table, const json::Value& ev, std::string_view stream, uint64_t seq,
                                 int64_t replay_id) {
  return guardAlloc([&]() -> Res<void> {
    // A replayed held event may name a table no longer followed: it then has
    // no key, no columns and no anchors.
    static const TableState kUnfollowed;
    const TableState* found = states.find(table);
    const TableState& state = found != nullptr ? *found : kUnfollowed;

    auto parked = parkRekeyed(table, ev, stream, seq);
    if (!parked) return unexpected(parked.error());
    if (*parked) return {};
    if (seededPast(state, ev, stream, seq)) {
      ++gated;
      return {};
    }
    const std::string_view op = eventOperation(ev);
    const json::Value* data = ev.find("data");
    if (data == nullptr || !data->isObject()) return {};
    const bool deleting =
        op == "DELETE" ||
        core::tombstoned(*data,
                         state.tombstone_col ? std::optional<std::string_view>(*state.tombstone_col) : std::nullopt);

    // An earlier change of this row waits in the inbox: landing this one now
    // would let the replay overwrite it later. A delete goes ahead and
    // discards what waits for its row.
    if (seq != 0 && !deleting && !held.empty() && held.holds(table, rowKeys(state.pk, data))) {
      return fail(Code::BehindHeld);
    }
    if (op != "DELETE" && namesUnknownColumn(state, data->asObject())) return fail(Code::SchemaBehind);

    // Array and vector values become the server engines' literals, on a
    // copy: a hold keeps the event as it came.
    std::optional<json::Value> fixed;
    if (st->engine() != storage::Engine::sqlite && (!state.array_cols.empty() || !state.vec_cols.empty())) {
      fixed = *data;
      if (auto r = pgArrayFixup(state, *fixed); !r) return r;
      data = &*fixed;
    }
    // The floor rises before the write, even when the write then fails.
    if (auto r = feedFloor(state.version_col, *data); !r) return r;

    const core::PkCols pk(state.pk.begin(), state.pk.end());
    auto refusal = [&](const Error& e) { return fail(e.is("StepFailed") && fkRefused() ? Error(Code::FkHeld) : e); };
    if (deleting) {
      auto plan = core::planDelete(table, pk, *data);
      if (!plan) return fail(plan.error());
      if (*plan) {
        if (auto r = stepExec(**plan); !r) return refusal(r.error());
      }
      pruneInboxKey(*st, held, table, state.pk, *data, replay_id);
      return {};
    }

    auto change = core::planKeyChange(table, pk, *data);
    if (!change) return fail(change.error());
    if (*change) {
      // A refused delete of the old key is no missing parent: passed on as is.
      if (auto r = stepExec(**change); !r) return unexpected(r.error());
    }
    if (op == "UPDATE") {
      auto plan = updateOrUpsert(table, state.pk, op, *data);
      if (!plan) return unexpected(plan.error());
      if (auto r = stepExec(*plan); !r) return refusal(r.error());
    } else if (auto r = upsertRow(*this, table, state, data->asObject(), *data); !r) {
      return refusal(r.error());
    }
    if (!rebase.empty()) rebase_due = true;
    return {};
  });
}

bool valueEql(const json::Value& x, const json::Value& y) {
  if (x.kind() != y.kind()) return false;
  switch (x.kind()) {
    case json::Kind::Bool:
      return x.asBool() == y.asBool();
    case json::Kind::Int:
      return x.asInt() == y.asInt();
    case json::Kind::String:
      return x.asString() == y.asString();
    default:
      return false;
  }
}

void pruneInboxKey(storage::Storage& st, HeldIndex& index, std::string_view table, const std::vector<std::string>& pk,
                   const json::Value& data, int64_t before_id) {
  if (pk.empty() || !data.isObject()) return;
  // Equal values write equal texts, so a fresh index without the key has no
  // row to discard.
  if (index.fresh() && !index.holds(table, rowKeys(pk, &data, false))) return;
  const storage::Value name = storage::Value::text(std::string(table));
  auto rows = st.query("SELECT id, ev FROM _qvx_inbox WHERE tbl = ?", std::span<const storage::Value>(&name, 1));
  if (!rows) return;
  for (const storage::Row& row : *rows) {
    if (row.size() < 2 || row[0].tag() != storage::Value::Tag::Integer) continue;
    const int64_t id = row[0].asInt();
    if (before_id != 0 && id >= before_id) continue;
    auto held = json::parse(row[1].bytes(), kHeldEventDepth);
    if (!held) continue;
    const json::Value* held_data = held->find("data");
    if (held_data == nullptr || !held_data->isObject()) continue;
    const bool same_row = std::all_of(pk.begin(), pk.end(), [&](const std::string& column) {
      const json::Value* a = data.find(column);
      const json::Value* b = held_data->find(column);
      return a != nullptr && b != nullptr && valueEql(*a, *b);
    });
    if (!same_row) continue;
    const storage::Value param = storage::Value::integer(id);
    if (!st.query("DELETE FROM _qvx_inbox WHERE id = ?", std::span<const storage::Value>(&param, 1))) return;
    index.remove(table, heldKeys(pk, *held));
    log::info(log::Scope::Libqv, "{s}: a held event for a row deleted upstream was discarded", {table});
  }
}

}  // namespace qv::client

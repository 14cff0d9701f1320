// Undoing a queued write's local change when its verdict (or the GC
// watermark) refuses it. Only a row that still shows the write is touched: a
// newer change applied since (in the same poll, before the verdicts were
// settled) is never overwritten, since nothing would bring it back.
#include "client/sync_client.h"
#include "client/writes/write_helpers.h"
#include "core/json_helpers.h"
#include "core/row_plans.h"
#include "core/versions.h"

namespace qv::client {
namespace {

struct QueuedWrite {
  const TableState* state = nullptr;
  std::string table;
  json::Value payload;  // an object with a "key"
};

// The queued write of an outbox row when its table is known and its payload
// an object with a "key"; none otherwise. A payload that does not read is an
// error.
Res<std::optional<QueuedWrite>> readQueued(SyncClient& c, const storage::Row& row) {
  auto tbl = textOf(row[kTbl]);
  const TableState* state = tbl ? c.states.find(*tbl) : nullptr;
  if (state == nullptr) return std::optional<QueuedWrite>();
  QueuedWrite w{state, std::string(*tbl), json::Value()};
  if (auto text = textOf(row[kPayload])) {
    auto parsed = json::parse(*text);
    if (!parsed) return fail(parsed.error());
    w.payload = std::move(*parsed);
  }
  if (!w.payload.isObject() || w.payload.find("key") == nullptr) return std::optional<QueuedWrite>();
  return std::optional<QueuedWrite>(std::move(w));
}

// A version as the replica may hold it (a PostgreSQL timestamp text too),
// normalised for comparison.
std::string comparableVersion(std::string_view v) {
  auto wire = core::pgTsToWire(v);
  auto normal = core::normalizeVersion(wire ? std::string_view(*wire) : v);
  return normal ? *normal : std::string(v);
}

// Whether the local row still shows the queued write: absent after a delete;
// with a version column, holding the write's version; without one, holding
// every written value.
Res<bool> showsWrite(SyncClient& c, const QueuedWrite& w, std::string_view subject) {
  const TableState& state = *w.state;
  const json::Value* data = w.payload.find("data");
  bool removes = lastToken(subject) == "delete";
  if (!removes && state.tombstone_col && data != nullptr) {
    const json::Value* t = data->find(*state.tombstone_col);
    removes = t != nullptr && !t->isNull();
  }
  auto current = c.beforeImage(state, w.table, *w.payload.find("key"));
  if (!current) return unexpected(current.error());
  if (removes) return !current->has_value();
  if (!*current) return false;
  const json::Value& row = **current;
  if (state.version_col) {
    const json::Value* written = data != nullptr ? data->find(*state.version_col) : nullptr;
    if (written == nullptr) written = w.payload.find("version");
    const json::Value* local = row.find(*state.version_col);
    if (written == nullptr || local == nullptr) return false;
    if (written->isString() && local->isString()) {
      return comparableVersion(local->asString()) == comparableVersion(written->asString());
    }
    return cellShows(local, *written);
  }
  if (data == nullptr || !data->isObject()) return true;
  for (const json::Member& m : data->asObject()) {
    if (!cellShows(row.find(m.key), m.value)) return false;
  }
  return true;
}

}  // namespace

Res<bool> SyncClient::revertOptimistic(const storage::Row& row) {
  return guardAlloc([&]() -> Res<bool> {
    auto queued = readQueued(*this, row);
    if (!queued) return unexpected(queued.error());
    if (!*queued) return true;
    const QueuedWrite& w = **queued;
    std::optional<json::Value> before;
    if (auto text = textOf(row[kBefore])) {
      auto parsed = json::parse(*text);
      if (!parsed) return fail(parsed.error());
      before = std::move(*parsed);
    }
    auto shows = showsWrite(*this, w, textOf(row[kSubject]).value_or(""));
    if (!shows) return unexpected(shows.error());
    if (!*shows) return true;
    const core::PkCols pk(w.state->pk.begin(), w.state->pk.end());
    if (before) {
      auto step = core::planUpsert(w.table, pk, *before);
      if (!step) return fail(step.error());
      // A refused restore is passed over: the verdict still settles. A
      // failure of the database is not: the settle waits until it passes.
      return ranOrRefused(*st, stepExec(*step));
    }
    auto step = core::planDelete(w.table, pk, *w.payload.find("key"));
    if (!step) return fail(step.error());
    if (!*step) return true;
    return ranOrRefused(*st, stepExec(**step));
  });
}

Res<bool> SyncClient::removeOptimistic(const storage::Row& row) {
  return guardAlloc([&]() -> Res<bool> {
    auto queued = readQueued(*this, row);
    if (!queued) return unexpected(queued.error());
    if (!*queued) return true;
    const QueuedWrite& w = **queued;
    auto shows = showsWrite(*this, w, textOf(row[kSubject]).value_or(""));
    if (!shows) return unexpected(shows.error());
    if (!*shows) return true;
    const core::PkCols pk(w.state->pk.begin(), w.state->pk.end());
    auto step = core::planDelete(w.table, pk, *w.payload.find("key"));
    if (!step) return fail(step.error());
    if (!*step) return true;
    return ranOrRefused(*st, stepExec(**step));
  });
}

}  // namespace qv::client

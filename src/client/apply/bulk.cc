// The DuckDB batch apply: one attempt's events planned by the planning core
// into bulk groups, singles and drops, in batch order. A bulk group is one
// appender pass: rows that INSERT events carried go straight into the table
// while the attempt allows it (the first one; a duplicate key there fails the
// attempt and the second one upserts), unless the host wrote the row itself
// (its echo), and every other row is staged in the kept staging table and
// moved by one upsert. Singles go through event apply and are
// held when they cannot land yet.
//
// A row whose key waits in _qvx_inbox never goes into a group: its event is
// applied alone, so event apply holds it behind the earlier one.
#include <algorithm>
#include <optional>

#include "client/apply/apply_internal.h"
#include "client/apply/bulk_rows.h"
#include "client/apply/envelope.h"
#include "client/startup.h"
#include "client/sync_client.h"
#include "core/cdc_batch.h"
#include "core/json_helpers.h"
#include "platform/log.h"

namespace qv::client {
namespace {

// One accepted event: its table, the event as it came (what singles apply and
// holds keep), its message's sequence; its position is the planner's number.
struct Ev {
  std::string_view table;
  const json::Value* event = nullptr;
  uint64_t seq = 0;
};

bool isInsert(const json::Value& ev) { return eventOperation(ev) == "INSERT"; }

// The planner's description of a followed table.
json::Value describe(const TableState& state, std::string_view stream) {
  auto names = [](const std::vector<std::string>& list) {
    json::Array out;
    out.reserve(list.size());
    for (const std::string& n : list) out.emplace_back(n);
    return json::Value(std::move(out));
  };
  json::Object o;
  o.append("columns", names(state.cols));
  o.append("pkCols", names(state.pk));
  o.append("tombstoneColumn", state.tombstone_col ? json::Value(*state.tombstone_col) : json::Value());
  uint64_t seed_seq = 0;
  for (const SeedAnchor& a : state.anchors) {
    if (a.stream == stream) seed_seq = std::max(seed_seq, a.seq);
  }
  if (seed_seq != 0) {
    json::Object anchor;
    anchor.append("seedSeq", json::Value(static_cast<int64_t>(seed_seq)));
    anchor.append("seedStream", json::Value(stream));
    o.append("anchor", json::Value(std::move(anchor)));
  }
  if (!state.geom_cols.empty()) o.append("blobCols", names(state.geom_cols));
  return json::Value(std::move(o));
}

// The planner's view of one event: its data after the array fix-up.
json::Value plannerEvent(const json::Value& ev, std::string_view table, json::Value data, uint64_t seq,
                         std::string_view stream) {
  auto member = [&](std::string_view key) {
    const json::Value* v = ev.find(key);
    return v != nullptr ? *v : json::Value();
  };
  json::Object o;
  o.append("table", json::Value(table));
  o.append("operation", member("operation"));
  o.append("data", std::move(data));
  o.append("seq", json::Value(static_cast<int64_t>(seq)));
  o.append("stream", json::Value(stream));
  o.append("lsn", member("lsn"));
  return json::Value(std::move(o));
}

// The counts of one call, for BulkStats.
struct Counts {
  uint64_t bulked = 0;
  uint64_t statements = 0;
  uint64_t singles = 0;
};

// One call of applyBatchPlanned.
class Planned {
 public:
  Planned(SyncClient& c, PlannedBatch& b, storage::Storage& on) : c_(c), b_(b), on_(on) {}

  Res<void> run() {
    const int64_t start = usMono();
    if (auto r = collect(); !r) return r;
    c_.apply_stats.decode += usMono() - start;

    const int64_t planning = usMono();
    auto plan = core::planCdcBulk("duckdb", json::Value(std::move(tables_)), json::Value(std::move(events_)));
    if (!plan) return fail(plan.error());
    c_.apply_stats.plan += usMono() - planning;
    planned_ = std::move(*plan);
    if (!planned_.isArray()) return {};

    for (const json::Value& segment : planned_.asArray()) {
      const std::string_view kind = core::getStr(segment, "kind").value_or("");
      if (kind == "drop") {
        ++b_.offered;
      } else if (kind == "single") {
        if (auto r = single(eventNumber(segment.find("event"))); !r) return r;
      } else if (auto r = group(segment); !r) {
        return r;
      }
    }

    if (counts_.bulked != 0 || counts_.singles != 0) {
      if (auto line = c_.bulk_stats.add(counts_.bulked, counts_.statements, counts_.singles)) {
        log::debug(log::Scope::Libqv, "{s}", {*line});
      }
    }
    if (b_.max_seq > b_.last) return c_.persistSeq(b_.stream, b_.max_seq);
    return {};
  }

 private:
  // The batch's events of followed tables, with the tables they touch.
  Res<void> collect() {
    for (const Body& body : b_.bodies) {
      if (!body.value) continue;
      for (const json::Value& ev : eventsOf(*body.value)) {
        if (!ev.isObject()) continue;
        const std::string_view table = eventTable(ev);
        const TableState* state = table.empty() ? nullptr : c_.states.find(table);
        if (state == nullptr) continue;
        auto parked = c_.parkRekeyed(table, ev, b_.stream, body.seq);
        if (!parked) return unexpected(parked.error());
        if (*parked) {
          ++b_.offered;
          continue;
        }
        if (tables_.find(table) == nullptr) tables_.append(std::string(table), describe(*state, b_.stream));
        json::Value data;
        if (const json::Value* d = ev.find("data")) {
          data = *d;
          if (auto r = c_.pgArrayFixup(*state, data); !r) return r;
        }
        events_.push_back(plannerEvent(ev, table, std::move(data), body.seq, b_.stream));
        evs_.push_back(Ev{table, &ev, body.seq});
      }
      b_.max_seq = std::max(b_.max_seq, body.seq);
    }
    return {};
  }

  // The planner's event number; out of range reads as no event.
  const Ev* at(size_t n) const { return n < evs_.size() ? &evs_[n] : nullptr; }
  static size_t eventNumber(const json::Value* v) {
    return v != nullptr && v->isInt() && v->asInt() >= 0 ? static_cast<size_t>(v->asInt()) : 0;
  }

  // One event alone: applied, or held when it cannot land yet; any other
  // failure ends the call (the transaction is aborted on DuckDB anyway).
  Res<void> single(size_t n) {
    const int64_t start = usMono();
    auto r = singleTimed(n);
    c_.apply_stats.single += usMono() - start;
    return r;
  }

  Res<void> singleTimed(size_t n) {
    const Ev* e = at(n);
    if (e == nullptr) return fail(Code::Malformed);
    ++b_.offered;
    auto applied = c_.applyEvent(e->table, *e->event, b_.stream, e->seq);
    if (applied) {
      noteChanged(b_.changed, e->table);
      ++counts_.singles;
      return {};
    }
    if (const char* reason = holdReason(applied.error())) {
      if (auto h = c_.holdEvent(e->table, *e->event, reason); !h) return h;
      ++counts_.singles;
      return {};
    }
    log::error(log::Scope::Libqv, "{s}: event at seq {d} aborted the batch: {s} \xe2\x80\x94 duckdb: {s}",
               {e->table, e->seq, applied.error().name(), on_.errMsg()});
    return applied;
  }

  // One bulk group of one table.
  Res<void> group(const json::Value& segment) {
    const int64_t start = usMono();
    const std::string_view table = core::getStr(segment, "table").value_or("");
    const TableState* state = c_.states.find(table);
    if (state == nullptr) return fail(Code::UnknownTable);
    std::vector<std::string_view> cols;
    if (const json::Array* names = core::getArr(segment, "cols")) {
      for (const json::Value& n : *names) cols.push_back(n.isString() ? std::string_view(n.asString()) : "");
    }
    const json::Array* rows = core::getArr(segment, "rows");
    const json::Array* numbers = core::getArr(segment, "events");

    // Rows whose key waits in the inbox leave the group for event apply.
    std::vector<GroupRowIn> in;
    std::vector<size_t> written;
    std::vector<size_t> alone;
    const size_t count = rows != nullptr ? rows->size() : 0;
    for (size_t i = 0; i < count; ++i) {
      const size_t n = numbers != nullptr && i < numbers->size() ? eventNumber(&(*numbers)[i]) : 0;
      const Ev* e = at(n);
      if (e == nullptr) return fail(Code::Malformed);
      if (!c_.held.empty() && c_.held.holds(table, heldKeys(state->pk, *e->event))) {
        alone.push_back(n);
        continue;
      }
      // An insert of a row the host wrote finds it there already.
      const bool echo = b_.deferred && !c_.echoes.empty() && c_.echoes.takeEcho(table, heldKeys(state->pk, *e->event));
      in.push_back(GroupRowIn{&(*rows)[i], isInsert(*e->event) && !echo});
      written.push_back(n);
    }
    auto collapsed = collapseRows(cols, state->pk, in);
    if (!collapsed) return unexpected(collapsed.error());

    if (!collapsed->empty()) {
      if (auto r = write(table, *state, cols, *collapsed, start); !r) return r;
      ++counts_.statements;
    }
    for (size_t n : written) {
      ++b_.offered;
      if (const json::Value* data = dataOf(n)) {
        if (auto r = c_.feedFloor(state->version_col, *data); !r) return r;
      }
    }
    counts_.bulked += written.size();
    if (!written.empty()) {
      noteChanged(b_.changed, table);
      if (!c_.rebase.empty()) c_.rebase_due = true;
    }
    for (size_t n : alone) {
      if (auto r = single(n); !r) return r;
    }
    return {};
  }

  // The data of event n as it came.
  const json::Value* dataOf(size_t n) const {
    const Ev* e = at(n);
    return e != nullptr ? e->event->find("data") : nullptr;
  }

  // The group's rows: INSERT rows straight into the table when allowed and
  // the columns are exactly the table's, the rest through the upsert.
  Res<void> write(std::string_view table, const TableState& state, const std::vector<std::string_view>& cols,
                  std::vector<BulkRow>& rows, int64_t start) {
    ApplyStats& stats = c_.apply_stats;
    std::optional<std::vector<size_t>> order;
    const bool any_insert = std::any_of(rows.begin(), rows.end(), [](const BulkRow& r) { return r.insert; });
    if (b_.deferred && any_insert) {
      auto o = c_.appendOrder(on_, table, cols);
      if (!o) return unexpected(o.error());
      order = std::move(*o);
    }
    stats.shape += usMono() - start;

    std::vector<storage::Row> rest;
    if (order) {
      std::vector<storage::Row> direct;
      for (BulkRow& row : rows) {
        (row.insert ? direct : rest).push_back(std::move(row.values));
      }
      const int64_t appending = usMono();
      if (direct.size() <= kRowByRow) {
        if (auto r = insertRowByRow(on_, table, cols, direct); !r) return r;
      } else {
        // The appender takes the table's own column order.
        for (storage::Row& values : direct) {
          storage::Row arranged;
          arranged.reserve(order->size());
          for (size_t k : *order) arranged.push_back(std::move(values[k]));
          values = std::move(arranged);
        }
        if (auto r = on_.dkAppend(table, direct); !r) return fail(r.error());
      }
      stats.append += usMono() - appending;
      ++stats.direct;
      if (!rest.empty()) ++stats.split;
    } else {
      rest.reserve(rows.size());
      for (BulkRow& row : rows) rest.push_back(std::move(row.values));
    }
    if (rest.empty()) return {};
    std::vector<std::string_view> pk(state.pk.begin(), state.pk.end());
    return upsertThroughCopy(on_, table, cols, pk, rest, stats, c_.upsert_staging, c_.ledger.dropCount());
  }

  SyncClient& c_;
  PlannedBatch& b_;
  storage::Storage& on_;
  json::Object tables_;
  json::Array events_;
  std::vector<Ev> evs_;
  json::Value planned_;
  Counts counts_;
};

}  // namespace

Res<void> SyncClient::applyBatchPlanned(PlannedBatch& batch, storage::Storage& on) {
  return guardAlloc([&]() -> Res<void> { return Planned(*this, batch, on).run(); });
}

// dk_order is read once per table state: the table's columns only change
// through a migration, which builds a new state.
Res<std::optional<std::vector<size_t>>> SyncClient::appendOrder(storage::Storage& on, std::string_view table,
                                                                const std::vector<std::string_view>& cols) {
  return guardAlloc([&]() -> Res<std::optional<std::vector<size_t>>> {
    TableState* state = states.find(table);
    if (state == nullptr) return std::nullopt;
    if (!state->dk_order) {
      auto names = on.tableColumns(table);
      if (!names) return fail(names.error());
      state->dk_order = std::move(*names);
    }
    const std::vector<std::string>& order = *state->dk_order;
    if (order.size() != cols.size()) return std::nullopt;
    std::vector<size_t> out;
    out.reserve(order.size());
    for (const std::string& name : order) {
      const auto at = std::find(cols.begin(), cols.end(), name);
      if (at == cols.end()) return std::nullopt;
      out.push_back(static_cast<size_t>(at - cols.begin()));
    }
    return out;
  });
}

}  // namespace qv::client

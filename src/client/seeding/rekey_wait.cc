// Tables re-keyed upstream that wait for a chain cut after the re-key: the
// marks taken before the table is rebuilt, the events parked meanwhile, the
// check of a chain's cut, and the release once such a chain is applied
// (rekey_wait.h says why).
#include "client/seeding/rekey_wait.h"

#include <algorithm>
#include <limits>

#include "client/apply/apply_internal.h"
#include "client/apply/envelope.h"
#include "client/apply/savepoint.h"
#include "client/bookkeeping.h"
#include "client/names.h"
#include "client/schema/cleanup.h"
#include "client/seeding/chain.h"
#include "client/sync_client.h"
#include "core/json_helpers.h"
#include "platform/log.h"

namespace qv::client {
namespace {

constexpr const char* kDash = "\xe2\x80\x94";
// The floor of a stream whose parked events are all dropped.
constexpr int64_t kDropAll = std::numeric_limits<int64_t>::max();

storage::Value text(std::string_view s) { return storage::Value::text(std::string(s)); }

// The stream's last sequence as the server reports it now; none when it
// cannot be read.
std::optional<uint64_t> streamEnd(SyncClient& c, std::string_view stream) {
  if (!c.t) return std::nullopt;
  auto info = c.t->js().getStreamInfo(stream);
  if (!info) return std::nullopt;
  return info->state.last_seq;
}

// The seed epoch the table had before this descriptor: its state's, else
// the lowest its watermarks recorded; none when neither is known.
std::optional<int64_t> epochBefore(SyncClient& c, std::string_view table) {
  if (const TableState* state = c.states.find(table)) return state->seed_epoch;
  const storage::Value param = text(table);
  auto rows = c.st->query("SELECT seed_epoch FROM _qvx_generations WHERE tbl = ? ORDER BY seed_epoch LIMIT 1",
                          std::span<const storage::Value>(&param, 1));
  if (!rows || rows->empty() || rows->front().empty() || rows->front()[0].tag() != storage::Value::Tag::Integer) {
    return std::nullopt;
  }
  return rows->front()[0].asInt();
}

// The stream a tenant's chain is cut on: the manifest's, else the tenant's route.
Res<std::string> chainStream(SyncClient& c, std::string_view tenant, const seeding::Manifest& m) {
  if (!m.cdc_stream.empty()) return m.cdc_stream;
  return c.routeFor(tenant);
}

// The parked events of the streams in `floors` past each one's floor, in the
// order they came, through event apply as a batch applies them (held when
// they cannot land yet, dropped with a warning when refused); then those
// streams' marks and parked rows go. One transaction, with a savepoint per
// event. DuckDB has no savepoints, so there each statement commits on its
// own, in an order a stop part-way survives: the marks go only after every
// event was applied (a stop before replays them all after the chain again),
// the parked rows after the marks.
class Replay {
 public:
  using Floors = std::vector<std::pair<std::string, int64_t>>;
  Replay(SyncClient& c, std::string_view table, Floors floors) : c_(c), table_(table), floors_(std::move(floors)) {}

  Res<void> run() {
    std::vector<RekeyMark>* marks = c_.rekey_waits.tables.find(table_);
    if (marks == nullptr) return {};
    const std::vector<RekeyMark> before = *marks;
    // Out of the waits first, so that event apply lands what is replayed.
    std::erase_if(*marks, [&](const RekeyMark& m) { return floorOf(m.stream).has_value(); });
    if (marks->empty()) c_.rekey_waits.tables.erase(table_);
    const bool savepoints = c_.st->engine() != storage::Engine::duckdb;
    c_.held.settle();
    auto done =
        savepoints ? c_.st->transaction([&](storage::Storage& on) { return body(on, true); }) : body(*c_.st, false);
    if (!done) {
      c_.held.invalidate();
      c_.rekey_waits.tables.put(table_, before);
      return done;
    }
    c_.held.settle();
    std::string streams;
    for (const auto& [stream, floor] : floors_) streams += (streams.empty() ? "" : ", ") + printableName(stream);
    log::info(log::Scope::Libqv,
              "{s}: no longer waits for a chain past its re-key on {s}; of the events kept since, {d} applied, {d} "
              "held, {d} dropped",
              {table_, streams, applied_, held_, dropped_});
    return {};
  }

 private:
  std::optional<int64_t> floorOf(std::string_view stream) const {
    for (const auto& [s, floor] : floors_) {
      if (s == stream) return floor;
    }
    return std::nullopt;
  }

  Res<void> body(storage::Storage& on, bool savepoints) {
    const storage::Value param = text(table_);
    auto rows = on.query("SELECT stream, seq, ev FROM _qvx_rekeyed_events WHERE tbl = ? ORDER BY id",
                         std::span<const storage::Value>(&param, 1));
    if (!rows) return fail(rows.error());
    for (const storage::Row& row : *rows) {
      if (row.size() < 3) continue;
      const std::string stream = row[0].bytes();
      const std::optional<int64_t> floor = floorOf(stream);
      if (!floor || row[1].asInt() <= *floor) continue;
      if (auto r = one(on, savepoints, stream, static_cast<uint64_t>(row[1].asInt()), row[2].bytes()); !r) return r;
    }
    for (const char* sql : {"DELETE FROM _qvx_rekeyed WHERE tbl = ? AND stream = ?",
                            "DELETE FROM _qvx_rekeyed_events WHERE tbl = ? AND stream = ?"}) {
      for (const auto& [stream, floor] : floors_) {
        const storage::Value key[] = {text(table_), text(stream)};
        if (auto r = on.query(sql, key); !r) return fail(r.error());
      }
    }
    return {};
  }

  Res<void> one(storage::Storage& on, bool savepoints, std::string_view stream, uint64_t seq,
                std::string_view ev_text) {
    auto ev = json::parse(ev_text, kHeldEventDepth);
    if (!ev) {
      ++dropped_;
      return {};
    }
    EventSavepoint savepoint(on, c_.held, savepoints);
    if (auto s = savepoint.open(); !s) return s;
    auto applied = c_.applyEvent(table_, *ev, stream, seq);
    if (applied) {
      if (auto kept = savepoint.release(); !kept) {
        if (storageFailure(kept.error(), on)) return kept;
        ++dropped_;
        return {};
      }
      ++applied_;
      return {};
    }
    if (storageFailure(applied.error(), on)) return applied;
    savepoint.rollback();
    if (const char* reason = holdReason(applied.error())) {
      if (auto h = c_.holdEvent(table_, *ev, reason); !h) return h;
      ++held_;
      return savepoint.release();
    }
    (void)savepoint.release();
    log::warning(log::Scope::Libqv, "{s}: event at seq {d} kept since the re-key not applied: {s}",
                 {table_, seq, applied.error().name()});
    ++dropped_;
    return {};
  }

  SyncClient& c_;
  const std::string table_;
  const Floors floors_;
  uint64_t applied_ = 0;
  uint64_t held_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace

Res<void> SyncClient::noteRekey(std::string_view table, const json::Value& desc) {
  return guardAlloc([&]() -> Res<void> {
    if (auto r = ensureRekeyed(*st); !r) return r;
    std::vector<RekeyMark> marks;
    // An on-demand table is not seeded from chains: its rows come as answers.
    if (!follows(opts.ondemand, table)) {
      const bool scoped = core::getStr(desc, "tenant_column").has_value();
      auto streams = routesFor(scoped);
      if (!streams) return unexpected(streams.error());
      if (scoped) {
        if (auto r = appendUnique(*streams, cdc_public); !r) return r;
      }
      const std::optional<int64_t> before = epochBefore(*this, table);
      const bool epoch_raised = before && core::getInt(desc, "seed_epoch").value_or(0) > *before;
      for (const std::string& stream : *streams) {
        // Without a stored position nothing of the stream was read yet.
        marks.push_back(RekeyMark{
            stream, epoch_raised ? std::optional<uint64_t>(storedSeq(stream).value_or(0)) : streamEnd(*this, stream)});
      }
    }
    const storage::Value param = text(table);
    const std::span<const storage::Value> by_table(&param, 1);
    auto written = st->transaction([&](storage::Storage& on) -> Res<void> {
      for (const char* sql :
           {"DELETE FROM _qvx_rekeyed WHERE tbl = ?", "DELETE FROM _qvx_rekeyed_events WHERE tbl = ?"}) {
        if (auto r = on.query(sql, by_table); !r) return fail(r.error());
      }
      for (const RekeyMark& m : marks) {
        const storage::Value row[] = {
            text(table), text(m.stream),
            m.seq ? storage::Value::integer(static_cast<int64_t>(*m.seq)) : storage::Value::null()};
        if (auto r = on.query("INSERT INTO _qvx_rekeyed (tbl, stream, mark) VALUES (?, ?, ?)", row); !r) {
          return fail(r.error());
        }
      }
      return {};
    });
    if (!written) return written;
    for (const RekeyMark& m : marks) {
      log::info(log::Scope::Libqv, "{s}: re-keyed {s} seeded again from a chain cut at or past {s}",
                {table, kDash, rekeyMarkText(m)});
    }
    if (marks.empty()) {
      rekey_waits.tables.erase(table);
    } else {
      rekey_waits.tables.put(table, std::move(marks));
    }
    // Its watermarks and held events go before the table does: were the
    // process to stop in between, the table would count as seeded and take
    // them under its new key. On a first start there is no generations table
    // yet, and nothing to drop.
    (void)st->query("DELETE FROM _qvx_generations WHERE tbl = ?", by_table);
    pruneInboxDropped(*st, table);
    held.invalidate();
    return {};
  });
}

Res<void> SyncClient::loadRekeyWaits() {
  return guardAlloc([&]() -> Res<void> {
    if (auto r = ensureRekeyed(*st); !r) return r;
    auto rows = st->query("SELECT tbl, stream, mark FROM _qvx_rekeyed");
    if (!rows) return fail(rows.error());
    RekeyWaits loaded;
    for (const storage::Row& row : *rows) {
      if (row.size() < 3) continue;
      std::optional<uint64_t> seq;
      if (row[2].tag() == storage::Value::Tag::Integer) seq = static_cast<uint64_t>(row[2].asInt());
      loaded.tables.at(row[0].bytes()).push_back(RekeyMark{row[1].bytes(), seq});
    }
    rekey_waits = std::move(loaded);
    return {};
  });
}

Res<bool> SyncClient::parkRekeyed(std::string_view table, const json::Value& ev, std::string_view stream,
                                  uint64_t seq) {
  if (seq == 0 || rekey_waits.empty()) return false;
  const RekeyMark* mark = rekey_waits.find(table, stream);
  if (mark == nullptr) return false;
  // At or below the mark it may have been written under the old key; the
  // chain the table waits for holds it either way.
  if (!mark->seq || seq <= *mark->seq) {
    ++gated;
    return true;
  }
  return guardAlloc([&]() -> Res<bool> {
    auto ev_text = core::valueToString(ev);
    if (!ev_text) return fail(ev_text.error());
    const storage::Value row[] = {text(table), text(stream), storage::Value::integer(static_cast<int64_t>(seq)),
                                  storage::Value::text(std::move(*ev_text))};
    if (auto r = st->query("INSERT INTO _qvx_rekeyed_events (tbl, stream, seq, ev) VALUES (?, ?, ?, ?)", row); !r) {
      return fail(r.error());
    }
    return true;
  });
}

Res<bool> SyncClient::chainPastRekey(std::string_view table, std::string_view tenant, const seeding::Manifest& m,
                                     bool open_rows) {
  return guardAlloc([&]() -> Res<bool> {
    auto own = chainStream(*this, tenant, m);
    if (!own) return unexpected(own.error());
    std::vector<std::pair<std::string, std::optional<int64_t>>> cuts = {
        {*own, m.cdc_stream.empty() ? std::nullopt : m.cutoff_seq}};
    if (open_rows) cuts.emplace_back(m.shared_cdc_stream, m.shared_cutoff_seq);
    for (const auto& [stream, cut] : cuts) {
      RekeyMark* mark = rekey_waits.find(table, stream);
      if (mark == nullptr) continue;
      if (!mark->seq) {
        // Read now: any end read after the re-key was seen lies past the
        // events of the old key.
        if (const std::optional<uint64_t> end = streamEnd(*this, stream)) {
          const storage::Value row[] = {storage::Value::integer(static_cast<int64_t>(*end)), text(table), text(stream)};
          auto r = st->query("UPDATE _qvx_rekeyed SET mark = ? WHERE tbl = ? AND stream = ?", row);
          if (!r) return fail(r.error());
          mark->seq = end;
        }
      }
      if (mark->seq && cut && *cut >= 0 && static_cast<uint64_t>(*cut) >= *mark->seq) continue;
      log::warning(
          log::Scope::Libqv,
          "{s}: chain g{d} ({s}) is cut before the re-key (at {d} on {s}, the re-key at {s}) {s} waiting for "
          "the producer's next generation",
          {table, m.gen, printableName(tenant), cut.value_or(0), printableName(stream), rekeyMarkText(*mark), kDash});
      reseed_pending = true;
      return false;
    }
    return true;
  });
}

Res<void> SyncClient::releaseRekeyed(std::string_view table, std::string_view tenant, const seeding::Manifest& m,
                                     int64_t gate_seq, bool open_rows) {
  return guardAlloc([&]() -> Res<void> {
    const std::vector<RekeyMark>* marks = rekey_waits.tables.find(table);
    const TableState* state = states.find(table);
    if (marks == nullptr || state == nullptr) return {};
    auto own = chainStream(*this, tenant, m);
    if (!own) return unexpected(own.error());
    Replay::Floors floors;
    auto released = [&](std::string_view stream) {
      return std::any_of(floors.begin(), floors.end(), [&](const auto& f) { return f.first == stream; });
    };
    auto release = [&](std::string_view stream, int64_t floor) {
      if (rekey_waits.find(table, stream) != nullptr && !released(stream)) floors.emplace_back(stream, floor);
    };
    release(*own, gate_seq);
    const bool own_waits = std::any_of(marks->begin(), marks->end(), [&](const RekeyMark& mk) {
      return follows(state->routes, mk.stream) && !released(mk.stream);
    });
    for (const RekeyMark& mk : *marks) {
      const bool shared = state->shared_route && *state->shared_route == mk.stream;
      if (!shared && !follows(state->routes, mk.stream)) {
        release(mk.stream, kDropAll);  // a stream the table no longer reads
      } else if (shared && !own_waits) {
        // Each tenant's chain replaces the open tenant's rows while the
        // shared stream waits: they stand as the last chain has them, and
        // what the stream kept lands past its cut.
        const bool cut = open_rows && m.shared_cdc_stream == mk.stream && m.shared_cutoff_seq;
        release(mk.stream, cut ? *m.shared_cutoff_seq : mk.seq ? static_cast<int64_t>(*mk.seq) : kDropAll);
      }
    }
    if (floors.empty()) return {};
    return Replay(*this, table, std::move(floors)).run();
  });
}

bool SyncClient::rekeyWaitsOn(std::string_view table, std::string_view stream) const {
  return !rekey_waits.empty() && rekey_waits.find(table, stream) != nullptr;
}

const RekeyMark* SyncClient::rekeyWaiting(std::string_view table) const {
  const std::vector<RekeyMark>* marks = rekey_waits.tables.find(table);
  const TableState* state = states.find(table);
  if (marks == nullptr || state == nullptr) return nullptr;
  for (const RekeyMark& m : *marks) {
    if (follows(state->routes, m.stream) || (state->shared_route && *state->shared_route == m.stream)) return &m;
  }
  return nullptr;
}

void SyncClient::forgetRekey(std::string_view table) {
  if (!rekey_waits.tables.contains(table)) return;
  const storage::Value param = text(table);
  const std::span<const storage::Value> by_table(&param, 1);
  // A failure leaves rows of a table that is gone: nothing reads them.
  (void)st->query("DELETE FROM _qvx_rekeyed_events WHERE tbl = ?", by_table);
  (void)st->query("DELETE FROM _qvx_rekeyed WHERE tbl = ?", by_table);
  rekey_waits.tables.erase(table);
}

}  // namespace qv::client

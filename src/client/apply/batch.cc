// Batch apply: one fetched batch of one stream in one transaction with
// foreign keys deferred to the commit; when that is refused, again without
// deferral (a missing parent then fails its own statement and is held);
// when that is refused too, one transaction per event. The path that
// succeeds stores the stream position; every message is acknowledged after.
//
// Only refusals of events are dropped or held. A failure of the database
// itself (a full disk, a lock held elsewhere, a lost connection, memory)
// ends the batch in whichever path it comes: rolled back, no position
// stored, nothing acknowledged, the error returned, and the server delivers
// the messages again. Memory running out is the one exception while the
// batch is whole: a batch too large for one transaction goes on to one
// transaction per event, and ends only when an event alone does not fit.
//
// Each event of the first two attempts runs under a savepoint: a failed
// statement aborts a PostgreSQL transaction, and without one every later
// event of the batch would fail with it; and an event of several statements
// (a key change deletes the old key, then upserts the new one) is taken back
// whole when a later statement of it is refused, on SQLite as on PostgreSQL.
#include <sys/resource.h>

#include <algorithm>
#include <optional>

#include "client/apply/apply_internal.h"
#include "client/apply/envelope.h"
#include "client/apply/savepoint.h"
#include "client/startup.h"
#include "client/switches.h"
#include "client/sync_client.h"
#include "core/json_helpers.h"
#include "platform/log.h"

namespace qv::client {
namespace {

constexpr const char* kEmDash = "\xe2\x80\x94";

// The state one call shares between its attempts.
struct Batch {
  SyncClient& c;
  std::string_view stream;
  std::span<jetstream::JetStreamMessage> messages;
  std::vector<Body> bodies;
  uint64_t last = 0;
  uint64_t& max_seq;
  std::vector<std::string>* changed = nullptr;
  uint64_t offered = 0;

  // Calls f(table, event, seq) for every event of a followed table, in
  // order, and raises max_seq after each decodable message. f returns
  // Res<void>; its first failure ends the walk.
  template <class F>
  Res<void> forEachEvent(F&& f) {
    for (const Body& body : bodies) {
      if (!body.value) continue;
      for (const json::Value& ev : eventsOf(*body.value)) {
        if (!ev.isObject()) continue;
        const std::string_view table = eventTable(ev);
        if (table.empty() || !c.states.contains(table)) continue;
        ++offered;
        if (auto r = f(table, ev, body.seq); !r) return r;
      }
      max_seq = std::max(max_seq, body.seq);
    }
    return {};
  }

  void restart() {
    offered = 0;
    max_seq = last;
  }
};

// Why an attempt was refused: the body's own failure with the engine's text
// at that moment, else the commit's text; `storage` when the database failed,
// `memory` when that was memory running out.
struct Refusal {
  Error error;
  std::string detail;
  bool storage = false;
  bool memory = false;
};

void notApplied(std::string_view table, uint64_t seq, const Error& e, std::string_view detail) {
  log::warning(log::Scope::Libqv, "{s}: event at seq {d} not applied: {s} {s} sqlite: {s}",
               {table, seq, e.name(), kEmDash, detail});
}

// Whether a followed table's descriptor names foreign keys: only they are
// declared locally (on SQLite), so without one deferring them changes
// nothing. The pragma that defers them also makes SQLite prepare every
// cached statement again, at every batch.
bool anyForeignKeys(const OrderedMap<TableState>& states) {
  return std::any_of(states.begin(), states.end(), [](const auto& entry) {
    const json::Array* fks = core::getArr(entry.second.descriptor, "foreign_keys");
    return fks != nullptr && !fks->empty();
  });
}

Res<void> storePosition(Batch& b) {
  if (b.max_seq > b.last) return b.c.persistSeq(b.stream, b.max_seq);
  return {};
}

// Attempts 1 (deferred) and 2: the whole batch in one transaction.
std::optional<Refusal> attempt(Batch& b, bool deferred) {
  SyncClient& c = b.c;
  storage::Storage& st = *c.st;
  b.restart();
  bool began = false;
  std::optional<std::string> body_detail;
  c.held.settle();
  auto r = st.transaction([&](storage::Storage& on) -> Res<void> {
    began = true;
    auto failed = [&](Error e) {
      body_detail = std::string(on.errMsg());
      return fail(e);
    };
    if (on.engine() == storage::Engine::duckdb) {
      PlannedBatch planned{b.stream, b.bodies, b.last, b.max_seq, b.offered, b.changed, deferred};
      if (auto p = c.applyBatchPlanned(planned, on); !p) return failed(p.error());
      return {};
    }
    // Lasts until the transaction ends; PostgreSQL never sees the pragma, so
    // there the first attempt checks each statement like the second.
    if (deferred && anyForeignKeys(c.states)) {
      if (auto p = on.execSimple("PRAGMA defer_foreign_keys = ON;"); !p) return failed(p.error());
    }
    auto walk = b.forEachEvent([&](std::string_view table, const json::Value& ev, uint64_t seq) -> Res<void> {
      EventSavepoint savepoint(on, c.held, true);
      if (auto s = savepoint.open(); !s) return failed(s.error());
      auto applied = c.applyEvent(table, ev, b.stream, seq);
      if (applied) {
        // A release refused by a failure the event let pass has taken the
        // event back: it is dropped like any other failure.
        if (auto kept = savepoint.release(); !kept) {
          if (storageFailure(kept.error(), on)) return failed(kept.error());
          notApplied(table, seq, kept.error(), on.errMsg());
          return {};
        }
        noteChanged(b.changed, table);
        return {};
      }
      if (storageFailure(applied.error(), on)) return failed(applied.error());
      const std::string detail(on.errMsg());
      savepoint.rollback();
      if (const char* reason = holdReason(applied.error())) {
        if (auto h = c.holdEvent(table, ev, reason); !h) return failed(h.error());
        if (auto s = savepoint.release(); !s) return failed(s.error());
        return {};
      }
      (void)savepoint.release();
      notApplied(table, seq, applied.error(), detail);
      return {};
    });
    if (!walk) return walk;
    if (auto p = storePosition(b); !p) return failed(p.error());
    return {};
  });
  if (r) {
    c.held.settle();
    return std::nullopt;
  }
  c.held.undo(0);
  std::string detail = body_detail ? *body_detail : began ? std::string(st.commitErr()) : std::string(st.errMsg());
  return Refusal{r.error(), std::move(detail), storageFailure(r.error(), st), outOfMemory(r.error(), st)};
}

// The database failed under the batch: nothing of it stays, nothing is
// acknowledged, and the error goes to the caller.
Unexpected<Error> endBatch(Batch& b, const Error& e, std::string_view detail) {
  b.restart();
  log::error(log::Scope::Libqv,
             "{s}: batch of {d} message(s) not applied: the database failed ({s}: {s}) {s} nothing acknowledged; "
             "the server delivers it again",
             {b.stream, b.messages.size(), e.name(), detail, kEmDash});
  return unexpected(e);
}

// The last resort: each event in a transaction of its own, held or dropped
// alone, then the position in one more. Fails when that last one fails, or
// at the first failure of the database (the events committed before it stay,
// and land again, unchanged, when the batch comes back).
Res<void> isolated(Batch& b) {
  SyncClient& c = b.c;
  storage::Storage& st = *c.st;
  b.restart();
  uint64_t applied = 0;
  uint64_t held = 0;
  uint64_t refused = 0;
  std::string detail;
  auto alone = [&](auto&& body) -> Res<void> {
    c.held.settle();
    auto r = st.transaction([&](storage::Storage& on) -> Res<void> {
      auto out = body();
      if (!out) detail = std::string(on.errMsg());
      return out;
    });
    if (r) {
      c.held.settle();
    } else {
      c.held.undo(0);
      if (detail.empty()) detail = std::string(st.errMsg());
    }
    return r;
  };
  auto walk = b.forEachEvent([&](std::string_view table, const json::Value& ev, uint64_t seq) -> Res<void> {
    detail.clear();
    auto one = alone([&] { return c.applyEvent(table, ev, b.stream, seq); });
    if (one) {
      ++applied;
      noteChanged(b.changed, table);
      return {};
    }
    if (storageFailure(one.error(), st)) return one;
    const char* reason = holdReason(one.error());
    if (reason == nullptr) {
      ++refused;
      log::warning(log::Scope::Libqv, "{s}: event at seq {d} refused alone ({s}: {s}) {s} dropped",
                   {table, seq, one.error().name(), detail, kEmDash});
      return {};
    }
    detail.clear();
    if (auto h = alone([&] { return c.holdEvent(table, ev, reason); }); !h) {
      if (storageFailure(h.error(), st)) return h;
      ++refused;
      log::error(log::Scope::Libqv, "{s}: event at seq {d} could not be held ({s}: {s}) {s} dropped",
                 {table, seq, h.error().name(), detail, kEmDash});
      return {};
    }
    ++held;
    return {};
  });
  if (!walk) return endBatch(b, walk.error(), detail);
  if (auto pos = st.transaction([&](storage::Storage&) { return storePosition(b); }); !pos) return pos;
  log::warning(log::Scope::Libqv, "{s}: isolated replay of {d} message(s): {d} applied, {d} held, {d} refused",
               {b.stream, b.messages.size(), applied, held, refused});
  return {};
}

// Attempts 1 and 2, then the isolated replay, as each refusal leads: a
// failure of the database ends the batch, a refused batch goes on to the
// next path. A batch that does not fit in memory goes to one transaction per
// event at once, since the second attempt is as large as the first.
Res<void> applyWhole(Batch& b, bool counting) {
  storage::Storage& st = *b.c.st;
  std::optional<Refusal> refused = attempt(b, true);
  if (!refused) return {};
  if (refused->storage && !refused->memory) return endBatch(b, refused->error, refused->detail);
  if (counting) ++b.c.apply_stats.fallbacks;
  if (!refused->memory) {
    if (st.engine() == storage::Engine::duckdb) {
      log::warning(log::Scope::Libqv,
                   "{s}: batch of {d} message(s) refused as a unit ({s}: {s}) {s} applying it again through the "
                   "upsert",
                   {b.stream, b.messages.size(), refused->error.name(), st.errMsg(), kEmDash});
    } else {
      log::error(log::Scope::Libqv,
                 "{s}: batch of {d} message(s) refused as a unit ({s}: {s}) {s} replaying event by event, holding "
                 "what cannot land",
                 {b.stream, b.messages.size(), refused->error.name(), refused->detail, kEmDash});
    }
    refused = attempt(b, false);
    if (!refused) return {};
    if (refused->storage && !refused->memory) return endBatch(b, refused->error, refused->detail);
    if (!refused->memory) {
      log::warning(log::Scope::Libqv, "{s}: batch refused again ({s}: {s}) {s} one transaction per event",
                   {b.stream, refused->error.name(), refused->detail, kEmDash});
    }
  }
  if (refused->memory) {
    log::warning(log::Scope::Libqv,
                 "{s}: batch of {d} message(s) does not fit in memory as a unit ({s}: {s}) {s} one transaction per "
                 "event",
                 {b.stream, b.messages.size(), refused->error.name(), refused->detail, kEmDash});
  }
  return isolated(b);
}

int64_t peakRssMb() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<int64_t>(usage.ru_maxrss) / 1024;
}

}  // namespace

void SyncClient::notePending(std::string_view stream, uint64_t pending) {
  try {
    last_pending.put(stream, pending);
  } catch (const std::bad_alloc&) {
    // The heartbeat then reports the previous count.
  }
}

// max_seq starts at `last` and ends at the highest sequence of a decodable
// message, stored as the position when above `last`. Fails when the database
// fails under the batch, or when the last fallback cannot store the
// position; nothing is acknowledged then, and max_seq is back at `last`.
Res<uint64_t> SyncClient::applyBatch(std::vector<std::string>* changed, std::string_view stream,
                                     std::span<jetstream::JetStreamMessage> messages, uint64_t last,
                                     uint64_t& max_seq) {
  return guardAlloc([&]() -> Res<uint64_t> {
    const int64_t start_ms = core::msNow();
    const int64_t start_us = usMono();
    const bool tracing = traceEnabled();
    const bool counting = applyStatsEnabled();
    if (tracing) (void)st->cacheStats();
    // The held-key index is read once; after that it follows every hold.
    if (!held.fresh()) (void)held.load(*st, states);

    Batch b{*this, stream, messages, {}, last, max_seq, changed};
    b.bodies.reserve(messages.size());
    for (jetstream::JetStreamMessage& m : messages) {
      Body body;
      body.seq = m.metadata.sequence.stream;
      if (m.msg) {
        if (auto v = decodeMsgpack(m.msg->data())) body.value = std::move(*v);
      }
      b.bodies.push_back(std::move(body));
    }
    // The bulk path's phase times start with the decoding done here, once
    // for all attempts.
    if (st->engine() == storage::Engine::duckdb) apply_stats.decode += usMono() - start_us;

    if (auto r = applyWhole(b, counting); !r) return unexpected(r.error());

    const int64_t acks_us = usMono();
    for (jetstream::JetStreamMessage& m : messages) {
      // Already acknowledged, no reply subject or a failed publish: the
      // server redelivers what stays unacknowledged.
      (void)m.ack();
    }
    if (!messages.empty()) notePending(stream, messages.back().metadata.num_pending);
    if (counting) {
      const int64_t end_us = usMono();
      apply_stats.endBatch(b.offered, messages.size(), acks_us - start_us, end_us - acks_us, end_us);
    }
    if (tracing && !messages.empty()) {
      const storage::CacheStats cache = st->cacheStats();
      tr("{s}: batch of {d} message(s) [{d}..{d}], {d} event(s) applied in {d} ms \xe2\x80\x94 page cache: {d} hit, "
         "{d} miss, {d} written; peak RSS {d} MB",
         {stream, messages.size(), messages.front().metadata.sequence.stream, messages.back().metadata.sequence.stream,
          b.offered, core::msNow() - start_ms, cache.hit, cache.miss, cache.write, peakRssMb()});
    }
    return b.offered;
  });
}

}  // namespace qv::client

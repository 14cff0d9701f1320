// The ledger's copy of the bookkeeping rows, how it is read, and how the
// storage's watch keeps it true.
#include "client/ledger.h"

#include <cstdlib>

#include "platform/log.h"

namespace qv::client {
namespace {

// In the order of Ledger::Part.
constexpr std::string_view kTables[] = {"_qvx_stream_seq", "_qvx_generations", "_quorvane_outbox", "_qvx_outcomes",
                                        "_qvx_inbox"};

storage::Value text(std::string_view s) { return storage::Value::text(std::string(s)); }

// The key of a generations row: table names hold no NUL, nor do tenant names.
std::string generationKey(std::string_view table, std::string_view tenant) {
  // The NUL keeps the two parts apart: without it, table "a" with tenant "bc" and table "ab" with
  // tenant "c" would both give "abc".
  std::string key(table);
  key += '\0';
  key += tenant;
  return key;
}

// Sequences of 2^63 and above are stored in the signed column as their bits.
uint64_t seqOf(const storage::Value& v) { return static_cast<uint64_t>(v.asInt()); }

// Moves the text out of the row, so a cell can be read this way once. A NULL cell gives no
// creation time.
std::optional<std::string> createdOf(storage::Value& v) {
  if (v.tag() != storage::Value::Tag::Text) return std::nullopt;
  return std::move(v.bytes());
}

// The view returned points into `scratch`, which is why check() passes a separate string for each
// of its two values.
std::string_view describe(uint64_t v, std::string& scratch) { return scratch = std::to_string(v); }
std::string_view describe(int64_t v, std::string& scratch) { return scratch = std::to_string(v); }
std::string_view describe(bool v, std::string&) { return v ? "true" : "false"; }
std::string_view describe(const std::optional<std::string>& v, std::string&) {
  return v ? std::string_view(*v) : std::string_view("none");
}

}  // namespace

// Starts with an empty copy, since nothing kept so far need hold for this storage.
void Ledger::watch(storage::Storage& st) {
  st.setWatcher(this);
  watched_ = &st;
  forget();
}

// Clearing known_ is what makes the copy unusable. The two counts and the top outcome id keep
// their old numbers, which are not read again until counted() has replaced them.
void Ledger::forget() {
  ++drops_;
  known_ = {};
  dirty_ = {};
  positions_.clear();
  pending_.clear();
  generations_.clear();
}

// The place of a table in this list is the index wrote() receives, and wrote() uses it directly as
// a Part.
std::span<const std::string_view> Ledger::watchedTables() const { return kTables; }

// Takes note of a write the ledger did not make itself. Inside a transaction the part is marked
// dirty, so reads go to the table until the end of the transaction; outside one the kept copy is
// dropped at once.
void Ledger::wrote(size_t table) noexcept {
  // The ledger's own position writes are skipped here because writePosition() brings the copy up
  // to date itself.
  if (own_write_ || table >= kParts) return;
  if (watched_ != nullptr && watched_->inTransaction()) {
    dirty_[table] = true;
    // The other write may have changed the same rows, so the positions noted in this transaction
    // can no longer be relied on.
    if (table == kPositions) pending_.clear();
    return;
  }
  known_[table] = false;
}

void Ledger::savepointRolledBack() noexcept {
  // The positions written since the savepoint are taken back, and which
  // those were is not known: the table answers until the commit drops them.
  if (pending_.empty()) return;
  pending_.clear();
  dirty_[kPositions] = true;
}

// Dirty parts are dropped first, and the pending positions are merged after that and only into a
// copy still known. In the other order, rows from a dirty transaction could end up in a copy that
// is then taken as true.
void Ledger::committed() noexcept {
  for (size_t part = 0; part < kParts; ++part) {
    if (dirty_[part]) known_[part] = false;
  }
  try {
    if (known_[kPositions]) {
      for (auto& [stream, row] : pending_) positions_.insert_or_assign(stream, std::move(row));
    }
  } catch (const std::bad_alloc&) {
    // The merge may have stopped halfway, with some streams new and others old, so the whole copy
    // is given up and read again later.
    known_[kPositions] = false;
  }
  if (!known_[kPositions]) positions_.clear();
  pending_.clear();
  dirty_ = {};
}

void Ledger::lost() noexcept { forget(); }

// The copy holds committed state. If a transaction has written the outbox, outbox reads go to the
// table while the other known parts are still answered from the copy.
bool Ledger::answers(const storage::Storage& st, Part part) const {
  return known_[part] && !(st.inTransaction() && dirty_[part]);
}

// Used in checking mode to compare the copy with the table. A difference ends the process, after a
// log line showing both values.
template <class T>
void Ledger::check(const char* what, std::string_view key, const T& kept, const T& table) const {
  if (kept == table) return;
  std::string a, b;
  log::error(log::Scope::Libqv, "ledger: {s} {s}: the copy says {s}, the table {s}",
             {std::string_view(what), key, describe(kept, a), describe(table, b)});
  std::abort();
}

// ---- positions ----

Res<void> Ledger::loadPositions(storage::Storage& st) {
  return guardAlloc([&]() -> Res<void> {
    auto rows = st.query("SELECT stream, last_seq, created FROM _qvx_stream_seq");
    if (!rows) return fail(rows.error());
    positions_.clear();
    for (storage::Row& row : *rows) {
      if (row.size() < 3 || row[0].tag() != storage::Value::Tag::Text) continue;
      positions_.insert_or_assign(std::move(row[0].bytes()), Position{seqOf(row[1]), createdOf(row[2]), true});
    }
    // Set after the last row is in, so a load that fails partway leaves the part unknown.
    known_[kPositions] = true;
    return {};
  });
}

// Gives one of three answers: the kept row, a default Position when the copy is known and the
// stream has no row, or an empty optional when the caller must ask the table.
Res<std::optional<Ledger::Position>> Ledger::keptPosition(storage::Storage& st, std::string_view stream) {
  // Another storage, or a watcher put in place of this one, means writes may have gone unseen, so
  // the copy starts over.
  if (watched_ != &st || st.watcher() != this) watch(st);
  // Rows written in this transaction come before the committed copy. Nothing is loaded here,
  // because a load would mix uncommitted rows into a copy that must outlast a rollback.
  if (st.inTransaction()) {
    if (auto hit = pending_.find(stream); hit != pending_.end()) return std::optional<Position>(hit->second);
  } else if (!known_[kPositions]) {
    // A failed read leaves the table to answer, with its own error.
    (void)loadPositions(st);
  }
  if (!answers(st, kPositions)) return std::optional<Position>();
  auto hit = positions_.find(stream);
  return guardAlloc([&]() -> Res<std::optional<Position>> {
    return std::optional<Position>(hit != positions_.end() ? hit->second : Position{});
  });
}

Res<uint64_t> Ledger::seqFromTable(storage::Storage& st, std::string_view stream) {
  return guardAlloc([&]() -> Res<uint64_t> {
    const storage::Value params[] = {text(stream)};
    auto rows = st.query("SELECT last_seq FROM _qvx_stream_seq WHERE stream = ?", params);
    // A missing table is an error, never position 0: only a missing row is.
    if (!rows) return fail(rows.error());
    if (rows->empty() || rows->front().empty()) return uint64_t{0};
    return seqOf(rows->front()[0]);
  });
}

Res<std::optional<std::string>> Ledger::createdFromTable(storage::Storage& st, std::string_view stream) {
  return guardAlloc([&]() -> Res<std::optional<std::string>> {
    const storage::Value params[] = {text(stream)};
    auto rows = st.query("SELECT created FROM _qvx_stream_seq WHERE stream = ?", params);
    if (!rows) return fail(rows.error());
    if (rows->empty() || rows->front().empty()) return std::optional<std::string>();
    return createdOf(rows->front()[0]);
  });
}

template <class T>
Res<T> Ledger::positionField(storage::Storage& st, std::string_view stream, const char* what, T Position::*field,
                             Res<T> (Ledger::*fromTable)(storage::Storage&, std::string_view)) {
  // `kept` is a copy of the row, so the field can be moved out at the end without harming the
  // ledger's own.
  auto kept = keptPosition(st, stream);
  if (!kept) return unexpected(kept.error());
  if (!*kept) return (this->*fromTable)(st, stream);
  if (checking_) {
    auto table = (this->*fromTable)(st, stream);
    // A failed table read skips the comparison and the kept value is still returned.
    if (table) check(what, stream, (**kept).*field, *table);
  }
  return std::move((**kept).*field);
}

Res<uint64_t> Ledger::seq(storage::Storage& st, std::string_view stream) {
  return positionField(st, stream, "position of", &Position::seq, &Ledger::seqFromTable);
}

Res<std::optional<std::string>> Ledger::created(storage::Storage& st, std::string_view stream) {
  return positionField(st, stream, "creation time of", &Position::created, &Ledger::createdFromTable);
}

Res<void> Ledger::writePosition(storage::Storage& st, std::string_view stream, const char* sql,
                                std::span<const storage::Value> params, void (*change)(Position&, const void*),
                                const void* value) {
  // Read before the statement so that the column not being written carries over: setting last_seq
  // keeps the creation time, and the other way round.
  auto base = keptPosition(st, stream);
  own_write_ = true;
  auto done = st.query(sql, params);
  // Cleared before the failure branch, where wrote() would otherwise return without dropping
  // anything.
  own_write_ = false;
  const bool inside = st.inTransaction();
  if (!done) {
    // It may have been written all the same (a connection lost on the way).
    wrote(kPositions);
    return fail(done.error());
  }
  // Without a kept row there is nothing to change, and the statement's success is still reported.
  if (!base || !*base) return {};
  return guardAlloc([&]() -> Res<void> {
    // Inside a transaction the new row waits in pending_ until committed() merges it; outside one
    // it goes straight into positions_.
    Position row = std::move(**base);
    change(row, value);
    row.stored = true;
    (inside ? pending_ : positions_).insert_or_assign(std::string(stream), std::move(row));
    return {};
  });
}

Res<void> Ledger::writeSeq(storage::Storage& st, std::string_view stream, uint64_t seq) {
  return guardAlloc([&]() -> Res<void> {
    auto set = [](Position& row, const void* v) { row.seq = *static_cast<const uint64_t*>(v); };
    // A row known to be there is updated: DuckDB's upsert checks its rows
    // for conflicts through a hash table it builds for every statement,
    // which costs more than the rest of a small batch.
    auto base = keptPosition(st, stream);
    if (base && *base && (*base)->stored) {
      // The parameters follow the order of the placeholders, which is the reverse of the upsert's
      // below. A sequence of 2^63 is stored as -2^63, and seqOf() turns it back.
      const storage::Value params[] = {storage::Value::integer(static_cast<int64_t>(seq)), text(stream)};
      return writePosition(st, stream, "UPDATE _qvx_stream_seq SET last_seq = ? WHERE stream = ?", params, set, &seq);
    }
    const storage::Value params[] = {text(stream), storage::Value::integer(static_cast<int64_t>(seq))};
    return writePosition(
        st, stream,
        "INSERT INTO _qvx_stream_seq (stream, last_seq) VALUES (?, ?) ON CONFLICT(stream) DO UPDATE SET last_seq = "
        "excluded.last_seq",
        params, set, &seq);
  });
}

// A new row starts at sequence 0, while an existing one keeps its last_seq because the conflict
// branch sets `created` alone.
Res<void> Ledger::writeCreated(storage::Storage& st, std::string_view stream, std::string_view created) {
  return guardAlloc([&]() -> Res<void> {
    const storage::Value params[] = {text(stream), text(created)};
    return writePosition(
        st, stream,
        "INSERT INTO _qvx_stream_seq (stream, last_seq, created) VALUES (?, 0, ?) ON CONFLICT(stream) DO UPDATE SET "
        "created = excluded.created",
        params,
        [](Position& row, const void* v) { row.created = std::string(*static_cast<const std::string_view*>(v)); },
        &created);
  });
}

// ---- generations, outbox, outcomes, inbox ----

Res<void> Ledger::loadGenerations(storage::Storage& st) {
  return guardAlloc([&]() -> Res<void> {
    auto rows = st.query("SELECT tbl, tenant FROM _qvx_generations");
    if (!rows) return fail(rows.error());
    generations_.clear();
    for (const storage::Row& row : *rows) {
      if (row.size() < 2 || row[0].tag() != storage::Value::Tag::Text || row[1].tag() != storage::Value::Tag::Text) {
        continue;
      }
      generations_.insert(generationKey(row[0].bytes(), row[1].bytes()));
    }
    known_[kGenerations] = true;
    return {};
  });
}

// Loads the whole set of (table, tenant) pairs on the first call outside a transaction and answers
// from it afterwards. If that load fails, its error is dropped and the single-row query answers or
// reports its own.
Res<bool> Ledger::holdsGeneration(storage::Storage& st, std::string_view table, std::string_view tenant) {
  return guardAlloc([&]() -> Res<bool> {
    if (watched_ != &st || st.watcher() != this) watch(st);
    auto fromTable = [&]() -> Res<bool> {
      const storage::Value params[] = {text(table), text(tenant)};
      auto rows = st.query("SELECT tbl FROM _qvx_generations WHERE tbl = ? AND tenant = ?", params);
      if (!rows) return fail(rows.error());
      return !rows->empty();
    };
    if (!known_[kGenerations] && !st.inTransaction()) (void)loadGenerations(st);
    if (!answers(st, kGenerations)) return fromTable();
    const bool held = generations_.contains(generationKey(table, tenant));
    if (checking_) {
      auto in_table = fromTable();
      if (in_table) check("generations row of", table, held, *in_table);
    }
    return held;
  });
}

Res<int64_t> Ledger::readCount(storage::Storage& st, const char* sql) {
  auto rows = st.query(sql);
  if (!rows) return fail(rows.error());
  if (rows->empty() || rows->front().empty()) return int64_t{0};
  const storage::Value& cell = rows->front()[0];
  // max(id) over an empty table is NULL, which counts as 0.
  if (cell.tag() == storage::Value::Tag::Null) return int64_t{0};
  if (cell.tag() != storage::Value::Tag::Integer) return fail(Code::Malformed);
  return cell.asInt();
}

// Serves the parts kept as a single number; `kept` must be the member belonging to `part`. Outside
// a transaction an unknown part is read and remembered. Inside one the number is read from the
// table but not kept, since a rollback could undo it.
Res<int64_t> Ledger::counted(storage::Storage& st, Part part, const char* sql, int64_t& kept) {
  return guardAlloc([&]() -> Res<int64_t> {
    if (watched_ != &st || st.watcher() != this) watch(st);
    if (!known_[part] && !st.inTransaction()) {
      auto n = readCount(st, sql);
      if (!n) return n;
      kept = *n;
      known_[part] = true;
      return n;
    }
    if (!answers(st, part)) return readCount(st, sql);
    if (checking_) {
      auto table = readCount(st, sql);
      if (table) check(sql, "", kept, *table);
    }
    return kept;
  });
}

Res<uint64_t> Ledger::outboxRows(storage::Storage& st) {
  auto n = counted(st, kOutbox, "SELECT count(*) FROM _quorvane_outbox", outbox_);
  if (!n) return unexpected(n.error());
  // Clamped at 0 because a negative count would turn into a huge unsigned number.
  return static_cast<uint64_t>(std::max<int64_t>(*n, 0));
}

Res<int64_t> Ledger::topOutcome(storage::Storage& st) {
  return counted(st, kOutcomes, "SELECT max(id) FROM _qvx_outcomes", top_outcome_);
}

Res<bool> Ledger::inboxHolds(storage::Storage& st) {
  // The inner LIMIT caps the count at 1, so inbox_rows_ is 0 or 1 and not the number of held
  // events: with 500 rows it is 1.
  auto n = counted(st, kInbox, "SELECT count(*) FROM (SELECT 1 FROM _qvx_inbox LIMIT 1) AS held", inbox_rows_);
  if (!n) return unexpected(n.error());
  return *n > 0;
}

}  // namespace qv::client

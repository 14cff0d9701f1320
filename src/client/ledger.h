// The ledger: what the poll reads of the client's own bookkeeping tables,
// read once and then kept in memory, so that a poll with nothing to do runs
// no SQL. It keeps:
//
//   positions    every _qvx_stream_seq row: last_seq and created by stream
//   generations  the (tbl, tenant) pairs _qvx_generations holds
//   outbox       the number of _quorvane_outbox rows
//   outcomes     the highest _qvx_outcomes id (0 for none)
//   inbox        whether _qvx_inbox holds any row
//
// It stays true by watching the storage (storage::WriteWatcher): a statement
// of anyone else that may write one of these tables drops that part of the
// copy, to be read again at its next use (at the commit, inside a
// transaction); the ledger's own position writes change the copy when their
// transaction commits; a transaction that does not commit, a ROLLBACK
// outside one or a reopened database drops the whole copy. A part is only
// read into the copy outside a transaction; inside one, a part written in it
// is read from the table (or, for a position the ledger wrote, from its own
// pending value).
//
// With QV_TEST_CHECK_LEDGER set at the client's construction, every read
// the copy answers is also read from the table and a difference is logged
// as an error and ends the process: a test switch for the suites that
// exercise faults.
//
// One thread at a time (the storage's).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "client/error.h"
#include "storage/storage.h"

namespace qv::client {

class Ledger final : public storage::WriteWatcher {
 public:
  Ledger() = default;
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Watches `st` from now on (a storage it did not watch before starts it
  // with an empty copy). Every call below takes the storage it reads.
  void watch(storage::Storage& st);
  void setChecking(bool on) { checking_ = on; }

  // The stream's last applied sequence, 0 without a row (a missing table is
  // an error).
  Res<uint64_t> seq(storage::Storage& st, std::string_view stream);
  // The stream's recorded creation time, none without one.
  Res<std::optional<std::string>> created(storage::Storage& st, std::string_view stream);
  // Upserts the stream's position (or creation time) on `st`, inside or
  // outside a transaction.
  Res<void> writeSeq(storage::Storage& st, std::string_view stream, uint64_t seq);
  Res<void> writeCreated(storage::Storage& st, std::string_view stream, std::string_view created);

  // Whether _qvx_generations holds the (table, tenant) row.
  Res<bool> holdsGeneration(storage::Storage& st, std::string_view table, std::string_view tenant);
  // _quorvane_outbox's row count.
  Res<uint64_t> outboxRows(storage::Storage& st);
  // The highest id in _qvx_outcomes, 0 when it is empty.
  Res<int64_t> topOutcome(storage::Storage& st);
  // Whether _qvx_inbox holds any row.
  Res<bool> inboxHolds(storage::Storage& st);

  // Drops the whole copy: everything is read again at its next use.
  void forget();
  // How many times the whole copy was dropped: a transaction that did not
  // commit, a ROLLBACK outside one, a reopened database, a new storage. A
  // temporary table made while the count holds is still there.
  uint64_t dropCount() const { return drops_; }

  // storage::WriteWatcher
  std::span<const std::string_view> watchedTables() const override;
  void wrote(size_t table) noexcept override;
  void savepointRolledBack() noexcept override;
  void committed() noexcept override;
  void lost() noexcept override;

 private:
  enum Part : size_t { kPositions, kGenerations, kOutbox, kOutcomes, kInbox, kParts };
  struct Position {
    uint64_t seq = 0;
    std::optional<std::string> created;
    bool stored = false;  // the table holds the row
  };

  // Whether the copy of `part` answers a read now; otherwise the table does.
  bool answers(const storage::Storage& st, Part part) const;
  Res<void> loadPositions(storage::Storage& st);
  Res<void> loadGenerations(storage::Storage& st);
  // The stream's row as the copy or the pending writes know it (an absent
  // row as position 0 with no creation time); none when the table must be
  // read. Reads the positions into the copy when outside a transaction.
  Res<std::optional<Position>> keptPosition(storage::Storage& st, std::string_view stream);
  Res<uint64_t> seqFromTable(storage::Storage& st, std::string_view stream);
  Res<std::optional<std::string>> createdFromTable(storage::Storage& st, std::string_view stream);
  // A field of the stream's position: from the copy (read from the table too
  // when checking), or from the table when the copy cannot answer.
  template <class T>
  Res<T> positionField(storage::Storage& st, std::string_view stream, const char* what, T Position::*field,
                       Res<T> (Ledger::*fromTable)(storage::Storage&, std::string_view));
  // Runs the ledger's own upsert of a position row, then changes the copy's
  // row with change(row, value): at once outside a transaction, at its commit
  // inside one.
  Res<void> writePosition(storage::Storage& st, std::string_view stream, const char* sql,
                          std::span<const storage::Value> params, void (*change)(Position&, const void*),
                          const void* value);
  // A part that is one number read by `sql` (a NULL reads as 0).
  Res<int64_t> readCount(storage::Storage& st, const char* sql);
  Res<int64_t> counted(storage::Storage& st, Part part, const char* sql, int64_t& kept);
  // QV_TEST_CHECK_LEDGER: ends the process when the copy's answer differs.
  template <class T>
  void check(const char* what, std::string_view key, const T& kept, const T& table) const;

  storage::Storage* watched_ = nullptr;
  bool checking_ = false;
  bool own_write_ = false;  // the ledger's own statement runs: wrote() is not about it
  uint64_t drops_ = 0;

  std::array<bool, kParts> known_{};  // the copy holds the part
  std::array<bool, kParts> dirty_{};  // written by others in the open transaction: dropped at its commit
  storage::SqlMap<Position> positions_;
  // Positions the ledger wrote in the open transaction, kept at its commit.
  storage::SqlMap<Position> pending_;
  std::set<std::string, std::less<>> generations_;  // table, NUL, tenant
  int64_t outbox_ = 0;
  int64_t top_outcome_ = 0;
  int64_t inbox_rows_ = 0;  // 0 or 1: whether it holds any
};

}  // namespace qv::client

// The keys of the rows waiting in _qvx_inbox, kept in memory so that a live
// event can be held behind an earlier held event of its row without a query:
// a table with nothing held costs one hash look-up.
//
// A held event's keys are the JSON texts of its key columns' values, in key
// order, for the new key and, for a key change, the old key ("old.<column>").
// Two events share a row when any of their keys are equal; matching errs on
// the side of too many (a float and an integer of the same digits meet),
// which only keeps an event held one pass longer.
//
// The index follows the table inside transactions: every change made while
// one is open is journalled, and undo(mark) takes back what a rolled-back
// transaction or savepoint did. Plain value; one thread at a time.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/error.h"
#include "client/ordered_map.h"
#include "client/schema/table_state.h"
#include "platform/json.h"
#include "storage/storage.h"

namespace qv::client {

// The key texts of a row's data for a table keyed on `pk`: none when data is
// no object or the table has no key; the new key when data holds every key
// column; with `with_old`, the old key too when data holds every
// "old.<column>" and it differs.
std::vector<std::string> rowKeys(const std::vector<std::string>& pk, const json::Value* data, bool with_old = true);
// The keys of a whole event (its "data").
inline std::vector<std::string> heldKeys(const std::vector<std::string>& pk, const json::Value& ev) {
  return rowKeys(pk, ev.find("data"));
}

// The counts of one replay pass of the held events.
struct HeldPass {
  uint64_t applied = 0;  // landed, row deleted
  uint64_t dropped = 0;  // can never land, row deleted
  uint64_t seen = 0;     // rows read at the start of the pass
};

class HeldIndex {
 public:
  // True once built from the table (load or rebuild) and not invalidated.
  bool fresh() const { return fresh_; }
  // Forget everything: the next load() reads the table again. For code that
  // deletes held rows behind the index's back (seeding, dropped tables).
  void invalidate();

  // Builds the index from held rows (table, event); rows of tables the
  // client does not follow carry no keys.
  struct Row {
    std::string table;
    const json::Value* ev = nullptr;  // nullptr: unreadable
  };
  void rebuild(const std::vector<Row>& rows, const OrderedMap<TableState>& states);
  // Reads "SELECT tbl, ev FROM _qvx_inbox" and rebuilds; on failure the
  // index is left empty and not fresh.
  Res<void> load(storage::Storage& st, const OrderedMap<TableState>& states);

  // Whether any of `keys` is held for `table`.
  bool holds(std::string_view table, const std::vector<std::string>& keys) const;
  bool empty() const { return tables_.empty(); }

  void add(std::string_view table, std::vector<std::string> keys);
  void remove(std::string_view table, std::vector<std::string> keys);

  // Journal: mark() before a transaction or savepoint, undo(mark) after its
  // rollback, settle() after its commit.
  size_t mark() const { return journal_.size(); }
  void undo(size_t mark);
  void settle() { journal_.clear(); }

 private:
  struct Change {
    bool added = false;
    std::string table;
    std::vector<std::string> keys;
  };
  void apply(std::string_view table, const std::vector<std::string>& keys, bool add);

  // table -> key text -> number of held rows carrying it
  storage::SqlMap<storage::SqlMap<uint32_t>> tables_;
  std::vector<Change> journal_;
  bool fresh_ = false;
};

}  // namespace qv::client

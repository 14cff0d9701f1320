/*
 * Turns events into key texts and counts, per table, how many held rows carry each text, so that
 * holds() answers from memory. add() and remove() change the counts through apply() and note the
 * change in the journal, which undo() walks back to a mark. rebuild() and load() start over from
 * rows and leave the journal empty.
 */
#include "client/apply/held_index.h"

#include "client/apply/envelope.h"

namespace qv::client {
namespace {

// The JSON texts of the values under `prefix` + each key column, each closed
// by 0x1F (a byte no JSON text holds bare); none when a column is missing.
bool keyText(const std::vector<std::string>& pk, const json::Object& data, std::string_view prefix, std::string& out) {
  std::string name;
  for (const std::string& column : pk) {
    name.assign(prefix);
    name += column;
    const json::Value* v = data.find(name);
    // `out` may already hold the earlier columns here, so a caller may use it only after true.
    if (v == nullptr) return false;
    json::write(out, *v);
    // Keeps column borders apart: without it the keys (1, 23) and (12, 3) would both read 123.
    out += '\x1f';
  }
  return true;
}

}  // namespace

std::vector<std::string> rowKeys(const std::vector<std::string>& pk, const json::Value* data, bool with_old) {
  std::vector<std::string> keys;
  if (pk.empty() || data == nullptr || !data->isObject()) return keys;
  std::string key;
  if (keyText(pk, data->asObject(), "", key)) keys.push_back(std::move(key));
  std::string old;
  // An old key equal to the new one is left out, or one row would count twice under the same text.
  if (with_old && keyText(pk, data->asObject(), "old.", old) && (keys.empty() || keys.front() != old)) {
    keys.push_back(std::move(old));
  }
  return keys;
}

void HeldIndex::invalidate() {
  tables_.clear();
  journal_.clear();
  fresh_ = false;
}

void HeldIndex::rebuild(const std::vector<Row>& rows, const OrderedMap<TableState>& states) {
  tables_.clear();
  journal_.clear();
  for (const Row& row : rows) {
    const TableState* state = states.find(row.table);
    if (state == nullptr || row.ev == nullptr) continue;
    // Through apply(), not add(): a rebuild is a new starting point, with nothing for undo() to
    // take back.
    apply(row.table, heldKeys(state->pk, *row.ev), true);
  }
  fresh_ = true;
}

Res<void> HeldIndex::load(storage::Storage& st, const OrderedMap<TableState>& states) {
  return guardAlloc([&]() -> Res<void> {
    invalidate();
    auto rows = st.query("SELECT tbl, ev FROM _qvx_inbox");
    if (!rows) return fail(rows.error());
    std::vector<json::Value> events;
    events.reserve(rows->size());
    std::vector<Row> held;
    held.reserve(rows->size());
    for (storage::Row& r : *rows) {
      if (r.size() < 2 || r[0].tag() != storage::Value::Tag::Text) continue;
      auto ev = json::parse(r[1].bytes(), kHeldEventDepth);
      if (!ev) continue;
      events.push_back(std::move(*ev));
      held.push_back(Row{std::move(r[0].bytes()), nullptr});
    }
    // The events vector no longer grows: its addresses are stable now.
    for (size_t i = 0; i < held.size(); ++i) held[i].ev = &events[i];
    rebuild(held, states);
    return {};
  });
}

bool HeldIndex::holds(std::string_view table, const std::vector<std::string>& keys) const {
  if (tables_.empty() || keys.empty()) return false;
  auto found = tables_.find(table);
  if (found == tables_.end()) return false;
  for (const std::string& key : keys) {
    if (found->second.contains(key)) return true;
  }
  return false;
}

void HeldIndex::add(std::string_view table, std::vector<std::string> keys) {
  if (keys.empty()) return;
  apply(table, keys, true);
  journal_.push_back(Change{true, std::string(table), std::move(keys)});
}

void HeldIndex::remove(std::string_view table, std::vector<std::string> keys) {
  // Only keys the index holds are taken away (a row held before a re-key
  // carries others), so undoing the removal puts back exactly what it took.
  auto found = tables_.find(table);
  if (found == tables_.end()) return;
  std::erase_if(keys, [&](const std::string& key) { return !found->second.contains(key); });
  if (keys.empty()) return;
  apply(table, keys, false);
  journal_.push_back(Change{false, std::string(table), std::move(keys)});
}

void HeldIndex::undo(size_t mark) {
  while (journal_.size() > mark) {
    // Newest first: after an add and a remove of K (count 0, 1, 0) this goes back through 1 to 0.
    // Oldest first, taking K away would find nothing and putting it back would leave a count of 1.
    const Change& c = journal_.back();
    apply(c.table, c.keys, !c.added);
    journal_.pop_back();
  }
}

void HeldIndex::apply(std::string_view table, const std::vector<std::string>& keys, bool add) {
  auto found = tables_.find(table);
  if (found == tables_.end()) {
    if (!add) return;
    found = tables_.emplace(std::string(table), storage::SqlMap<uint32_t>()).first;
  }
  auto& counts = found->second;
  for (const std::string& key : keys) {
    if (add) {
      ++counts[key];
      continue;
    }
    auto k = counts.find(key);
    // A text goes at zero, so its presence in the map means at least one held row, which is what
    // holds() and remove() test.
    if (k != counts.end() && --k->second == 0) counts.erase(k);
  }
  // empty() relies on this. It also drops the entry made above when rebuild() passes a row without
  // keys.
  if (counts.empty()) tables_.erase(found);
}

}  // namespace qv::client

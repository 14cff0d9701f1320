/*
 * Splits a list of change events into an ordered JSON plan of drop, single and bulk segments,
 * without running any SQL. classify judges each event, and join gathers the joinable ones into one
 * open group per table, held by Closer. A group enters the plan when a single event or a different
 * column set arrives for its table, or at the end. Events of one table that are applied therefore
 * keep their order, while a bulk segment may follow later events of other tables. Segments name
 * events by their position in the input.
 */
#include "core/cdc_batch.h"

#include <new>

#include "core/classify.h"
#include "core/json_helpers.h"
#include "core/row_plans.h"

namespace qv::core {
namespace {

using Cols = std::vector<std::string_view>;

bool isOldMember(std::string_view name) { return name.substr(0, 4) == "old."; }

// Names of a description's list member; a non-text element is the empty name.
Cols namesOf(const json::Value& description, std::string_view key) {
  Cols out;
  if (const json::Array* a = getArr(description, key)) {
    for (const json::Value& v : *a) out.push_back(v.isString() ? std::string_view(v.asString()) : "");
  }
  return out;
}

// The views point into the row's keys, so the row must outlive them. Their order becomes the
// column order of a new group.
Cols rowColumns(const json::Object& row) {
  Cols out;
  for (const json::Member& m : row) {
    if (!isOldMember(m.key)) out.push_back(m.key);
  }
  return out;
}

// Each bound row is a JSON array whose index is the column's place in cols: with columns id and
// name and key id, id is read from $[0], name from $[1], and a conflict on id assigns only name.
void appendBulkSql(std::string& out, std::string_view table, const Cols& cols, const Cols& pk_cols) {
  out += "INSERT INTO ";
  out += table;
  out += " (";
  appendQuotedJoin(out, cols);
  out += ") SELECT ";
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i > 0) out += ", ";
    out += "json_extract(value, '$[";
    out += std::to_string(i);
    out += "]')";
  }
  // SQLite needs the WHERE here: without it, the parser could take ON CONFLICT for the ON of a
  // join.
  out += " FROM json_each(?) WHERE true ON CONFLICT(";
  appendQuotedJoin(out, pk_cols);
  std::string assignments;
  for (std::string_view c : cols) {
    if (contains(pk_cols, c)) continue;
    if (!assignments.empty()) assignments += ", ";
    appendQuotedIdent(assignments, c);
    assignments += " = excluded.";
    appendQuotedIdent(assignments, c);
  }
  // When every column is part of the key nothing is left to assign, and SET cannot stand empty.
  if (assignments.empty()) return void(out += ") DO NOTHING");
  out += ") DO UPDATE SET ";
  out += assignments;
}

json::Value makeSegment(std::string_view kind, int64_t event, std::string_view why) {
  json::Object o;
  o.append("kind", json::Value(kind));
  o.append("event", json::Value(event));
  o.append("why", json::Value(why));
  return json::Value(std::move(o));
}

// An open group of one table's events with the same columns.
struct Group {
  std::string table;
  Cols cols;  // views into the first event's row, which outlives the plan
  std::string sql;
  // Grows in step with events: the row at index i came from the event whose position is at index i
  // there.
  json::Array rows;
  json::Array events;
};

// The open groups, one per table at most, in creation order.
class Closer {
 public:
  explicit Closer(json::Array& out) : out_(out) {}

  Group* find(std::string_view table) {
    for (Group& g : open_) {
      if (g.table == table) return &g;
    }
    return nullptr;
  }
  // The reference lasts only until the next open, close or closeAll, since the vector may move its
  // groups.
  Group& open(Group g) { return open_.emplace_back(std::move(g)); }

  // Removes the table's group, if any, and appends its bulk segment.
  void close(std::string_view table) {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->table != table) continue;
      emit(std::move(*it));
      // Erasing invalidates the iterator, so the loop must end here; one group per table at most
      // means nothing is missed.
      open_.erase(it);
      return;
    }
  }
  void closeAll() {
    for (Group& g : open_) emit(std::move(g));
    open_.clear();
  }

 private:
  void emit(Group g) {
    json::Array cols;
    for (std::string_view c : g.cols) cols.emplace_back(c);
    json::Object o;
    o.append("kind", json::Value("bulk"));
    o.append("table", json::Value(std::move(g.table)));
    o.append("cols", json::Value(std::move(cols)));
    o.append("sql", json::Value(std::move(g.sql)));
    o.append("rows", json::Value(std::move(g.rows)));
    o.append("events", json::Value(std::move(g.events)));
    out_.push_back(json::Value(std::move(o)));
  }

  // The planner appends drop and single segments to this same array, so the order of calls is the
  // order of the plan.
  json::Array& out_;
  std::vector<Group> open_;
};

struct Verdict {
  enum Kind { Join, Single, Drop } kind;
  // A string literal, null for Join, which writes no segment of its own.
  const char* why;
};

// The first reason that holds for the event, in the fixed order; Join when none.
Verdict classify(std::string_view engine, const json::Value& tables, const json::Value& event, std::string_view table) {
  const json::Value* description = tables.find(table);
  if (description == nullptr || !description->isObject()) return {Verdict::Single, "not-followed"};
  const json::Value* data = event.find("data");
  // Everything below, and join as well, reads data as an object and relies on this check.
  if (data == nullptr || !data->isObject()) return {Verdict::Drop, "no-data"};
  if (boolField(event, "optimistic")) return {Verdict::Single, "optimistic"};
  if (boolField(*description, "unseeded")) return {Verdict::Single, "unseeded"};
  const json::Value* anchor = description->find("anchor");
  if (anchor != nullptr && anchor->isObject() && seedGateDrops(event, *anchor)) return {Verdict::Drop, "gate"};
  const bool sqlite = engine == "sqlite";
  // Placed after the gate, so a gated event is dropped on any engine instead of becoming a single.
  if (!sqlite && engine != "duckdb") return {Verdict::Single, "engine"};
  const json::Array* blob_cols = getArr(*description, "blobCols");
  if (sqlite && blob_cols != nullptr && !blob_cols->empty()) return {Verdict::Single, "blob-table"};

  const std::string_view op = getStr(event, "operation").value_or("");
  if (op == "DELETE") return {Verdict::Single, "delete"};
  if (tombstoned(*data, getStr(*description, "tombstoneColumn"))) return {Verdict::Single, "tombstone"};
  if (op != "INSERT" && op != "UPDATE") return {Verdict::Single, "operation"};

  const Cols columns = namesOf(*description, "columns");
  const Cols row_cols = rowColumns(data->asObject());
  for (std::string_view c : row_cols) {
    if (!contains(columns, c)) return {Verdict::Single, "unknown-column"};
  }
  const Cols pk_cols = namesOf(*description, "pkCols");
  auto key_change = planKeyChange(table, pk_cols, *data);
  // There is no error return here, so the failure is thrown towards the guardAlloc around the
  // planning.
  if (!key_change) throw std::bad_alloc();
  if (key_change->has_value()) return {Verdict::Single, "key-change"};
  if (pk_cols.empty()) return {Verdict::Single, "keyless"};
  for (std::string_view k : pk_cols) {
    // In SQL a null key value does not conflict with another null, so the upsert could not find
    // its row.
    const json::Value* v = data->find(k);
    if (v == nullptr || v->isNull()) return {Verdict::Single, "incomplete-key"};
  }
  if (sqlite) {
    for (const json::Member& m : data->asObject()) {
      if (!isOldMember(m.key) && isBinMarker(m.value)) return {Verdict::Single, "bytes"};
    }
  }
  // The upsert inserts when the row is absent, which would leave the unsent columns unset. With
  // columns id, name and age, an UPDATE carrying id and name goes alone, while an INSERT carrying
  // the same two may join.
  if (op == "UPDATE" && !sameSet(row_cols, columns)) return {Verdict::Single, "partial-update"};
  return {Verdict::Join, nullptr};
}

void join(Closer& closer, const json::Value& tables, const json::Value& event, std::string_view table,
          int64_t position) {
  const json::Object& row = event.find("data")->asObject();
  const Cols cols = rowColumns(row);
  // Only the set matters: a row ordered name, id joins a group ordered id, name.
  if (Group* open = closer.find(table); open != nullptr && !sameSet(open->cols, cols)) closer.close(table);
  Group* group = closer.find(table);
  if (group == nullptr) {
    Group fresh{std::string(table), cols, {}, {}, {}};
    appendBulkSql(fresh.sql, table, cols, namesOf(*tables.find(table), "pkCols"));
    group = &closer.open(std::move(fresh));
  }
  json::Array values;
  values.reserve(group->cols.size());
  // Values follow the group's column order, not the row's, to match the indexes in its SQL. The
  // lookup cannot miss, as both hold the same names.
  for (std::string_view c : group->cols) values.push_back(*row.find(c));
  group->rows.emplace_back(std::move(values));
  group->events.emplace_back(position);
}

}  // namespace

Result<json::Value, Error> planCdcBulk(std::string_view engine, const json::Value& tables, const json::Value& events) {
  return guardAlloc([&] {
    json::Array out;
    if (!events.isArray()) return json::Value(std::move(out));
    Closer closer(out);
    const json::Array& all = events.asArray();
    for (size_t i = 0; i < all.size(); ++i) {
      const json::Value& event = all[i];
      // Such an entry gets no segment but still counts in the positions of those after it.
      if (!event.isObject()) continue;
      const std::string_view table = getStr(event, "table").value_or("");
      const auto position = static_cast<int64_t>(i);
      const Verdict v = classify(engine, tables, event, table);
      switch (v.kind) {
        case Verdict::Drop:
          // The table's open group stays open, since a dropped event writes nothing that later
          // rows could overtake.
          out.push_back(makeSegment("drop", position, v.why));
          break;
        case Verdict::Single:
          // Earlier rows must be written before this event: INSERT, DELETE, INSERT on one table
          // gives bulk [0], single 1, bulk [2].
          closer.close(table);
          out.push_back(makeSegment("single", position, v.why));
          break;
        case Verdict::Join:
          join(closer, tables, event, table, position);
          break;
      }
    }
    // Remaining groups follow in creation order: joinable events for tables A, B, A give bulk A
    // [0, 2], then bulk B [1].
    closer.closeAll();
    return json::Value(std::move(out));
  });
}

Result<std::string, Error> cdcBulkSql(std::string_view table, const std::vector<std::string_view>& cols,
                                      const std::vector<std::string_view>& pk_cols) {
  return guardAlloc([&] {
    std::string out;
    appendBulkSql(out, table, cols, pk_cols);
    return out;
  });
}

Result<json::Value, Error> segment(std::string_view kind, int64_t event, std::string_view why) {
  return guardAlloc([&] { return makeSegment(kind, event, why); });
}

bool boolField(const json::Value& value, std::string_view key) {
  const json::Value* m = value.find(key);
  // Only a JSON true counts; a missing member, 1 or "true" reads as false.
  return m != nullptr && m->isBool() && m->asBool();
}

bool tombstoned(const json::Value& data, std::optional<std::string_view> tombstone_column) {
  if (!tombstone_column) return false;
  const json::Value* v = data.find(*tombstone_column);
  // Any value but null marks the row deleted, even false or 0.
  return v != nullptr && !v->isNull();
}

bool sameSet(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // With equal sizes one direction of containment is enough, provided a holds no name twice.
  if (a.size() != b.size()) return false;
  for (std::string_view n : a) {
    if (!contains(b, n)) return false;
  }
  return true;
}

}  // namespace qv::core

/*
 * Prepares the SQL and column positions of a step once and runs its chunks with them. stepShape
 * builds the shape, StepShape::step binds it to a range of the ordered rows, and runChunk applies
 * that range in one transaction: the wipe first if it is due, then the rows, one by one on SQLite
 * and through detail::applyCopyStep on the other engines. The helpers in detail decode single rows
 * and decide whether a row is superseded, a tombstone or to be written. A ChainStep owns none of
 * what it refers to, so the shape, bytes, offsets, order and copy buffer must outlive it.
 */
#include "client/seeding/step_shape.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

#include "client/names.h"
#include "client/seeding/cells.h"
#include "client/seeding/chunk_rows.h"
#include "core/chain_upsert.h"
#include "core/formats.h"
#include "core/json_helpers.h"
#include "platform/log.h"

namespace qv::client::seeding {
namespace {

using storage::Engine;
using storage::Value;

// The views point into the strings of names, which must not change or go away while they are in
// use.
std::vector<std::string_view> views(const std::vector<std::string>& names) {
  return std::vector<std::string_view>(names.begin(), names.end());
}

// For a name listed twice the later position counts: "id" in id, v, id gives 2.
std::optional<size_t> lastIndexOf(const std::vector<std::string>& names, std::string_view name) {
  std::optional<size_t> at;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) at = i;
  }
  return at;
}

// Appends a value's bytes so that two keys compare equal exactly when they
// would bind the same values.
void appendIdentity(std::string& out, const Value& v) {
  // The leading tag keeps values of different types apart, such as the integer 1 and the boolean
  // true.
  out.push_back(static_cast<char>(v.tag()));
  auto put64 = [&](uint64_t n) {
    char b[8];
    std::memcpy(b, &n, 8);
    out.append(b, 8);
  };
  switch (v.tag()) {
    case Value::Tag::Null:
      break;
    case Value::Tag::Integer:
    case Value::Tag::Boolean:
      put64(static_cast<uint64_t>(v.asInt()));
      break;
    // Reals are compared by their bits, so 0.0 and -0.0 count as different keys.
    case Value::Tag::Real: {
      uint64_t bits;
      const double d = v.asReal();
      std::memcpy(&bits, &d, 8);
      put64(bits);
      break;
    }
    case Value::Tag::Text:
    case Value::Tag::Blob:
      // The length marks where the value ends; without it, bytes inside a text could pass for the
      // tag and content of the next key part.
      put64(v.bytes().size());
      out.append(v.bytes());
      break;
  }
}

// Starts of the row's first `count` cells (fewer when the row is shorter).
Res<void> cellStarts(const detail::RowCells& row, size_t count, std::vector<size_t>& out) {
  out.clear();
  // Works on a copy, so the row's own cursor stays at its first cell for the next reader.
  MpCursor c = row.cells;
  for (uint64_t i = 0; i < row.ncells && i < count; ++i) {
    out.push_back(c.off);
    if (auto s = c.skipValue(); !s) return s;
  }
  return {};
}

// The key's values; none when a key cell is missing or nil.
Res<std::optional<std::vector<Value>>> keyValues(const StepShape& shape, const detail::RowCells& row,
                                                 std::vector<size_t>& starts) {
  if (shape.key_idx.empty()) return std::optional<std::vector<Value>>();
  size_t need = 0;
  // Only the cells up to the last key column are walked: key positions 0 and 3 need the first 4
  // cells.
  for (size_t i : shape.key_idx) need = std::max(need, i + 1);
  if (auto s = cellStarts(row, need, starts); !s) return fail(s.error());
  std::vector<Value> values;
  values.reserve(shape.key_idx.size());
  // Values come out in the order of key_idx, which follows pk, so they match the placeholders of
  // delete_sql.
  for (size_t i : shape.key_idx) {
    if (i >= starts.size()) return std::optional<std::vector<Value>>();
    MpCursor c = row.cells;
    c.off = starts[i];
    auto v = readCellValue(c);
    if (!v) return fail(v.error());
    // A single nil part leaves the row without a key, even if the other parts have values.
    if (v->isNull()) return std::optional<std::vector<Value>>();
    values.push_back(std::move(*v));
  }
  return std::optional<std::vector<Value>>(std::move(values));
}

// Row by row (SQLite): the step's one statement for every live row, so the
// storage prepares it once.
Res<void> applyRows(const ChainStep& chunk, storage::Storage& st) {
  std::vector<Value> params;
  return detail::walkChunk(chunk, st, [&](const detail::RowCells& row) -> Res<void> {
    // The vector is shared by all rows of the chunk, so the previous row's values must go first.
    params.clear();
    MpCursor c = row.cells;
    for (uint64_t i = 0; i < row.ncells; ++i) {
      auto v = readCellValue(c);
      if (!v) return fail(v.error());
      params.push_back(std::move(*v));
    }
    auto written = st.query(chunk.replacing() ? chunk.shape->replace_sql : chunk.shape->sql, params);
    if (!written) {
      log::warning(log::Scope::Libqv, "{s}: row {d} of {d} refused: {s} \xe2\x80\x94 sqlite: {s}",
                   {chunk.shape->table, row.idx, chunk.offsets.size(),
                    log::Arg::error(storage::errorName(written.error())), st.errMsg()});
      return fail(written.error());
    }
    return {};
  });
}

}  // namespace

namespace detail {

Res<RowCells> openRow(const ChainStep& chunk, size_t ri) {
  RowCells row;
  // ri is a position in key order, not of arrival: with order 2, 0, 1, position 0 opens the row
  // that arrived third.
  row.idx = chunk.order[ri];
  if (row.idx >= chunk.offsets.size()) return fail(Code::ChainObjectMalformed);
  const size_t off = chunk.offsets[row.idx];
  if (off >= chunk.bytes.size()) return fail(Code::ChainObjectMalformed);
  MpCursor c{chunk.bytes, off};
  auto n = c.readArrayLen();
  if (!n) {
    // A value that does not decode at all fails with the decoder's name.
    if (auto whole = c.valueLen(); !whole) return fail(whole.error());
    return fail(Code::ChainObjectMalformed);
  }
  // The cursor now stands behind the array header, at the first cell, where the other helpers
  // expect it.
  row.cells = c;
  row.ncells = *n;
  return row;
}

// Returns one flag per position, counted from chunk.from. If positions 4 and 9 hold the same key,
// flag 4 is set and 9 is not. The last position wins because sortedByKeys keeps equal keys in
// arrival order.
Res<std::vector<bool>> supersededRows(const ChainStep& chunk) {
  return guardAlloc([&]() -> Res<std::vector<bool>> {
    const StepShape& shape = *chunk.shape;
    std::vector<bool> superseded(chunk.to - chunk.from, false);
    // Without key positions no two rows can be matched, so no flag is set.
    if (shape.key_idx.empty()) return superseded;
    std::vector<size_t> starts;
    // The key's identity bytes of the row at position k of the chunk; false
    // when the row has no key.
    auto identity = [&](size_t k, std::string& out) -> Res<bool> {
      auto row = openRow(chunk, chunk.from + k);
      if (!row) return fail(row.error());
      auto key = keyValues(shape, *row, starts);
      if (!key) return fail(key.error());
      if (!*key) return false;
      out.clear();
      for (const Value& v : **key) appendIdentity(out, v);
      return true;
    };
    // A hash per keyed row, sorted, keeps a whole step's worth of rows at
    // 16 bytes each; only rows whose hashes meet are compared in full.
    std::vector<std::pair<uint64_t, size_t>> hashed;
    hashed.reserve(superseded.size());
    std::string id;
    for (size_t k = 0; k < superseded.size(); ++k) {
      auto keyed = identity(k, id);
      if (!keyed) return fail(keyed.error());
      if (*keyed) hashed.emplace_back(std::hash<std::string_view>{}(id), k);
    }
    std::sort(hashed.begin(), hashed.end());
    std::vector<std::pair<std::string, size_t>> run;
    // Each pass takes the rows a to b that share one hash. Different keys may share it too, so the
    // hash alone never sets a flag.
    for (size_t a = 0, b = 0; a < hashed.size(); a = b) {
      for (b = a + 1; b < hashed.size() && hashed[b].first == hashed[a].first;) ++b;
      if (b - a == 1) continue;
      run.clear();
      for (size_t i = a; i < b; ++i) {
        run.emplace_back(std::string(), hashed[i].second);
        // The identity is built again from the row, because the first pass kept only its hash.
        if (auto keyed = identity(hashed[i].second, run.back().first); !keyed) return fail(keyed.error());
      }
      // Equal keys side by side, in position order: each but the last of
      // its key is superseded.
      std::sort(run.begin(), run.end());
      // With the run (A, 3), (A, 7), (B, 5), only position 3 is flagged: 7 is the last of A, and B
      // stands alone.
      for (size_t i = 0; i + 1 < run.size(); ++i) {
        if (run[i].first == run[i + 1].first) superseded[run[i].second] = true;
      }
    }
    return superseded;
  });
}

bool isTombstone(const StepShape& shape, const RowCells& row) {
  // A row too short to reach the tombstone column is a live row.
  if (!shape.tomb_idx || *shape.tomb_idx >= row.ncells) return false;
  MpCursor c = row.cells;
  for (size_t i = 0; i < *shape.tomb_idx; ++i) {
    if (!c.skipValue()) return false;
  }
  // 0xc0 is MessagePack's nil. Any other value marks a tombstone, even false or 0.
  return !c.atEnd() && c.marker() != 0xc0;
}

bool writesRow(const StepShape& shape, const RowCells& row) {
  // Rows are filtered only when the open tenant's rows alone are wanted. A step without the tenant
  // column, or a row that ends before it, counts as naming no tenant and is written.
  if (!shape.open_only || !shape.tenant_idx || *shape.tenant_idx >= row.ncells) return true;
  // A row that does not decode is written, so that it fails by its name.
  MpCursor c = row.cells;
  for (size_t i = 0; i < *shape.tenant_idx; ++i) {
    if (!c.skipValue()) return true;
  }
  if (c.atEnd() || c.marker() == 0xc0) return true;
  auto name = c.peekStr();
  // Another tenant's name keeps the row out, and so does a cell that is not text, such as a
  // number.
  return name && *name == shape.open_tenant;
}

Res<void> deleteTombstone(storage::Storage& st, const StepShape& shape, const RowCells& row) {
  std::vector<size_t> starts;
  auto key = keyValues(shape, row, starts);
  if (!key) return fail(key.error());
  // A tombstone without a complete key deletes nothing and still succeeds. This also keeps
  // delete_sql from running when the table has no key and the statement is empty.
  if (!*key) return {};
  auto done = st.query(shape.delete_sql, **key);
  if (!done) return fail(done.error());
  return {};
}

}  // namespace detail

Res<StepShape> stepShape(const SeedInput& in, std::vector<std::string> cols, std::optional<std::string_view> vcol,
                         bool is_full) {
  return guardAlloc([&]() -> Res<StepShape> {
    const SeedTable& t = *in.table;
    const Engine engine = in.st->engine();
    // The name is joined into the statements below without quotes, so it is checked before any of
    // them is built.
    if (!validTableName(t.name, engine)) return fail(Code::InvalidName);
    StepShape shape;
    shape.engine = engine;
    const bool open_only = t.tenant_col.has_value() && in.open_rows == OpenRows::alone;
    // Rows of other tenants may share the table in these cases, so a full must not empty all of
    // it. Without a tenant column there is nothing to tell rows apart, and the wipe takes the
    // whole table.
    const bool by_tenant = t.tenant_col.has_value() && (in.multi_tenant || open_only);
    shape.wipe_whole = !by_tenant;
    // These positions are looked up in cols, so this must happen before cols is moved into the
    // shape. Columns that the step does not carry are passed over.
    if (engine == Engine::postgres) {
      for (const std::string& name : t.array_cols) {
        if (auto i = core::indexOf(cols, name)) shape.array_idx.push_back(*i);
      }
      for (const std::string& name : t.geom_cols) {
        if (auto i = core::indexOf(cols, name)) shape.geom_idx.push_back(*i);
      }
    }
    if (engine != Engine::sqlite) {
      for (const VecCol& v : t.vec_cols) {
        if (engine == Engine::duckdb && v.kind == core::VecKind::sparsevec) continue;
        if (auto i = core::indexOf(cols, v.name)) shape.vec_idx.push_back(VecIdx{*i, v.bits, v.kind});
      }
    }
    shape.table = t.name;
    shape.cols = std::move(cols);
    shape.pk = t.pk;
    if (t.tombstone_col) shape.tomb_idx = core::indexOf(shape.cols, *t.tombstone_col);
    // Taken only now that both lists sit in the shape; views made before the move of cols could be
    // left dangling.
    const std::vector<std::string_view> col_views = views(shape.cols), pk_views = views(shape.pk);
    // After a whole wipe no older rows are left to conflict with, so a plain insert is enough.
    // Deltas and wipes by tenant may meet existing rows and need the upsert.
    auto sql = is_full && shape.wipe_whole ? core::chainInsertSql(shape.table, col_views)
                                           : core::chainUpsertSql(shape.table, col_views, pk_views, vcol);
    if (!sql) return fail(sql.error());
    shape.sql = std::move(*sql);
    shape.wipe_sql = "DELETE FROM " + shape.table;
    if (by_tenant) {
      auto wipe = core::deleteByColumnSql(shape.table, *t.tenant_col);
      if (!wipe) return fail(wipe.error());
      shape.wipe_sql = std::move(*wipe);
      // Arguments are added in the order of their placeholders. For tenant a and open tenant o,
      // replaced binds a, then o, while alone binds only o; both then add the IS NULL test, which
      // takes no argument.
      shape.wipe_args.emplace_back(open_only ? in.open_tenant : in.tenant);
      // The open tenant's rows are those that name it or no tenant at all.
      if (in.open_rows != OpenRows::kept && in.open_tenant != in.tenant) {
        // With alone, the statement already names the open tenant, so only the IS NULL test is
        // missing.
        if (!open_only) {
          shape.wipe_sql += " OR ";
          core::appendQuotedIdent(shape.wipe_sql, *t.tenant_col);
          shape.wipe_sql += " = ?";
          shape.wipe_args.emplace_back(in.open_tenant);
        }
        shape.wipe_sql += " OR ";
        core::appendQuotedIdent(shape.wipe_sql, *t.tenant_col);
        shape.wipe_sql += " IS NULL";
      }
    }
    if (open_only) {
      shape.open_only = true;
      shape.tenant_idx = lastIndexOf(shape.cols, *t.tenant_col);
      shape.open_tenant = std::string(in.open_tenant);
    }
    shape.copy = engine != Engine::sqlite;
    if (shape.copy) {
      auto upsert = core::pgUpsertFromCopySql(shape.table, col_views, pk_views, vcol);
      if (!upsert) return fail(upsert.error());
      shape.copy_upsert_sql = std::move(*upsert);
    }
    shape.is_full = is_full;
    for (const std::string& k : shape.pk) {
      auto i = lastIndexOf(shape.cols, k);
      if (!i) {
        // The key is all or nothing: with pk a, b and a step that has only a, key_idx ends empty.
        // Matching on a alone would treat different rows as one.
        shape.key_idx.clear();
        break;
      }
      shape.key_idx.push_back(*i);
    }
    // A second pair of statements without the version column, used for chunks whose replacing()
    // holds. They need the full key, so without it they stay empty.
    if (is_full && !shape.key_idx.empty()) {
      auto replace = core::chainUpsertSql(shape.table, col_views, pk_views, std::nullopt);
      if (!replace) return fail(replace.error());
      shape.replace_sql = std::move(*replace);
      if (shape.copy) {
        auto copy_replace = core::pgUpsertFromCopySql(shape.table, col_views, pk_views, std::nullopt);
        if (!copy_replace) return fail(copy_replace.error());
        shape.copy_replace_sql = std::move(*copy_replace);
      }
    }
    if (!shape.pk.empty()) {
      shape.delete_sql = "DELETE FROM " + shape.table + " WHERE ";
      // One placeholder per key column in pk order: for a, b the condition is a = ? AND b = ?,
      // with both names quoted.
      for (size_t k = 0; k < shape.pk.size(); ++k) {
        if (k > 0) shape.delete_sql += " AND ";
        core::appendQuotedIdent(shape.delete_sql, shape.pk[k]);
        shape.delete_sql += " = ?";
      }
    }
    return shape;
  });
}

ChainStep StepShape::step(std::string_view bytes, std::span<const size_t> offsets, std::span<const size_t> order,
                          size_t from, size_t to, bool first_chunk, std::string& copy_buf) const {
  // The result keeps pointers and views to the shape and the arguments, including the address of
  // copy_buf, and copies no rows.
  return ChainStep{this, bytes, offsets, order, from, to, first_chunk, &copy_buf};
}

Res<void> ChainStep::apply(storage::Storage& st) const {
  return guardAlloc([&]() -> Res<void> {
    // Only the first chunk wipes; a wipe in a later one would remove rows that earlier chunks have
    // already committed.
    if (shape->is_full && first_chunk) {
      std::vector<Value> params;
      for (const std::string& arg : shape->wipe_args) params.push_back(Value::text(arg));
      if (auto wiped = st.query(shape->wipe_sql, params); !wiped) return fail(wiped.error());
    }
    if (!shape->copy) return applyRows(*this, st);
    return detail::applyCopyStep(*this, st);
  });
}

Res<void> runChunk(storage::Storage& st, const ChainStep& chunk) {
  // apply opens no transaction itself. Running it inside this one ties the wipe to the first
  // chunk's rows, so a failure there does not leave the table wiped.
  return st.transaction([&](storage::Storage& s) { return chunk.apply(s); });
}

}  // namespace qv::client::seeding

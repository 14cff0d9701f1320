// Ingest of an answer: the rows of a {"columns","rows"} document upserted
// into a local table with the version guard of chain seeding and, with a
// scope, the scope's rows that the answer did not hold deleted; one
// transaction on the main handle, rolled back whole on any failure.
//
// The scope's condition is the host's SQL. It is prepared inside a DELETE
// and refused when the text holds a second statement; its parameters are
// only ever bound. The seen keys go into the temporary table _qvx_seen,
// made per call as a copy of the key column's type so that every engine
// compares them as the key itself.
#include <string>
#include <vector>

#include "client/names.h"
#include "client/sync_client.h"
#include "client/values.h"
#include "core/chain_upsert.h"
#include "core/json_helpers.h"
#include "platform/log.h"

namespace qv::client {
namespace {

struct IngestCtx {
  std::string_view table;
  const TableState& st;  // the client's state, copied by the caller
  std::vector<std::string_view> cols;
  const json::Array& rows;
  std::optional<std::string_view> vcol;
  const json::Value* scope;
  uint64_t applied = 0;
};

// One answer row as the upsert's parameters: missing cells null, extra ones
// dropped, cells mapped as chain rows are.
Res<std::vector<storage::Value>> rowValues(const json::Array& row, size_t ncols) {
  json::Array cells(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(std::min(row.size(), ncols)));
  cells.resize(ncols);
  auto mapped = core::chainRowParams(cells);
  if (!mapped) return fail(mapped.error());
  std::vector<storage::Value> out;
  out.reserve(ncols);
  for (const json::Value& cell : *mapped) {
    auto v = jsonToStorage(cell);
    if (!v) return unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

Res<void> deleteUnseen(IngestCtx& cx, storage::Storage& s, std::string_view key,
                       const std::vector<storage::Value>& seen) {
  const std::string where = cx.scope->find("where")->asString();
  std::string quoted_key;
  core::appendQuotedIdent(quoted_key, key);
  std::string text = "DELETE FROM ";
  text.append(cx.table).append(" WHERE (").append(where).append(") AND ").append(quoted_key);
  text.append(" NOT IN (SELECT k FROM _qvx_seen)");
  std::vector<storage::Value> params;
  if (const json::Value* p = cx.scope->find("params"); p != nullptr && p->isArray()) {
    params.reserve(p->asArray().size());
    for (const json::Value& v : p->asArray()) {
      auto mapped = jsonToStorage(v);
      if (!mapped) return unexpected(mapped.error());
      params.push_back(std::move(*mapped));
    }
  }
  std::string make = "CREATE TEMP TABLE _qvx_seen AS SELECT ";
  make.append(quoted_key).append(" AS k FROM ").append(cx.table).append(" WHERE 1 = 0");
  for (std::string_view sql : {std::string_view("DROP TABLE IF EXISTS _qvx_seen"), std::string_view(make)}) {
    if (auto r = s.execSimple(sql); !r) return fail(r.error());
  }
  // Checked once the seen-key table exists, since SQLite prepares the text.
  auto single = s.singleStatement(text);
  if (!single) return fail(single.error());
  if (!*single) return fail(Code::MultipleStatements);
  for (const storage::Value& k : seen) {
    if (auto r = s.query("INSERT INTO _qvx_seen (k) VALUES (?)", std::span(&k, 1)); !r) return fail(r.error());
  }
  if (auto r = s.query(text, params); !r) return fail(r.error());
  if (auto r = s.execSimple("DROP TABLE _qvx_seen"); !r) return fail(r.error());
  return {};
}

Res<void> applyIngest(IngestCtx& cx, storage::Storage& s) {
  std::vector<std::string_view> pk(cx.st.pk.begin(), cx.st.pk.end());
  auto sql = core::chainUpsertSql(cx.table, cx.cols, pk, cx.vcol);
  if (!sql) return fail(sql.error());
  // Only a one-column key can be matched against the seen keys.
  const std::optional<size_t> key_at = pk.size() == 1 ? core::indexOf(cx.cols, pk[0]) : std::nullopt;
  std::vector<storage::Value> seen;
  for (const json::Value& row : cx.rows) {
    if (!row.isArray()) continue;
    auto values = rowValues(row.asArray(), cx.cols.size());
    if (!values) return unexpected(values.error());
    if (auto r = s.query(*sql, *values); !r) return fail(r.error());
    if (key_at) seen.push_back((*values)[*key_at]);
    ++cx.applied;
  }
  const json::Value* where = cx.scope != nullptr ? cx.scope->find("where") : nullptr;
  if (where == nullptr || !where->isString() || !key_at) return {};
  return deleteUnseen(cx, s, pk[0], seen);
}

bool isStorageFailure(const Error& e) { return e.is("PrepareFailed") || e.is("BindFailed") || e.is("StepFailed"); }

}  // namespace

// Answers the rows written. Errors, in the order checked: UnknownTable,
// InvalidName, Malformed, SchemaBehind; then MultipleStatements and the
// storage's, with the engine's message in `detail` for PrepareFailed,
// BindFailed and StepFailed.
Res<uint64_t> SyncClient::ingest(std::string_view table, const json::Value& answer, const json::Value* scope,
                                 std::string& detail) {
  return guardAlloc([&]() -> Res<uint64_t> {
    const TableState* found = states.find(table);
    if (found == nullptr) return fail(Code::UnknownTable);
    if (!validTableName(table, st->engine())) return fail(Code::InvalidName);
    const TableState state = *found;
    const json::Value* cols_value = answer.find("columns");
    const json::Value* rows_value = answer.find("rows");
    if (cols_value == nullptr || rows_value == nullptr || !cols_value->isArray() || !rows_value->isArray()) {
      return fail(Code::Malformed);
    }
    IngestCtx cx{table, state, {}, rows_value->asArray(), std::nullopt, scope};
    for (const json::Value& c : cols_value->asArray()) {
      cx.cols.push_back(c.isString() ? std::string_view(c.asString()) : std::string_view());
    }
    if (!cx.cols.empty()) {
      if (state.cols.empty()) return fail(Code::SchemaBehind);
      for (std::string_view c : cx.cols) {
        if (!core::contains(state.cols, c)) return fail(Code::SchemaBehind);
      }
    }
    if (state.version_col && core::contains(cx.cols, std::string_view(*state.version_col))) {
      cx.vcol = *state.version_col;
    }
    auto done = st->transaction([&](storage::Storage& s) -> Res<void> {
      auto r = applyIngest(cx, s);
      if (r) return r;
      const bool engine_said = isStorageFailure(r.error());
      if (engine_said) detail.assign(s.errMsg());
      const std::string_view why = engine_said ? std::string_view(detail) : std::string_view(r.error().name());
      log::warning(log::Scope::Libqv, "ingest {s}: refused \xe2\x80\x94 {s}", {table, why});
      return r;
    });
    if (!done) return unexpected(done.error());
    return cx.applied;
  });
}

}  // namespace qv::client

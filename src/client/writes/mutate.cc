// Optimistic writes: a host write (or a rebased edit) gets its version, its
// mutation envelope and a before-image, changes the local row at once and is
// queued in the outbox, then the outbox is flushed.
//
// The local change and the outbox row are written in one transaction, so a
// failure between them never leaves a local change that is not queued. A
// local change the engine refuses is logged and the write is queued all the
// same; on PostgreSQL and DuckDB the refused statement has aborted the
// transaction, so it is rolled back and the outbox row is written alone. A
// local change that meets a failure of the database (a full disk, a lock
// held elsewhere) is no refusal: the write answers that failure and nothing
// is queued.
#include "client/sql_exec.h"
#include "client/sync_client.h"
#include "client/values.h"
#include "client/writes/wire_clock.h"
#include "client/writes/write_helpers.h"
#include "core/json_text.h"
#include "core/mutation.h"
#include "core/row_plans.h"
#include "core/versions.h"
#include "nats/connection.h"
#include "platform/log.h"

namespace qv::client {
namespace {

core::PkCols keyViews(const std::vector<std::string>& pk) { return core::PkCols(pk.begin(), pk.end()); }

std::string_view strOr(const json::Value* v, std::string_view fallback = {}) {
  return v != nullptr && v->isString() ? std::string_view(v->asString()) : fallback;
}

// Writes the optimistic event to the local table; false when a statement of
// it failed (silent failures of a statement included: they abort a transaction on
// the server engines just the same), the error when the database itself failed.
Res<bool> applyOptimistic(SyncClient& c, const TableState& state, std::string_view table, json::Value& optimistic) {
  const std::string operation(strOr(optimistic.find("operation")));
  json::Value* data = optimistic.isObject() ? optimistic.asObject().find("data") : nullptr;
  if (data == nullptr) return true;
  if (!c.pgArrayFixup(state, *data)) return false;
  const core::PkCols pk = keyViews(state.pk);
  bool tombstoned = false;
  if (state.tombstone_col && data->isObject()) {
    const json::Value* t = data->find(*state.tombstone_col);
    tombstoned = t != nullptr && !t->isNull();
  }
  if (operation == "DELETE" || tombstoned) {
    auto step = core::planDelete(table, pk, *data);
    if (!step) return false;
    if (!*step) return true;
    return ranOrRefused(*c.st, c.stepExec(**step));
  }
  auto step = c.updateOrUpsert(table, state.pk, operation, *data);
  if (!step) return false;
  auto done = c.stepExec(*step);
  if (!done) {
    log::error(log::Scope::Libqv, "optimistic apply of {s} failed: {s} \xe2\x80\x94 sqlite: {s}",
               {table, log::Arg::error(done.error().name()), c.st->errMsg()});
  }
  return ranOrRefused(*c.st, done);
}

// The key as an object naming every key column with a non-null value (a
// scalar stands for the value of a table's one key column); BadKey for any
// other. A key that leaves a column out would write a row under an
// engine-given value that neither the server nor a revert can find.
Res<std::optional<json::Value>> fullKey(const TableState& state, const json::Value& key) {
  if (!key.isObject()) {
    if (state.pk.size() != 1 || key.isNull() || key.isArray()) return fail(Code::BadKey);
    json::Object named;
    named.append(state.pk[0], key);
    return std::optional<json::Value>(json::Value(std::move(named)));
  }
  for (const std::string& column : state.pk) {
    const json::Value* part = key.find(column);
    if (part == nullptr || part->isNull()) return fail(Code::BadKey);
  }
  return std::optional<json::Value>();
}

}  // namespace

Res<std::optional<json::Value>> SyncClient::beforeImage(const TableState& state, std::string_view table,
                                                        const json::Value& key) {
  return guardAlloc([&]() -> Res<std::optional<json::Value>> {
    std::string sql = "SELECT * FROM ";
    core::appendQuotedIdent(sql, table);
    sql += " WHERE ";
    std::vector<storage::Value> params;
    for (size_t i = 0; i < state.pk.size(); ++i) {
      if (i > 0) sql += " AND ";
      core::appendQuotedIdent(sql, state.pk[i]);
      sql += " = ?";
      const json::Value* part = key.isObject() ? key.find(state.pk[i]) : nullptr;
      auto v = jsonToStorage(part != nullptr ? *part : json::Value());
      if (!v) return unexpected(v.error());
      params.push_back(std::move(*v));
    }
    auto rows = st->query(sql, params);
    // A read the database failed says nothing of the row: taken as absent,
    // it would queue a write without its before-image, or have a revert or a
    // rebase judge a row it did not see.
    if (!rows && st->storageFailed()) return fail(rows.error());
    if (!rows || rows->empty()) return std::optional<json::Value>();
    const storage::Row& row = (*rows)[0];
    json::Object image;
    for (size_t i = 0; i < state.cols.size() && i < row.size(); ++i) {
      auto v = core::storageToJson(row[i]);
      if (!v) return fail(v.error());
      image.append(state.cols[i], std::move(*v));
    }
    return std::optional<json::Value>(json::Value(std::move(image)));
  });
}

Res<void> SyncClient::fitsServer(std::string_view payload, std::string_view msg_id) {
  if (t == nullptr) return {};
  const int64_t limit = t->conn().maxPayload();
  if (limit <= 0) return {};
  auto bytes = guardAlloc([&]() -> Res<std::string> {
    auto packed = core::msgpackOfJsonText(payload);
    if (!packed) return fail(packed.error());
    return std::move(*packed);
  });
  if (!bytes) return unexpected(bytes.error());
  if (bytes->size() + msgIdHeaderBytes(msg_id) > static_cast<uint64_t>(limit)) return fail(nats::Error::MaxPayload);
  return {};
}

Res<std::string> SyncClient::mutate(std::string_view table, std::string_view op, const json::Value& key,
                                    const json::Value* values, std::optional<std::string_view> rebase_of) {
  return mutateAt(table, op, key, values, std::nullopt, rebase_of);
}

Res<std::string> SyncClient::mutateAt(std::string_view table, std::string_view op_text, const json::Value& given_key,
                                      const json::Value* values, std::optional<std::string_view> version,
                                      std::optional<std::string_view> rebase_of) {
  const std::optional<std::string_view> op = core::normalizeOp(op_text);
  if (!op) return fail(core::MutationError::UnknownOperation);
  return guardAlloc([&]() -> Res<std::string> {
    const TableState* state = states.find(table);
    if (state == nullptr) return fail(Code::UnknownTable);
    auto named_key = fullKey(*state, given_key);
    if (!named_key) return unexpected(named_key.error());
    const json::Value& key = *named_key ? **named_key : given_key;
    if (auto r = ensureOutbox(); !r) return unexpected(r.error());

    std::string stamp;
    if (!version) {
      const std::string clock = nowWireIsoAt(clock_offset_ms);
      auto next = core::nextVersion(clock, core::maxVersion(last_version, seen_floor));
      if (!next) return fail(next.error());
      if (next->size() > kMaxVersionBytes) return fail(Code::VersionTooLong);
      last_version = *next;
      stamp = std::move(*next);
    } else {
      if (version->size() > kMaxVersionBytes) return fail(Code::VersionTooLong);
      stamp = std::string(*version);
      // Only a real version lifts the clock: any other text of up to 64
      // bytes (say "zzz") would sort after every stamp still to come.
      if (core::isWireVersion(stamp) && core::compareVersions(stamp, last_version) > 0) last_version = stamp;
    }

    json::Object args;
    args.append("principal", json::Value(opts.principal));
    args.append("clientId", json::Value(opts.client_id));
    args.append("table", json::Value(table));
    args.append("op", json::Value(*op));
    args.append("version", json::Value(stamp));
    args.append("key", key);
    json::Array pk_cols;
    for (const std::string& k : state->pk) pk_cols.emplace_back(k);
    args.append("pkCols", json::Value(std::move(pk_cols)));
    args.append("mutationsPrefix", json::Value(subject_mutations_prefix));
    // The values stay the caller's: the payload is written from them as text.
    std::string payload_text;
    auto built = core::buildMutation(json::Value(std::move(args)), values, payload_text);
    if (!built) return fail(built.error());
    json::Value& envelope = *built;

    const std::string subject(strOr(envelope.find("subject")));
    const std::string msg_id(strOr(envelope.find("msgId")));
    const std::string row_id(strOr(envelope.find("id")));
    if (auto fits = fitsServer(payload_text, msg_id); !fits) return unexpected(fits.error());
    auto before = beforeImage(*state, table, key);
    if (!before) return unexpected(before.error());

    json::Value* optimistic = envelope.asObject().find("optimistic");
    json::Value no_event;
    if (optimistic == nullptr) optimistic = &no_event;
    if (state->version_col && optimistic->isObject() && *op != "DELETE") {
      json::Value* data = optimistic->asObject().find("data");
      if (data != nullptr && data->isObject() && data->find(*state->version_col) == nullptr) {
        data->asObject().append(*state->version_col, json::Value(stamp));
      }
    }

    storage::Value params[] = {storage::Value::text(msg_id),
                               storage::Value::text(subject),
                               storage::Value::text(std::move(payload_text)),
                               storage::Value::text(std::string(table)),
                               storage::Value::text(row_id),
                               *before ? storage::Value::text(json::toString(**before)) : storage::Value::null(),
                               storage::Value::integer(wall_ms())};
    // A row already queued under this id may have been sent, by this client
    // or an earlier run: only a new one is known to have no verdict. It is
    // queued by a plain insert, which DuckDB runs several times faster than
    // the upsert.
    auto known = st->query("SELECT 1 FROM _quorvane_outbox WHERE msg_id = ?", std::span(params, 1));
    const bool fresh = known && known->empty();
    // A new write that the flush below sends at once is recorded as possibly
    // sent with its row, so the publish costs no commit of its own; any
    // other as never sent.
    const bool ahead = fresh && flushSendsAtOnce();

    auto queue = [&]() -> Res<void> {
      auto r = st->query(
          fresh ? "INSERT INTO _quorvane_outbox (msg_id, subject, payload, tbl, row_id, before, created_at, attempts)\n"
                  "VALUES (?,?,?,?,?,?,?,0)"
                : "INSERT INTO _quorvane_outbox (msg_id, subject, payload, tbl, row_id, before, created_at, attempts)\n"
                  "VALUES (?,?,?,?,?,?,?,0)\n"
                  "ON CONFLICT(msg_id) DO UPDATE SET attempts = _quorvane_outbox.attempts + 1",
          params);
      if (!r) return fail(r.error());
      if (fresh) {
        if (auto w = ahead ? forgetUnsent(*st, msg_id) : keepUnsent(*st, msg_id); !w) return w;
      }
      // The held edit this write rebases is written: a retry, in this
      // process or the next, keeps its outcome and never writes it again.
      if (rebase_of) {
        const storage::Value ids[] = {storage::Value::text(msg_id), storage::Value::text(std::string(*rebase_of))};
        if (auto w = st->query("UPDATE _qvx_rebase SET rebased_as = ? WHERE msg_id = ?", ids); !w) {
          return fail(w.error());
        }
      }
      return {};
    };

    bool apply_failed = false;
    const bool aborts = st->engine() != storage::Engine::sqlite;
    auto queued = st->transaction([&](storage::Storage&) -> Res<void> {
      // A failure of the database queues nothing: the write answers it.
      auto applied = applyOptimistic(*this, *state, table, *optimistic);
      if (!applied) return unexpected(applied.error());
      apply_failed = !*applied;
      // Rolled back here; the outbox row is then written on its own below.
      if (apply_failed && aborts) return fail(Code::Unknown);
      return queue();
    });
    if (!queued) {
      if (!apply_failed) return unexpected(queued.error());
      if (auto alone = st->transaction([&](storage::Storage&) { return queue(); }); !alone) {
        return unexpected(alone.error());
      }
    }
    if (fresh) {
      outbox_sends.unpublished.insert(msg_id);
      if (ahead) outbox_sends.ahead = msg_id;
    }
    if (st->engine() == storage::Engine::duckdb) echoes.wrote(table, rowKeys(state->pk, &key));

    auto sent = flushOutbox();
    settleAhead();
    if (!sent && !(outbox_sends.no_stream && sent.error().is("NoStreamResponse"))) {
      log::error(log::Scope::Libqv, "mutate: send failed ({s}) \xe2\x80\x94 queued as {s}",
                 {log::Arg::error(sent.error().name()), msg_id});
    }
    return msg_id;
  });
}

}  // namespace qv::client

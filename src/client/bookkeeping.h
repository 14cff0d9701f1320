// The client's bookkeeping tables in the replica database, created by the
// schema pass and rerun at every pass (every statement is idempotent):
//
//   _qvx_stream_seq   stream TEXT PRIMARY KEY, last_seq INTEGER NOT NULL,
//                     created TEXT (added later)
//   _qvx_inbox        held events: id (auto-increment; a BIGSERIAL on
//                     PostgreSQL, the sequence _qvx_inbox_seq on DuckDB), tbl,
//                     lsn, ev, reason, held_at, attempts; index
//                     _qvx_inbox_tbl (tbl, lsn)
//   _qvx_generations  one row per seeded (tbl, tenant): watermark,
//                     cutoff_lsn, seed_epoch, anchor_stream, anchor_seq,
//                     shared_seq
//   _qvx_shape        tbl TEXT PRIMARY KEY, key_shape, type_shape
//   _qvx_outcomes     settled writes' outcomes until a reply hands them
//                     over: id (auto-increment, as _qvx_inbox's; on DuckDB
//                     from the same sequence), outcome (its JSON text)
//   _qvx_rebase       stale updates held for a rebase until their outcome is
//                     kept: id (auto-increment, as _qvx_outcomes'), msg_id,
//                     tbl, row_key, vals, before_row (JSON texts), version,
//                     sent_version, rebased_as (the new write's message id
//                     once written)
//   _qvx_unsettled    sent writes of a table dropped or emptied meanwhile,
//                     or of a tenant left, until their verdict keeps their
//                     outcome: msg_id TEXT PRIMARY KEY, tbl, version, cols
//                     (JSON array of the written columns), reason (the
//                     "lost" reason when the server did not apply it),
//                     parked_at (added later: wall-clock ms when the write
//                     began to wait; NULL in an older row until read)
//   _qvx_unsent       queued writes never handed to a publish, or whose
//                     every publish stored nothing: msg_id TEXT PRIMARY KEY.
//                     A queued write not listed may have been sent; so are
//                     the rows of an outbox older than this table read.
//   _qvx_tenants      tenant TEXT PRIMARY KEY: the tenants whose rows the
//                     replica may hold, recorded before any of them arrive
//                     and deleted as the last step of a leave
//                     (schema/held_tenants.cc); made at the first pass
//   _qvx_rekeyed      one row per (tbl, stream) of a table re-keyed upstream
//                     until a chain cut at or past mark seeds it: mark (the
//                     stream sequence past every event of the old key; NULL
//                     until read)
//   _qvx_rekeyed_events  events of such a table past its mark, applied
//                     once the chain is: id (auto-increment, as
//                     _qvx_outcomes'), tbl, stream, seq, ev (JSON text)
//
// INTEGER columns become BIGINT on the server engines (sql_exec.h).
#pragma once
#include "client/error.h"
#include "storage/storage.h"

namespace qv::client {

Res<void> ensureInbox(storage::Storage& st);
Res<void> ensureShape(storage::Storage& st);
Res<void> ensureOutcomes(storage::Storage& st);
Res<void> ensureRebase(storage::Storage& st);
Res<void> ensureUnsettled(storage::Storage& st);
Res<void> ensureTenants(storage::Storage& st);
Res<void> ensureUnsent(storage::Storage& st);
Res<void> ensureRekeyed(storage::Storage& st);

}  // namespace qv::client

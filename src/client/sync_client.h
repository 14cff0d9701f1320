// The sync client: the whole state of one client (its two handles on the
// local replica, the copied options, the names taken from the protocol
// grammar, the NATS transport, and the per-table, per-stream, write and
// serving state the roles keep in it), with its construction and teardown.
//
// Life cycle:
//
//   SyncClient::init --databases, grammar, dial--> connected record
//   record --releaseHandles--> NATS side gone (maps, storages, names stay)
//   record --destructor (deinit)--> releaseHandles, maps, ro, st, freed
//
// init either returns a fully built, connected client or leaves nothing
// behind. The connection may drop and come back under the NATS client's
// reconnect policy; st, ro and t stay the same objects for the record's life.
//
// Threads: one host thread at a time runs every method, except wake() and
// isRevoked(), which any thread may call while the handle table keeps the
// record alive (they read tail_inbox and revoked and count wakes atomically;
// woken is an event of its own; t stays the same object
// until the record is torn down).
// Errors: client::Error by name (error.h).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apply/bulk_rows.h"
#include "apply/echo_keys.h"
#include "apply/held_index.h"
#include "apply/stats.h"
#include "client/error.h"
#include "client/ledger.h"
#include "client/options.h"
#include "client/ordered_map.h"
#include "client/startup.h"
#include "core/json_helpers.h"
#include "jetstream/kv.h"
#include "jetstream/kv_watch.h"
#include "jetstream/pull.h"
#include "jetstream/transport.h"
#include "nats/subscription.h"
#include "platform/heap_text.h"
#include "platform/json.h"
#include "platform/task.h"
#include "poll/pending.h"
#include "poll/reports.h"
#include "schema/migration.h"
#include "schema/table_state.h"
#include "seeding/open_gap.h"
#include "seeding/rekey_wait.h"
#include "seeding/seed_input.h"
#include "seeding/step_shape.h"
#include "storage/replica_lock.h"
#include "storage/storage.h"
#include "tails/tail.h"
#include "writes/write_state.h"

namespace qv::jetstream {
class ObjectPull;
}

namespace qv::client {

struct PlannedBatch;
namespace seeding {
struct Manifest;
}

// An owned object whose address another thread reads atomically.
template <class T>
class SharedOwner {
 public:
  SharedOwner() = default;
  SharedOwner(const SharedOwner&) = delete;
  SharedOwner& operator=(const SharedOwner&) = delete;
  ~SharedOwner() { reset(); }
  T* get() const { return p_.load(std::memory_order_acquire); }
  explicit operator bool() const { return get() != nullptr; }
  T* operator->() const { return get(); }
  void reset(std::unique_ptr<T> next = nullptr) { delete p_.exchange(next.release(), std::memory_order_acq_rel); }

 private:
  std::atomic<T*> p_{nullptr};
};

// A subscription ended with deinit() (it unsubscribes) rather than deleted.
struct SubscriptionEnd {
  void operator()(nats::Subscription* sub) const {
    if (sub != nullptr) sub->deinit();
  }
};
using SubscriptionPtr = std::unique_ptr<nats::Subscription, SubscriptionEnd>;

class SyncClient {
 public:
  // ---- construction and teardown (sync_client.cc) ----
  // Opens the databases, checks the grammar, connects; blocks until the
  // connection is up, closed or failed. Errors pass unchanged (OpenFailed,
  // GrammarMismatch, GrammarKeyMissing, AuthorizationViolation, ...).
  static Res<std::unique_ptr<SyncClient>> init(Options opts);
  // A client on a storage already open, with the grammar loaded and no NATS
  // side: for exercising the SQL roles without a server.
  static Res<std::unique_ptr<SyncClient>> offlineForTest(Options opts, std::unique_ptr<storage::Storage> st);
  // The teardown of deinit: releaseHandles, the maps, ro, then st.
  ~SyncClient();
  SyncClient(const SyncClient&) = delete;
  SyncClient& operator=(const SyncClient&) = delete;
  // Ends every NATS-side object, subscriptions before the transport, pull
  // subscriptions before their shared inbox; keeps maps, storages, names.
  void releaseHandles();

  // ---- cross-thread (sync_client.cc) ----
  // Ends the poll step's wait early: a pull waiting on the tail inbox, the
  // wait of a poll with nothing to pull or whose step failed, or the wait on
  // a closed or reconnecting connection; the waits of the poll's own
  // requests end too, and what they asked is taken up by a later poll (see
  // nats::RequestScope). A wake-up that finds no wait ends the next. Also
  // ends the host's request (Interrupted). A sync or a flush goes on.
  void wake() noexcept;
  // The client is closing: what the running call asks of the server ends
  // (Interrupted), and it asks nothing more, where it runs in a
  // nats::RequestScope on end_count (as every exported call does). As wake()
  // otherwise; may come again and again.
  void end() noexcept;
  // Whether end() came: what the running call asked since may have been cut.
  bool ending() const noexcept { return end_count.load(std::memory_order_acquire) != 0; }
  bool isRevoked() const noexcept { return revoked.load(std::memory_order_relaxed); }
  // Whether the server can answer now (connected, nothing left unanswered
  // since it last sent); no request is worth its wait otherwise. The host's
  // thread only, like the rest.
  bool serverAnswering();

  // ---- grammar (grammar.cc) ----
  // The hash check against opts.grammar_hash, then the grammar names.
  Res<void> loadGrammar();

  // ---- SQL on the replica (sql_exec.cc) ----
  // One migration, drop or seeding statement; a plain "DROP TABLE IF EXISTS"
  // cascades on PostgreSQL and DuckDB.
  Res<void> execSql(storage::Storage& on, std::string_view sql);

  // ---- schema: descriptors, routes, migration, drops (schema/*.cc) ----
  // Adds a table to `followed` once; the empty name changes nothing.
  Res<void> follow(std::string_view table);
  // Whether `list` holds an entry byte-equal to `table`.
  static bool follows(const std::vector<std::string>& list, std::string_view table);
  // The CDC stream of a tenant: cdc_public for the open tenant, else cdc_prefix + tenant.
  Res<std::string> routeFor(std::string_view tenant_name) const;
  // A table's routes: every usable tenant's stream when tenant-scoped, else cdc_public alone.
  Res<std::vector<std::string>> routesFor(bool scoped);
  // The tenants whose streams feed a table: `tenants`, or `open_tenants` when not tenant-scoped.
  const std::vector<std::string>& tenantsFor(const TableState& state) const;
  // Tenant-scoped and the client holds two or more tenants.
  bool multiTenant(const TableState& state) const;
  // Appends `text` unless an entry is byte-equal to it.
  static Res<void> appendUnique(std::vector<std::string>& list, std::string_view text);
  // Bytewise order of sorted name lists, a proper prefix first.
  static bool lessStr(std::string_view x, std::string_view y);
  // Hook: these streams gained or lost a table, so their consumers' filters are stale.
  void routesChanged(const std::vector<std::string>& streams);
  // Routes every tenant-scoped table to the current tenants' streams (none
  // for on-demand tables); streams whose tables changed get new consumers.
  Res<void> refreshRoutes();
  // Whether any table state reads `stream` (a route or the shared route).
  bool readsStream(std::string_view stream) const;
  // Adds a tenant whose stream is readable, then syncs schemas and seeds;
  // the membership stays when those fail (schema/membership.cc).
  Res<void> join(std::string_view tenant_name);
  // Drops a tenant: its rows, generations, anchors, held events, queued
  // writes, edits held for a rebase and not written yet, tail and stream
  // position leave the replica, its record in _qvx_tenants last.
  Res<void> leave(std::string_view tenant_name);
  // ---- tenants the replica holds (schema/held_tenants.cc) ----
  // The tenants recorded in _qvx_tenants; on a replica without the table,
  // those its generations and stream positions name, recorded in a new one.
  Res<std::vector<std::string>> heldTenants();
  // The tenants other than the open one that _qvx_generations and
  // _qvx_stream_seq name; none for a table that does not exist.
  Res<std::vector<std::string>> tenantsOfOldReplica();
  // Records each name in one transaction, after heldTenants (which makes the table).
  Res<void> recordTenants(const std::vector<std::string>& names);
  // The tenant's record goes: the last step of its leave.
  Res<void> forgetTenant(std::string_view tenant_name);
  // After the first pass read the list: the held tenants it no longer names
  // become departed_tenants (none when the principal has no tenant at all),
  // and the new ones are recorded.
  Res<void> noteMembership();
  // Leaves every departed tenant as leave() does; called after a schema
  // pass that read every followed table's descriptor (else it waits for a
  // later sync). A failure keeps the rest for the next sync or process.
  Res<void> leaveDeparted();
  // Migrates the table, resets what the result asks for, builds or refreshes its state.
  Res<void> applyDescriptor(std::string_view table, const json::Value& desc);
  // Watermarks, held events, queued writes, held edits and the re-seed after a migration result.
  Res<void> afterMigration(std::string_view table, Migration m);
  // Drops the table's watermarks and asks for a re-seed when the descriptor's epoch rose.
  Res<void> reseedIfEpochMoved(std::string_view table, int64_t epoch);
  // The table's seed anchors from _qvx_generations, one per stream at its highest sequence.
  Res<void> loadAnchors(std::string_view table);
  // Brings the local table to the descriptor on `on`; SchemaUnusable without a column list.
  Res<Migration> migrateTable(storage::Storage& on, std::string_view table, const json::Value& desc);
  // The drops and creates that bring the table's secondary indexes to `want`.
  Res<json::Value> indexPlan(storage::Storage& on, std::string_view table, const json::Value& want);
  // Runs indexPlan's drops, then (unless drops_only) its creates.
  Res<void> syncIndexes(storage::Storage& on, std::string_view table, const json::Value& want, bool drops_only);
  // Drops <table>_view and creates it again over the shown columns.
  Res<void> syncView(storage::Storage& on, std::string_view table, const std::vector<std::string>& names);
  // Removes the table's held events, queued writes, held edits, view, table and state,
  // then rebuilds the followed tables whose foreign keys name it.
  Res<void> dropLocalTable(std::string_view table);
  // Which of a table's queued writes and held edits a discard takes, by the
  // write's data and key (JSON objects; null when absent) and its row's
  // before-image (JSON text; SQL NULL for a new row).
  using WriteFilter =
      std::function<bool(const json::Value* data, const json::Value* key, const storage::Value& before)>;
  // Takes the table's queued writes and its edits held for a rebase and not
  // written again (those `only` selects; every one without it), all in one
  // transaction. A write never handed to a publish and a held edit are lost
  // with `reason`; a write that may have been sent waits in _qvx_unsettled
  // for its verdict, looked up at once, and keeps `reason` should the server
  // not apply it. A failure leaves every one of them in place.
  Res<DiscardedWrites> takeOutWrites(std::string_view table, std::string_view reason, const WriteFilter& only = {});
  // takeOutWrites for a table dropped or reset (reason "table_<why>":
  // "dropped", "rekeyed" or "emptied"), logged. Best effort: a failure is a
  // warning.
  void discardWrites(std::string_view table, std::string_view why);
  // takeOutWrites of the writes of a tenant left: those whose data, key or
  // before-image hold the tenant in the table's tenant column (reason
  // "tenant_left"). The local rows went with the leave.
  Res<DiscardedWrites> discardTenantWrites(std::string_view table, std::string_view column,
                                           std::string_view tenant_name);
  // SQLite: applies again the descriptor of every followed table whose
  // foreign key names `parent`, which is no longer local.
  Res<void> rebuildChildrenOf(std::string_view parent);
  // Array and vector values of a row as the server engine's literals, in place.
  Res<void> pgArrayFixup(const TableState& state, json::Value& data) const;

  // ---- schema sync pass and live schema watch (schema/sync_pass.cc, schema/schema_watch.cc) ----
  // Starts the live watch when there is none, then reads, applies and
  // completes: every followed table's descriptor, the bookkeeping tables,
  // one replay of held events. Fails on the first failure that ends it.
  Res<void> syncSchemas();
  // Follows every key of the schemas bucket; a failed listing is logged and
  // changes nothing.
  Res<void> refreshFollowed();
  // Applies the descriptor changes the watch delivered since the last call,
  // without blocking, then reads again the descriptors a pass could not read
  // (one failed read at most); replays held events after any, and runs the
  // seeding pass when one is pending. A lost watch is replaced after a full pass.
  Res<void> drainSchemaWatch(std::vector<std::string>* changed, std::vector<std::string>* seeded);
  // Opens the schemas bucket and an updates-only watch of all its keys.
  Res<void> startSchemaWatch();
  // The full pass after a new watch started; a failure ends the watch again.
  Res<void> passAfterNewWatch();
  // Reads the descriptors in schemas_unread again, in order, until a read
  // fails; applies those read (adding to `applied`) and forgets them.
  Res<void> rereadSchemas(uint64_t& applied);

  // gapAndSeed (seeding group), or the stand-in a test put in seeding_pass_for_test.
  Res<void> runSeedingPass(std::vector<std::string>* seeded);

  // ---- bookkeeping tables (bookkeeping.cc) ----
  // The whole creation step of the schema pass: stream positions, held
  // events, generations (with the old table's conversion), shapes, outcomes
  // and held rebases (whose entries are then loaded once).
  Res<void> ensureBookkeeping();
  Res<void> ensureGenerations();
  Res<void> convertGenerations(bool has_epoch);

  // ---- stream positions (positions.cc) ----
  Res<uint64_t> storedSeq(std::string_view stream);
  Res<void> persistSeq(std::string_view stream, uint64_t seq);
  Res<std::optional<std::string>> storedCreated(std::string_view stream);
  Res<void> persistCreated(std::string_view stream, std::string_view created);

  // ---- planned steps and the outbox table (writes/steps.cc) ----
  // Runs {"sql","params"} on st; its rows or the storage's error.
  Res<storage::Rows> stepExec(const json::Value& step);
  // The plan that writes a row: an update when op is "UPDATE" and the row
  // exists, else an upsert.
  Res<json::Value> updateOrUpsert(std::string_view table, const std::vector<std::string>& pk, std::string_view op,
                                  const json::Value& data);
  Res<void> ensureOutbox();

  // ---- writes and verdicts (writes/*.cc) ----
  // One host or rebased write: versioned, applied locally, queued and flushed;
  // answers its message id (UnknownOperation, UnknownTable, VersionTooLong,
  // KeyChange, storage errors). `rebase_of`: the held edit this write
  // rebases, whose row in _qvx_rebase records the new message id in the
  // transaction that queues it.
  Res<std::string> mutateAt(std::string_view table, std::string_view op, const json::Value& key,
                            const json::Value* values, std::optional<std::string_view> version,
                            std::optional<std::string_view> rebase_of = std::nullopt);
  // mutateAt with a stamped version.
  Res<std::string> mutate(std::string_view table, std::string_view op, const json::Value& key,
                          const json::Value* values, std::optional<std::string_view> rebase_of = std::nullopt);
  // The local row of `key` as {column: value}, none when absent or when the
  // engine refuses the read; a failure of the database is the error.
  Res<std::optional<json::Value>> beforeImage(const TableState& state, std::string_view table, const json::Value& key);
  // Sends the queued writes not sent in the last 5 s; answers how many went out.
  Res<uint64_t> flushOutbox();
  // One payload's JSON text as MessagePack through JetStream, deduplicated by
  // msg_id. `may_be_stored` is made true once a stream may hold it; left
  // false by a failure, it says the write did not reach the server.
  Res<void> publishEnvelope(std::string_view subject, std::string_view payload, std::string_view msg_id,
                            bool& may_be_stored);
  // ---- whether a queued write was handed to a publish (writes/unsent.cc) ----
  // Makes _qvx_unsent and reads it into outbox_sends.unpublished, once in
  // the client's life (after the outbox exists).
  Res<void> loadUnsent();
  // Whether the flush right after a write would send it: the server
  // answers, no rate-limit hold lasts and the last publish found a stream.
  bool flushSendsAtOnce();
  // Records on `on` that a queued write was never handed to a publish.
  Res<void> keepUnsent(storage::Storage& on, std::string_view msg_id);
  // Takes a write known unsent off the record on `on`, in the transaction
  // that takes it out of the outbox.
  Res<void> forgetUnsent(storage::Storage& on, std::string_view msg_id);
  // Called just before a write's publish: the record that it may be sent
  // is committed first. An error leaves it unsent, and not to be published.
  Res<void> handOver(std::string_view msg_id);
  // A publish that stored nothing (refused before it went out, or no
  // stream): the write counts as never sent again.
  void neverSent(std::string_view msg_id);
  // After the flush that followed a write: the write recorded ahead as
  // possibly sent and not handed to a publish is recorded as never sent.
  void settleAhead();
  // MaxPayload when the payload text, sent as MessagePack with its message
  // id, is larger than the server takes.
  Res<void> fitsServer(std::string_view payload, std::string_view msg_id);
  // Settles a queued write that can never be sent as lost: its local change
  // reverted, its row deleted, its outcome noted with `reason`.
  Res<void> loseQueued(const storage::Row& row, std::string_view reason);
  // loseQueued, or, when the database fails (or already failed in this
  // flush or drain: `failing`), the write kept in waiting_losses and false.
  Res<bool> loseOrWait(const storage::Row& row, std::string_view reason, bool& failing);
  // Loses the writes that wait in waiting_losses, oldest first, until one
  // meets the database's failure again; answers how many were lost.
  Res<uint64_t> settleWaitingLosses(bool& failing);
  // The local GC watermark, none without a usable one.
  std::optional<std::string> gcWatermark();
  // Subscribes to this principal's acknowledgement subjects once.
  Res<void> subscribeVerdicts();
  // Reads and settles arrived verdicts; answers how many settled (Revoked on
  // the revocation marker).
  Res<uint64_t> drainVerdictsWith(uint64_t wait_ms, uint64_t per_msg_ms);
  // Settles one verdict body for a write; true when it counts as settled.
  Res<bool> settleVerdict(std::string_view msg_id, std::string_view body);
  // settleVerdict, or, when the database fails (or already failed in this
  // drain: `failing`), the verdict kept in waiting_verdicts and false.
  // `again` for a verdict that waited already (logged at info, not warning).
  Res<bool> settleOrWait(std::string_view msg_id, std::string_view body, bool& failing, bool again);
  // Settles the verdicts that wait, oldest first, until one meets the
  // database's failure again; answers how many settled.
  Res<uint64_t> settleWaitingVerdicts(bool& failing);
  // Looks up, a few at a time, the verdicts stored_lookups lists (listing
  // them once after the start and after each return of the connection) and
  // settles those found as settleOrWait does; answers how many settled.
  // Revoked when the revocation marker is found.
  Res<uint64_t> settleStoredVerdicts(bool& failing);
  // The message stored on `subject` of the verdicts stream, asked of the
  // stream with a short wait; a look-up left unanswered puts the later ones
  // off for a back-off (see lookupsDue), an answer ends the back-off.
  Res<StoredLookup> lookUpStored(std::string_view subject);
  // Whether the back-off of an unanswered look-up is over.
  bool lookupsDue();
  // Undoes a queued write's local change while the row still shows it;
  // false when the engine refused the restoring statement (passed over), the
  // error when the database failed (the settle waits).
  Res<bool> revertOptimistic(const storage::Row& row);
  // Deletes a queued write's local row while it still shows the write; false
  // when the engine refused the delete (passed over), the error when the
  // database failed.
  Res<bool> removeOptimistic(const storage::Row& row);
  // The rebase entry of a queued stale update; none for a write that cannot
  // be rebased (an insert or delete, a table without a version column).
  Res<std::optional<Rebase>> rebaseEntry(const storage::Row& row);
  // The outcome object of a write as JSON text: msgId, version, table, the
  // written columns but the table's version column, outcome, then `extra` in
  // order (a repeated key replaces the earlier value).
  std::string outcomeText(std::string_view msg_id, std::string_view version, std::string_view table,
                          const std::vector<std::string>& columns, std::string_view outcome,
                          std::vector<std::pair<std::string, json::Value>> extra = {});
  // A "lost" outcome's text, with the reason and every written column as lost.
  std::string lostText(std::string_view msg_id, std::string_view version, std::string_view table,
                       const json::Value* data, std::string_view reason);
  // Makes _qvx_outcomes, _qvx_rebase and _qvx_unsettled, and reads the
  // last, once in the client's life, outside any transaction: a settle may
  // come before the first schema pass (a flush on a replica an older
  // library made).
  Res<void> readyOutcomes();
  // Keeps an outcome text until a reply hands it over; on `on`, inside the
  // settle's transaction, so the outcome stands exactly when the settle does.
  Res<void> keepOutcome(storage::Storage& on, std::string_view text);
  // Keeps a held entry in _qvx_rebase; on `on`, inside the transaction that
  // settles its stale verdict.
  Res<void> keepRebase(storage::Storage& on, std::string_view msg_id, const Rebase& entry);
  // Reads the entries an earlier process left in _qvx_rebase into `rebase`,
  // once in the client's life (after the table states are built).
  Res<void> loadRebase();
  // Keeps a held entry's outcome and removes its row, in one transaction;
  // true (done) when both stand.
  Res<bool> finishRebase(std::string_view msg_id, std::string_view outcome);
  // Reads the message ids of _qvx_unsettled (made when missing) into
  // `unsettled`; once in the client's life, with readyOutcomes.
  Res<void> loadUnsettled();
  // Keeps a sent write of a table dropped or emptied, or of a tenant left,
  // in _qvx_unsettled; on `on`, inside the transaction that takes it out of
  // the outbox. `reason`: its "lost" reason, should the server not apply it;
  // `parked_at`: the wall clock now.
  Res<void> keepUnsettled(storage::Storage& on, std::string_view msg_id, std::string_view table,
                          std::string_view version, const json::Value* data, std::string_view reason,
                          int64_t parked_at);
  // A write kept in _qvx_unsettled, once its transaction stands: it waits.
  void noteUnsettled(std::string_view msg_id, int64_t parked_at);
  // Settles a write kept in _qvx_unsettled by its verdict: its outcome kept
  // and its row deleted in one transaction. False when msg_id names no such
  // write.
  Res<bool> settleUnsettled(std::string_view msg_id, const json::Value& verdict);
  // Lists the writes in _qvx_unsettled for the drains' look-ups of their
  // verdicts (those not listed already go last).
  Res<void> lookUpUnsettled();
  // Deletes a write's row from _qvx_unsettled and keeps `outcome` (when
  // given) in one transaction, then forgets the write; true.
  Res<bool> closeUnsettled(std::string_view msg_id, const std::optional<std::string>& outcome);
  // Lists a write waiting in _qvx_unsettled lost with `reason`, its verdict
  // no longer to come; false when msg_id names no such write.
  Res<bool> loseUnsettled(std::string_view msg_id, std::string_view reason);
  // ---- how long an unsettled write waits (writes/verdict_bound.cc) ----
  // The wall-clock time past which the verdict of the write waiting in
  // _qvx_unsettled can no longer come; none while the bound is not read
  // yet, or for an id that is not waiting.
  std::optional<int64_t> verdictDeadline(std::string_view msg_id) const;
  // Reads the bound from the mutation and verdicts streams' info; an error
  // when the server left a question unanswered.
  Res<void> readVerdictBound();
  // The drain's check: each waiting write past its deadline is looked up
  // once more on the verdicts stream, settled by a verdict found, else
  // listed lost ("no_verdict"). A few per drain; nothing when none is due.
  // Answers how many settled.
  Res<uint64_t> settleOverdue(bool& failing);
  // Sets purge_requested when the revocation body asks for it.
  void notePurge(std::string_view body);
  // Marks the client revoked (and says so once in the log).
  void hangUpRevoked();
  // Revoked when a revocation marker is stored for this principal; a
  // look-up left unanswered is made again by a later drain.
  Res<void> probeRevoked();
  // Revoked for a revoked client; the first refusal closes the connection.
  Res<void> refuseIfRevoked();
  // One pass over the stale updates held for rebase; never fails.
  void drainRebase();
  // One held entry; true when it is done and may be removed.
  Res<bool> tryRebase(std::string_view msg_id);
  // One read-only host query on ro, its reply {"columns":[...],"rows":[[...]...]}
  // written into `reply` row by row as the engine steps them. On a failure
  // `reply` holds a part of the text, which the caller drops.
  Res<void> query(std::string_view sql, const json::Value* params, platform::HeapText& reply);

  // ---- apply: events, held events, batches (apply/*.cc) ----
  // (`changed`: tables an event landed in, each once; nullptr reports none.)
  // One event on st: gated, applied, SchemaBehind/FkHeld/BehindHeld or an error.
  Res<void> applyEvent(std::string_view table, const json::Value& ev, std::string_view stream, uint64_t seq,
                       int64_t replay_id = 0);
  // Raises seen_floor to the row's version when that sorts after it.
  Res<void> feedFloor(const std::optional<std::string>& version_col, const json::Value& data);
  // Raises seen_floor to `version` (a wire or PostgreSQL timestamp text,
  // normalised) when that sorts after it. Any other text leaves the floor:
  // it would sort after every stamp still to come.
  Res<void> raiseFloor(std::string_view version);
  // The storage's last error names a foreign key.
  bool fkRefused() const;
  // Writes the event into _qvx_inbox with `reason` and notes its keys held.
  Res<void> holdEvent(std::string_view table, const json::Value& ev, std::string_view reason);
  // Replays held events in up to 16 passes; every failure is absorbed.
  void retryHeld(std::vector<std::string>* changed);
  // One replay pass: rows applied, dropped and read.
  Res<HeldPass> retryHeldPass(std::vector<std::string>* changed);
  // Applies and acknowledges one fetched batch; returns the events offered.
  Res<uint64_t> applyBatch(std::vector<std::string>* changed, std::string_view stream,
                           std::span<jetstream::JetStreamMessage> messages, uint64_t last, uint64_t& max_seq);
  // Keeps the pending count of the stream's latest batch for the heartbeat.
  void notePending(std::string_view stream, uint64_t pending);
  // DuckDB: one attempt's batch as planned bulk groups, singles and drops,
  // inside the open transaction on `on`; the position stored with it.
  Res<void> applyBatchPlanned(PlannedBatch& batch, storage::Storage& on);
  // For each of the table's columns in DuckDB's order, its index in `cols`;
  // none when the table is not followed or `cols` is not exactly its columns.
  Res<std::optional<std::vector<size_t>>> appendOrder(storage::Storage& on, std::string_view table,
                                                      const std::vector<std::string_view>& cols);

  // ---- tails: streams, consumers, health, dark streams, admission (tails/*.cc) ----
  // The streams the table states read, each once: first every table's public
  // route and shared route, then every other route.
  Res<std::vector<std::string>> cdcStreams() const;
  // The filter subjects of a consumer on `stream`, table by table.
  Res<std::vector<std::string>> cdcFilters(std::string_view stream);
  // False, with one warning per name for the client's life, when a tenant
  // name is no single subject token: it would widen a filter or a stream name.
  bool tenantUsable(std::string_view tenant_name);
  // The pull inbox of all tails, made on first use and kept until dropTails.
  Res<jetstream::PullInbox*> tailInbox();
  // A new pull consumer on `stream` from the stored position, on `shared`
  // (nullptr: an inbox of its own). A create left unanswered before is
  // looked for by name: taken when it would be made the same, else deleted
  // first. Errors of the position read, of that delete and of the consumer's
  // creation; nothing logged on failure.
  Res<std::unique_ptr<jetstream::PullSubscription>> openConsumer(std::string_view stream, uint64_t inactive_ns,
                                                                 jetstream::PullInbox* shared);
  // The stream's tail, opened when it has none. The pointer stays valid
  // until the tail list next changes.
  Res<Tail*> tailFor(std::string_view stream);
  // A fresh consumer for the tail; on failure the old one stays in place.
  Res<void> reopenTail(Tail& tail);
  // Drops the stream's tail (a warning), so the next poll opens a new one.
  void dropTail(std::string_view stream);
  // Deletes the tail's consumer on the server when it answers; a failure
  // leaves it to its inactive threshold.
  void retireConsumer(const Tail& tail);
  // Every tail, then the tail inbox.
  void dropTails();
  // The idle check of a tail; every failure is folded into the result.
  // `seen`: the caller's last delivery from the consumer, when it knows it.
  TailHealth tailHealth(std::string_view stream, std::string_view consumer, uint64_t pos, int64_t idle_ms,
                        std::optional<LastDelivery> seen = std::nullopt);
  // The index of the first message after a hole the stream no longer holds.
  // A jump asked about when the stream's info cannot be read counts as a
  // hole, and sets `unread` (when given).
  std::optional<size_t> firstHole(std::string_view stream, std::span<const jetstream::JetStreamMessage> messages,
                                  uint64_t position, bool* unread = nullptr);
  // The stream's first sequence; UINT64_MAX when its info cannot be read.
  uint64_t streamFirst(std::string_view stream);
  // Sets the stream aside (warning the first time), doubling its backoff, and drops its tail.
  void markDark(std::string_view stream, const Error& err);
  // A request's error that says nothing of what was asked about: the server
  // did not answer in time, or a wake ended the wait. Asked again later.
  static bool leftForLater(const Error& err);
  // markDark, unless the error is left for later: then only the tail goes,
  // and the next poll opens one again.
  void darkOrLater(std::string_view stream, const Error& err);
  // Set aside and its retry time has not come.
  bool isDark(std::string_view stream) const;
  // Forgets a dark stream ("readable again") and asks for a seeding pass.
  void clearDark(std::string_view stream);
  // The tenants behind the dark streams, in the order they were set aside.
  Res<std::vector<std::string>> unreadableTenants() const;
  // Those, then the tenants behind the resting streams: whose rows a poll
  // does not follow now.
  Res<std::vector<std::string>> unfollowedTenants() const;
  // The tenant a change stream carries: the open tenant for the public one.
  std::string tenantOfStream(std::string_view stream) const;
  // The rest of the stream's batch met `err`: the tail is dropped and that
  // rest kept, to be tried again after 1 s (out of memory to keep it: the
  // next poll opens a new tail).
  void restTail(std::string_view stream, const Error& err, std::vector<jetstream::JetStreamMessage> batch);
  // The stream's flow, made on first use; valid until the next flow is made.
  Res<Flow*> flowFor(std::string_view stream);
  // Empties the stream's flow when it has one.
  void resetFlow(std::string_view stream);
  // Admits one fetched batch of `stream` from `consumer`: moves out, in
  // order, the messages still to apply; acknowledges redeliveries once; skips
  // stragglers; stops at a lost delivery and sets the flow's gap. What is
  // not moved out stays unacknowledged in `messages`.
  Res<std::vector<jetstream::JetStreamMessage>> admit(std::string_view stream, std::string_view consumer,
                                                      std::span<jetstream::JetStreamMessage> messages);

  // ---- seeding: chains and the seeding pass (seeding/*.cc) ----
  // What the seeding pieces read of a followed table (a copy of its state).
  seeding::SeedTable seedTable(std::string_view table, const TableState& state) const;
  // The seeding pieces' input for one table of one tenant's chain; borrows
  // `table` and `manifest_version_col`.
  seeding::SeedInput seedInput(const seeding::SeedTable& table, const TableState& state, std::string_view tenant,
                               std::optional<std::string_view> manifest_version_col) const;
  // The write plan of one step of the table's chain.
  Res<seeding::StepShape> stepShape(std::string_view table, std::string_view tenant, const TableState& state,
                                    std::vector<std::string> cols, std::optional<std::string_view> vcol, bool is_full);
  // Applies one plan step while `reader` reads its object; the rows applied.
  Res<uint64_t> applyStepStreaming(std::string_view table, std::string_view tenant, const TableState& state,
                                   const json::Value& manifest, const json::Value& step, jetstream::ObjectPull& reader,
                                   bool is_full, seeding::Phases& ph);
  // Brings one followed table of one tenant up to its producer's latest
  // generation and records the cut; a chain that must wait is success.
  Res<void> applyChain(std::string_view table, std::string_view tenant);
  // The seeding pass: restarted, recreated and gapped streams, the chains
  // they need, and where each gapped stream resumes. Tables seeded are added
  // to `seeded` once each (nullptr records none).
  Res<void> gapAndSeed(std::vector<std::string>* seeded);

  // ---- gaps the seeding pass left open (seeding/open_gaps.cc) ----
  // The stream's gap outlived an attempt that began with the generations
  // bucket at `chains_seq` (0: not known): it is listed, and attempted again
  // at the next pass the first time, later once the producer publishes or
  // after a growing delay.
  void gapStaysOpen(std::string_view stream, uint64_t chains_seq = 0);
  // An open gap whose next attempt has not come: passes leave it be.
  bool gapWaits(std::string_view stream) const;
  // Some open gap's next attempt has come, by its delay or because the
  // producer published since (asked of the server only while a gap waits):
  // the poll runs a pass for it.
  bool gapDue();
  // The generations bucket's last sequence; none when it cannot be read.
  std::optional<uint64_t> chainsSeq();
  // The tables whose state reads the stream, as a route or the shared route.
  std::vector<std::string> tablesReading(std::string_view stream) const;

  // ---- tables re-keyed upstream, waiting for a chain past the re-key (seeding/rekey_wait.cc) ----
  // Before the re-key rebuilds the table empty: its marks on the streams
  // the descriptor routes it to, and its watermarks dropped. The mark is the
  // stream's end as the server reports it now, or, when the descriptor
  // raises the seed epoch (the producer's chains of the new epoch are cut
  // after the re-key), the stream's stored position.
  Res<void> noteRekey(std::string_view table, const json::Value& desc);
  // Reads _qvx_rekeyed (made when missing) into rekey_waits.
  Res<void> loadRekeyWaits();
  // A live event of a stream its table waits on: dropped at or below the
  // mark, kept in _qvx_rekeyed_events past it (true); false for any other.
  Res<bool> parkRekeyed(std::string_view table, const json::Value& ev, std::string_view stream, uint64_t seq);
  // Whether the table's chain of `tenant` is cut at or past the marks of
  // the streams it covers (the shared one too when it carries the open
  // tenant's rows); false, logged and with reseed_pending set, when it must
  // wait.
  Res<bool> chainPastRekey(std::string_view table, std::string_view tenant, const seeding::Manifest& m, bool open_rows);
  // After such a chain's cut is recorded: the streams it covers (and the
  // shared one once no other waits) stop waiting, and their parked events
  // past the cut are applied, in one transaction.
  Res<void> releaseRekeyed(std::string_view table, std::string_view tenant, const seeding::Manifest& m,
                           int64_t gate_seq, bool open_rows);
  // The table waits on the stream.
  bool rekeyWaitsOn(std::string_view table, std::string_view stream) const;
  // The table waits on a stream it reads; the first such mark.
  const RekeyMark* rekeyWaiting(std::string_view table) const;
  // The table is dropped: its marks and parked events go.
  void forgetRekey(std::string_view table);

  // ---- the one-shot drain of a stream (tails/drain.cc) ----
  // Drains the stream to its end: at most three runs, the seeding pass
  // between two when a run ended at a hole the stream pruned. Errors of the
  // position, the consumers, admission, apply and seeding end it.
  Res<void> drainStream(std::string_view stream);
  // One run with a consumer of its own; true when it ended at a pruned hole.
  Res<bool> drainStreamOnce(std::string_view stream);
  // The position tail health (idle 0) reports as fine, else `pos`.
  uint64_t caughtUpTo(std::string_view stream, std::string_view consumer, uint64_t pos,
                      std::optional<LastDelivery> seen = std::nullopt);
  // The consumer had no message pending or awaiting acknowledgement when made.
  static bool nothingPending(const jetstream::PullSubscription& sub);
  // The consumer's delivered but unacknowledged count; 0 when it cannot be read.
  uint64_t unackedOn(std::string_view stream, std::string_view consumer);

  // ---- serving, requests and answers, ingest (poll/serving.cc, requests/*.cc) ----
  // Queue-subscribes "<query prefix>.<tenant>.<name>", tenants outer; the serve subscriptions in all.
  Res<uint64_t> serve(const std::vector<std::string_view>& tenants, const std::vector<std::string_view>& names,
                      std::string_view queue);
  // Takes every request already queued on the serve subscriptions, without waiting.
  Res<void> drainServe(std::vector<Request>& out);
  // Points the wake of the serve and verdict subscriptions at the tail inbox,
  // so that a request or a verdict ends a poll's wait; the inbox's creation
  // and the verdicts' subscription call it too.
  void wireWakes();
  // One NATS request; its answer resolved, inflated and with the transfer statistics.
  Res<std::string> request(std::string_view subject, std::string_view payload, uint64_t timeout_ms);
  // Answers served request `id` inline or through the results store; `id` leaves `pending`.
  Res<void> reply(uint64_t id, std::string_view answer);
  // Upserts an answer's rows into `table`, with the scope's delete; one transaction.
  Res<uint64_t> ingest(std::string_view table, const json::Value& answer, const json::Value* scope,
                       std::string& detail);

  // ---- poll step, one-shot sync, heartbeats, stamps, flush (poll/*.cc) ----
  // The host's poll: served requests collected around one poll step.
  Res<PollReport> poll(uint64_t wait_ms);
  // Poll steps within one wait: a step that failed, or whose wait ended when
  // a stream set aside was due, is tried again while the wait lasts; the
  // first with something to tell answers.
  Res<PollReport> pollInner(uint64_t wait_ms);
  // One poll step: schema watch, one pull across all tails, repairs,
  // admission, apply, then held events, rebase, verdicts and the heartbeat.
  // `cut`: the time its wait was cut to, when a stream set aside is due
  // before the wait ends.
  Res<PollReport> pollStep(platform::MonoTime until, std::optional<platform::MonoTime>& cut);
  // Applies the kept rest of a resting stream's batch once its retry is
  // due; on a failure it is kept again. While the stream still rests, the
  // time its batch is tried next.
  std::optional<platform::MonoTime> replayRested(std::string_view stream, PollReport& report);
  // The failure of the first stream whose batch waits to be stored, if any.
  const Error* restingFailure() const;
  // A poll tries each kept batch at once, and then on the back-off anew.
  void restingPollBegins();
  // A served request waits to be collected.
  bool servedWaiting() const;
  // Waits until `until` for something a poll acts on: a wake, a served
  // request or a verdict; what the tail inbox holds is left to the next pull.
  void awaitWork(const platform::Timeout& until);
  // Reopens the stream's tail; a failure sets the stream aside.
  // Whether the stream's tail consumer was made moments ago and has
  // delivered nothing since: a pull it leaves unanswered ("no responders")
  // then says it is not reachable yet rather than gone.
  bool consumerJustMade(std::string_view stream);
  void reopenOrDark(std::string_view stream);
  // Runs the seeding pass over a pruned gap ("prune" or "hole") of the
  // stream, logging a failure; true when the gap stays open.
  bool seedAcrossGap(std::string_view stream, PollReport& report, const char* gap);
  // The idle check of a stream that delivered nothing (at most one per 25 s).
  Res<void> idleCheck(std::string_view stream, PollReport& report);
  // Admits and applies one stream's deliveries, through pruned holes; the
  // events offered. A lost delivery drops the tail afterwards. On a failure
  // `unapplied` holds, in order, what was admitted and not applied.
  Res<uint64_t> takeDeliveries(std::string_view stream, std::vector<jetstream::JetStreamMessage>& msgs,
                               PollReport& report, std::vector<jetstream::JetStreamMessage>& unapplied);
  // Applies admitted messages past position `last`, through pruned holes;
  // the events offered. What follows a hole that stays open, or a jump that
  // could not be checked (`unread` set), is left in `pending`, as is what a
  // failure left unapplied.
  Res<uint64_t> applyPending(std::string_view stream, std::vector<jetstream::JetStreamMessage>& pending, uint64_t last,
                             PollReport& report, bool& unread);
  // The pass after connect: tenants, revocation, outbox and verdicts on the
  // first call; schemas, seeding, every stream drained and the heartbeat on all.
  Res<SyncReport> syncOnce();
  // The client's tenants from the tenants bucket (TenantListMalformed).
  Res<void> resolveTenant();
  // Every change stream drained to its end, then the held events replayed.
  Res<void> drainCdc();
  // One heartbeat per tenant in the live bucket when the interval has passed.
  Res<void> heartbeatIfDue();
  // The live bucket's subject for this client's entry of `tenant_name`.
  std::string heartbeatSubject(std::string_view tenant_name) const;
  // A new version after every one issued or seen; it becomes last_version.
  Res<std::string> registerStamp();
  // Sends the queued writes, settles the verdicts that arrive within wait_ms, rebases.
  Res<FlushReport> flush(uint64_t wait_ms);
  // Rows in the outbox table; 0 when it cannot be read (or does not exist yet).
  uint64_t pendingCount();
  // The kept outcomes no reply of this process listed yet, oldest first.
  Res<std::vector<KeptOutcome>> unlistedOutcomes();
  // A reply listed the kept outcomes up to `id`: this process never lists
  // them again.
  void markListed(int64_t id);
  // The host holds the replies made so far (it began another call on the
  // handle, or closed it): what they listed leaves the replica. A failed
  // delete is tried again at the next call.
  void handOverListed() noexcept;
  // Lists, marks and hands over the kept outcomes at once, as a reply and
  // the next call do; their texts.
  std::vector<std::string> takeOutcomes();

  // ---- databases, options, transport ----
  // A file replica's lock, held from before the open until both handles
  // have closed (a schema's lives in st's session).
  storage::ReplicaLock replica_lock;
  // What the poll reads of the bookkeeping tables; watches st (declared
  // before it, so that it outlives it).
  Ledger ledger;
  std::unique_ptr<storage::Storage> st;  // read-write: all sync work
  std::unique_ptr<storage::Storage> ro;  // the host's read-only queries
  Options opts;
  std::unique_ptr<jetstream::Transport> t;
  Startup startup;
  std::string inbox_prefix;

  // ---- grammar-derived names (loadGrammar; defaults until then) ----
  std::string cdc_prefix;
  std::string cdc_public;
  std::string subject_cdc_prefix = "cdc";
  std::string subject_query_prefix = "query";
  std::string results_bucket_prefix = "res-";
  uint64_t results_inline_max = 262144;
  uint64_t results_max_age_ns = 600000000000ull;
  std::string kv_schemas;
  std::string kv_tenants;
  std::string kv_live = "live";
  std::string kv_generations;
  std::string gen_bucket_prefix;
  std::string open_tenant;
  std::vector<std::string> open_tenants;
  std::string stream_verdicts;
  std::string subject_mutations_prefix;
  std::string subject_mutation_ack_prefix;

  // ---- schema and tables ----
  std::vector<std::string> followed;
  OrderedMap<TableState> states;
  std::unique_ptr<jetstream::KV> schema_kv;
  std::unique_ptr<jetstream::KVWatcher> schema_watch;  // ended before schema_kv
  bool schema_pass_ran = false;                        // descriptors were read at least once
  bool schemas_synced = false;
  std::vector<std::string> schemas_unread;  // followed tables whose descriptor read failed
  OrderedMap<Unseeded> unseeded;            // table -> why its seeding failed
  bool reseed_pending = false;
  // Gaps the seeding pass left open, by stream, each with its next attempt.
  OrderedMap<OpenGap> open_gaps;
  RekeyWaits rekey_waits;              // as _qvx_rekeyed holds them
  std::vector<std::string> restarted;  // stream names, each once

  // ---- tails, apply, admission ----
  std::vector<Tail> tails;  // each ended before tail_inbox
  SharedOwner<jetstream::PullInbox> tail_inbox;
  OrderedMap<Dark> dark;
  // By stream: the create the next consumer on it looks for by name first.
  OrderedMap<UnansweredCreate> unanswered_creates;
  OrderedMap<Resting> resting;               // streams whose batch failed, by name
  std::vector<std::string> refused_tenants;  // tenant names warned about once
  ApplyStats apply_stats;
  BulkStats bulk_stats;
  uint64_t gated = 0;
  HeldIndex held;   // keys waiting in _qvx_inbox
  EchoKeys echoes;  // rows the host wrote whose events have not come back (DuckDB)
  UpsertStaging upsert_staging;
  // Upsert statements of event apply by table, key and column list.
  storage::SqlMap<std::string> upsert_sql;
  OrderedMap<Flow> flows;

  // ---- tenancy ----
  std::string tenant;
  std::vector<std::string> tenants;
  bool tenant_missing = false;
  // Tenants the replica holds that the list read at the first pass does not
  // name, until leaveDeparted has left them.
  std::vector<std::string> departed_tenants;

  // ---- poll step, writes, verdicts, serving ----
  OrderedMap<int64_t> sent_at;  // message id -> ms of the last publish
  int64_t hold_until_ms = 0;
  OutboxSends outbox_sends;
  std::string last_version;  // at most 64 bytes
  std::string seen_floor;    // at most 64 bytes
  SubscriptionPtr verdicts;
  // Verdicts whose settle met a failure of the database, by message id, in
  // arrival order: their writes stay queued, and each drain settles them
  // first.
  OrderedMap<std::string> waiting_verdicts;
  // Queued writes that can never be sent (the GC watermark passed them, the
  // server's limit fell below them) whose loss met a failure of the
  // database, by message id, to their reason: the flush passes them over,
  // and each drain loses them first.
  OrderedMap<std::string> waiting_losses;
  StoredVerdictLookups stored_lookups;
  VerdictCounts verdict_counts;
  SettledIds settled_ids;
  KeptOutcomes kept;
  OrderedMap<Rebase> rebase;  // each kept in _qvx_rebase too
  UnsettledWrites unsettled;
  bool rebase_due = false;
  bool rebase_loaded = false;  // loadRebase read _qvx_rebase
  int64_t clock_offset_ms = 0;
  int64_t last_heartbeat_ms = 0;
  OrderedMap<uint64_t> last_pending;  // stream -> pending count
  std::vector<SubscriptionPtr> serve_subs;
  std::string serve_queue;
  std::vector<Pending> pending;
  std::vector<Request> unreported;  // collected by a poll whose step failed
  // When set, runs right after the poll step's pull with the number of
  // messages delivered (tests of what the server changes between a delivery
  // and its handling).
  std::function<void(size_t)> after_pull_for_test;
  uint64_t next_request_id = 1;
  std::atomic<bool> revoked{false};
  // Set by wake() and by the connection's return, taken by the wait on a
  // closed or reconnecting connection.
  platform::Event woken;
  // How often the connection came back; the subscriptions missed what was
  // published meanwhile.
  std::atomic<uint64_t> connection_returns{0};
  // wake() calls so far; a wait ends once the count moves past wake_mark,
  // the count when the last poll or request ended.
  std::atomic<uint64_t> wake_count{0};
  // end() calls so far: none until the client is closing.
  std::atomic<uint64_t> end_count{0};
  // Moves whenever a stream's stored position or creation does: an answer a
  // poll asked for before that is not taken over after it (see
  // nats::RequestScope), since what it is compared with has changed.
  uint64_t positions_epoch = 0;
  uint64_t wake_mark = 0;
  // What a poll's requests may wait past its wait (each at least this from
  // its start): grown when it cut one short, shrunk when it cut none.
  int64_t housekeeping_grace_ms = 0;
  bool hung_up = false;
  bool purge_requested = false;
  // Wall-clock milliseconds for the outbox's resend grace and rate-limit
  // hold, the tails' idle times and the dark streams' backoff; tests move it
  // instead of sleeping.
  std::function<int64_t()> wall_ms = core::msNow;
  // When set, runs in place of gapAndSeed (tests of the callers of seeding).
  std::function<Res<void>(std::vector<std::string>* seeded)> seeding_pass_for_test;
  // When set, the seeding pass calls it after each chain it tried, with the
  // table and the tenant (tests of what the server does in between).
  std::function<void(std::string_view table, std::string_view tenant)> after_chain_for_test;
  // When set, the drain calls it with its consumer's name after each batch it
  // handled, before the next fetch (tests that lose the consumer there).
  std::function<void(std::string_view consumer)> drain_batch_for_test;

 private:
  SyncClient() = default;
  Res<void> openDatabases();
};

}  // namespace qv::client

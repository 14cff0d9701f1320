/*
 * qvcore.h: the C interface of libqvcore.
 *
 * libqvcore keeps a local database replica (SQLite built in; PostgreSQL or
 * DuckDB loaded at run time) in step with server-side tables reached over
 * NATS with JetStream. A host drives it only through the functions below.
 *
 * Rules every function follows:
 *  - Text arguments are NUL-terminated UTF-8 and may be NULL; each function
 *    says what a NULL does.
 *  - A client is named by an opaque 64-bit handle; 0 is never a valid handle.
 *  - Functions returning char* hand over a fresh NUL-terminated string (a JSON
 *    document, except the grammar hash, the credentials text and a request's
 *    answer) that the host releases with qv_free(). NULL means memory ran
 *    out, or, where a function says so, that a required argument was NULL.
 *  - Failures answer a JSON object {"error": <name>}, with "detail" when the
 *    local database gave a text of its own. A reply that begins {"error" is
 *    a failure; no other reply begins that way. docs/errors.md lists every
 *    error name: when it comes, whether the call can simply be made again,
 *    and what a host does about it.
 *  - qv_last_error() returns text owned by the library, valid until the next
 *    qv_client_connect on the same thread; never pass it to qv_free().
 *  - Calls on one handle run one at a time: a call made from another thread
 *    while one runs waits for it, and waiting calls get their turn in no set
 *    order. qv_client_wake, qv_client_revoked and qv_client_live never
 *    wait. qv_client_wake ends a poll's wait, and a request's wait with
 *    {"error":"Interrupted"}; a running sync, flush, write, join, leave or
 *    ingest goes on. qv_client_close and qv_client_wipe end what the running
 *    call asks of the server (its requests and object downloads), wait for
 *    the call to end, and then make a waiting call answer
 *    {"error":"UnknownHandle"}. Different handles
 *    are independent, and each needs a replica of its own: a second connect
 *    to a SQLite or DuckDB file or a PostgreSQL schema another client holds
 *    fails with ReplicaInUse.
 *  - A wait in milliseconds too long to count (UINT64_MAX) waits until woken.
 *  - Each function below says whether it waits, on what and for how long.
 */
#ifndef QVCORE_H
#define QVCORE_H

#include <stdint.h>

#if defined(QV_BUILDING_LIBRARY)
#define QV_EXPORT __attribute__((visibility("default")))
#else
#define QV_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Without a client. Any thread, any time; none of these waits. ---- */

/* The version of the C interface the library exports: 6, the one this
 * header declares. */
QV_EXPORT int qv_abi_version(void);

/* Releases a string a qv_ function answered. NULL does nothing. */
QV_EXPORT void qv_free(char* p);

/* Why the last qv_client_connect on the calling thread failed:
 * "qv_client_connect failed: " and an error name (docs/errors.md), or a text
 * that says more ("BadOptions: table name ...", the database engine's text,
 * the enrolment service's text). NULL when that connect succeeded or no
 * connect was made on the thread. No other function sets it. */
QV_EXPORT const char* qv_last_error(void);

/* The protocol grammar the library speaks, as a JSON document: the names of
 * subjects, streams and buckets it uses, and their limits. */
QV_EXPORT char* qv_grammar_json(void);

/* The grammar's SHA-256 as 64 lower-case hex digits (plain text, not JSON).
 * A deployment states the hash it speaks; given as "grammarHash",
 * qv_client_connect refuses a library that speaks another. */
QV_EXPORT char* qv_grammar_hash(void);

/* Runs one of the library's planning functions by name: pure functions over
 * JSON that show what a client would do (no client, no I/O), for tools and
 * tests. fn_name names the function; args_json is a JSON object of its
 * arguments by name (a missing argument reads as empty, 0 or null).
 *
 * Answers the function's answer (a JSON value), or {"error":"unknown fn"},
 * {"error":"bad args json"} (args_json is not JSON), or
 * {"error":"dispatch failed: <name>"} (BadArgs when args_json is not an
 * object, OutOfMemory, or the function's own error). NULL when fn_name or
 * args_json is NULL.
 *
 * Functions and their arguments:
 *   versions   normalizeVersion(in), nextVersion(now, last),
 *              hlcVersion(now, last, floor), pgTsToWire(in), lsnToNumber(in)
 *   writes     envelope(principal, clientId, table, op, version, key, values,
 *              pkCols, mutationsPrefix), upsert / update / delete / exists /
 *              keyChange(table, pkCols, data), mergeRegisters(a, b),
 *              outboxWatermark(entries, watermark), readOnlySql(sql)
 *   streams    position(stored, batch), caughtUp(pos, firstSeq, lastSeq,
 *              numPending, numAckPending, deliveredCount, delivered),
 *              streamResume(cuts, stored, firstSeq), seedGate(ev, anchor),
 *              tombstoned(data, tombstoneColumn), cdcBulk(engine, tables,
 *              events), heartbeat(principal, tenant, ts, seqs, pending),
 *              subjectSafe(in), fkKind(message), tableSet(tables, ondemand,
 *              keys)
 *   seeding    chainPlan(manifest, watermark), fullPredates(manifest, plan,
 *              storedSeq), scope(streams, tables), chainUpsert(table, cols,
 *              pkCols, versionCol), chainRowParams(row)
 *   schema     createTable(table, cols, pkCols, fks, strict),
 *              rebuildSteps(table, cols, pkCols, fks, existing, strict),
 *              columnDdl(col, pkCols), fkClauses(fks), shape(cols, pkCols),
 *              retyped(stored, cols), diffColumns(existing, wanted, renamed),
 *              fkDiffer(ddl, want), viewSteps(table, names),
 *              indexPlan(table, have, want), pgArrayLiteral(in) */
QV_EXPORT char* qv_call(const char* fn_name, const char* args_json);

/* ---- Identity. Any thread, any time; neither waits. ---- */

/* A new user key pair: {"publicKey":"U...","seed":"SU..."}. The seed is the
 * user's secret: keep it as a password is kept. Error: KeyEncodeFailed (no
 * random bytes). */
QV_EXPORT char* qv_create_user(void);

/* The text of a NATS credentials file (plain text, not JSON) holding `jwt`
 * and the user's `seed`: what the connect option "creds" takes, or a file
 * for "credsPath" (write it readable by its owner only). Errors: NoJwt (NULL
 * or empty jwt), NoSeed (NULL seed), NotASeed (a seed not beginning with
 * "S"), OutOfMemory. */
QV_EXPORT char* qv_creds_file_text(const char* jwt, const char* seed);

/* ---- Clients ---- */

/* Opens a client: settles its identity, opens the replica and connects to a
 * server. Answers the client's handle, or 0 with the reason in
 * qv_last_error(). Call qv_client_sync next.
 *
 * opts_json is a JSON object (NULL: NoOptions). Keys of another JSON kind,
 * empty strings and negative numbers count as absent; other keys are
 * ignored.
 *
 *   key                     type           default                  what it changes
 *   natsUrl                 string         the identity's, else     the servers, comma-separated; "tls://" asks
 *                                          nats://127.0.0.1:4222    for TLS. The servers a cluster announces
 *                                                                   are tried too.
 *   creds                   string         none                     a credentials text: a JWT and a user seed
 *                                                                   (qv_creds_file_text)
 *   credsPath               string         none                     a credentials file, read at each connect
 *                                                                   and reconnect
 *   identityPath            string         dbPath + ".identity",    the stored identity's file, used when
 *                                          else "quorvane.identity" neither creds nor credsPath is given
 *   holletUrl               string         none                     the enrolment service: redeems the invite,
 *                                                                   renews the JWT
 *   invite                  string         none                     an invite code, redeemed once when no
 *                                                                   identity is stored
 *   caFile                  string         the system's CAs         the only CA trusted for TLS, to the servers
 *                                                                   and to holletUrl
 *   principal               string         the identity's, else     the client's name on the wire: one subject
 *                                          the JWT's name           token
 *   dbPath                  string         "quorvane_<principal>    the replica's file
 *                                          .sqlite3"
 *   dbUrl                   string         none                     a PostgreSQL connection string: the replica
 *                                                                   lives there, and engine and dbPath are not
 *                                                                   used
 *   engine                  string         "sqlite"                 "duckdb" keeps the replica in DuckDB; any
 *                                                                   other value means SQLite
 *   tables                  names, or "*"  none                     the tables to follow: created, seeded and
 *                                                                   kept in step. "*" follows every table the
 *                                                                   schemas bucket publishes, later ones too.
 *   ondemandTables          names          none                     tables created locally but neither seeded
 *                                                                   nor followed: their rows come through
 *                                                                   qv_client_ingest
 *   clientId                string         "c-" and 8 random hex    begins each write's message id
 *                                          digits, new each connect
 *   grammarHash             string         the identity's           refuse to connect (GrammarMismatch) unless
 *                                                                   it equals qv_grammar_hash()
 *   jsDomain                string         the identity's           the JetStream domain of the servers' stream
 *                                                                   interface
 *   heartbeatMs             integer        30000                    how often a heartbeat goes to the "live"
 *                                                                   bucket; 0 sends none
 *   seedChunkRows           integer        50000                    rows per transaction while seeding; 0
 *                                                                   writes each seeding step in one
 *   seedStreaming           boolean        false                    stream large seeding objects instead of
 *                                                                   reading each whole
 *   seedStreamingAboveBytes integer        8388608                  with seedStreaming: the size from which an
 *                                                                   object is streamed
 *
 * names: a JSON array of table names.
 *
 * Table names are letters, digits and "_", not beginning with a digit, at
 * most 52 bytes, and without upper-case letters on PostgreSQL. The
 * principal holds no ".", "*", ">", "/", white space or control byte.
 *
 * Identity: with neither creds nor credsPath, the client uses the identity
 * file: loaded when present, renewed first when a quarter of its JWT's life
 * is left or its clock offset is over a minute, else made by redeeming
 * "invite" at "holletUrl" and saved. With none of these the client connects
 * without credentials. When the server refuses the credentials, a stored
 * identity is renewed and the connect made once more.
 *
 * Errors (in the last error): NoOptions, BadOptions, HandleTableFull (64
 * clients are open), OpenFailed, GrammarMismatch, EnrollFailed, and the
 * connection's: NoServerAvailable, ConnectionFailed, AuthorizationViolation,
 * TlsCertificateVerificationFailed and the rest of docs/errors.md.
 *
 * Waits: for the connection (each server of natsUrl is tried once, at most
 * 5 s each) and, with an identity to enrol or renew, for the enrolment
 * service (at most 30 s an exchange). Nothing can wake it. */
QV_EXPORT uint64_t qv_client_connect(const char* opts_json);

/* Ends the client: wakes a running poll or request, waits for the running
 * call to end, makes the calls waiting for their turn answer UnknownHandle,
 * and tears the client down (subscriptions, connection, databases). Any
 * thread. Outcomes listed by the replies made so far are handed over; those
 * not yet listed stay in the replica for the next process's first poll.
 * Answers 0, or 1 when the handle names no open client.
 *
 * Waits: for the running call to end, within about a second on a slow
 * server: what it asks of the server ends at once (a sync, flush or join
 * then answers Interrupted, and what it did not do is done by the next
 * process), and its work on the database runs to its end. */
QV_EXPORT int qv_client_close(uint64_t handle);

/* qv_client_close, then deletes the replica's local files: SQLite's database
 * with its "-wal" and "-shm" files, DuckDB's database with its ".wal" log.
 * The queued writes, the stale edits held for a rebase and the outcomes not
 * yet handed over go with them. The identity file stays. A PostgreSQL
 * replica (dbUrl) is not touched: no file is deleted and no table dropped.
 * Answers 0, or 1 when the handle names no open client. Waits as
 * qv_client_close does. */
QV_EXPORT int qv_client_wipe(uint64_t handle);

/* How many clients are open in the process. Never waits. */
QV_EXPORT int qv_client_live(void);

/* 1 when the client is revoked (as its calls learned it; also for a handle a
 * purge removed), 0 when not, -1 when the handle names no open client.
 * Never waits. */
QV_EXPORT int qv_client_revoked(uint64_t handle);

/* Ends the wait of a poll or request running on the handle, from any thread.
 * A poll then answers what it has; a request answers Interrupted. When
 * nothing waits, the wake ends the next poll's or request's wait at once.
 * Answers 0, or 1 when the handle names no open client. Never waits. */
QV_EXPORT int qv_client_wake(uint64_t handle);

/* One step of the host's loop. Pulls once across every change stream the
 * client reads, waiting at most wait_ms for changes, and applies what came.
 * The same step applies schema changes, heals the client's consumers (idle,
 * gone, or behind a stream that dropped messages), retries held events,
 * rebases stale edits, settles the verdicts that arrived, collects served
 * requests, sends a heartbeat every heartbeatMs and renews a stored
 * identity's JWT when a quarter of its life is left.
 *
 * wait_ms: 0 looks without waiting; UINT64_MAX waits until something comes.
 * The wait ends early when changes arrive, on qv_client_wake, on a served
 * request, on a verdict, and when the connection comes back.
 *
 * Answers {"applied":..., "outcomes":[...], ...}:
 *   "applied"         change events applied
 *   "outcomes"        outcomes of settled writes not listed before (below)
 *   "pending"         writes not settled yet: queued, or sent and waiting
 *                     for their verdict
 *   "settled"         verdicts settled by this poll
 *   "changed_tables"  tables whose rows changed, each once
 *   "seeded"          tables seeded by this poll
 *   "unseeded"        tables whose last seeding failed, each
 *                     {"table","reason","detail"}: reason is an error name,
 *                     detail (only for a database failure) the engine's
 *                     text; they are seeded again at a later poll
 *   "requests"        served requests to answer with qv_client_reply, each
 *                     {"id","tenant","name","payload"}; payload is the
 *                     request's JSON, null when it is not JSON
 *   "unreadable"      tenants whose change stream cannot be read now; it is
 *                     set aside and tried again later, the others go on
 *   "gapped"          streams that dropped messages the client had not read
 *                     while no generation chain covers them yet, each
 *                     {"stream","tables"}: those tables miss what was dropped
 *                     and the stream is not read past the gap until the
 *                     producer's next generation heals it. The client looks
 *                     for it at the next poll, when the producer publishes
 *                     into the "generations" bucket, and otherwise after
 *                     5 s, doubling up to once a minute.
 *
 * Each outcome is an object {"msgId","version","table","columns","outcome"}
 * with, where they apply, "reason", "sqlstate", "detail", "lostColumns" and
 * "rebasedAs". msgId is what qv_client_mutate answered; version the write's
 * version as sent; columns the columns it wrote, leaving out the table's
 * version column.
 *
 *   outcome   reason          what became of the write
 *   applied   (its own)       The server applied it: the row stands as written, until a later
 *                             change.
 *   rejected  (its own)       The server refused it, with "sqlstate" and "detail" when it gave
 *                             them. The local change is undone: the write did not happen.
 *   deleted                   The row was deleted on the server first. The local row is gone: the
 *                             write did not happen.
 *   rebased                   The server had a newer row that changed none of the edit's columns:
 *                             the edit was written again on top of it as the write "rebasedAs",
 *                             whose own outcome comes later.
 *   lost                      The server had a newer row that changed a column of the edit
 *                             ("lostColumns"; every column for an insert, or for a table without a
 *                             version column). The newer row stands: the write did not happen. Tell
 *                             the user.
 *   lost      table_dropped   The table was dropped upstream before the write was ever sent, or
 *                             a held edit before it was rebased.
 *   lost      table_rekeyed   The table's key columns changed upstream before the write was ever
 *                             sent; its rows are seeded again.
 *   lost      table_emptied   A change of column types could not keep the table's rows before the
 *                             write was ever sent; they are seeded again.
 *   lost      tenant_left     qv_client_leave, or a tenant taken off the principal's list, discarded
 *                             the write before it was ever sent.
 *   lost      no_verdict      A sent write of such a table or tenant waited for its verdict past
 *                             the longest the deployment keeps one (the mutation stream's
 *                             duplicate window or the verdicts stream's age limit, whichever is
 *                             longer), and none stands: the server never applied it.
 *   lost      max_payload     The server's message limit fell below the queued write's size. The
 *                             local change is undone.
 *   lost      gc_watermark    The write waited past the deployment's garbage-collection watermark:
 *                             sent now, it could bring a deleted row back. The local change is
 *                             undone.
 *
 * (its own): the verdict's reason, when the server gave one. Every "lost"
 * with a reason lists all the write's columns as lostColumns.
 *
 * Only a write never handed to a publish is "lost" at once (whether it
 * was is kept in the replica, so this holds across processes too). A sent
 * write of a table dropped, rekeyed or emptied, or of a tenant left, may
 * stand on the server: it waits for its verdict (counted in "pending") and
 * gets that verdict's outcome; one the server failed is "lost" with the
 * table's reason, and one with no verdict in time is "lost" with reason
 * "no_verdict". A verdict published while no process ran or while the
 * connection was down is looked up by the polls, a few per poll, so a host
 * that only polls hears it within a poll or two of the verdict being
 * readable. A stale edit waiting for its rebase is kept in the replica, so a
 * host that dies meanwhile leaves it to its next process; it is written
 * again at most once.
 *
 * Each write's outcome comes exactly once within a process. An outcome is
 * kept in the replica until the host's next call on the handle (or the
 * close) after the reply that listed it: a host that dies before that finds
 * it again in the first poll reply of its next process. So a host keys its
 * records by msgId and takes a repeat as done.
 *
 * Errors: NotConnected (no server answers; after the wait, which the
 * server's return ends), ConnectionClosed, Revoked (after a purge the handle
 * is gone), the server's refusal of the credentials (AuthorizationViolation,
 * AuthExpired, ...), database failures with "detail" (a batch the database
 * could not store is kept and stored before its stream is pulled again),
 * OutOfMemory. A failed poll answers when its wait is over, so a loop keeps
 * its pace; within the wait it tries again after 1 s, then 2, 4, 8 and at
 * most every 16 s, so one that waits until woken returns once the failure
 * has passed. A verdict whose local effect meets a database failure waits,
 * its write still queued, and a later poll settles it; the writes an earlier
 * process left queued are settled by this process's polls, their verdicts
 * looked up once.
 *
 * Waits: about wait_ms when nothing comes; longer while it works through
 * what came (a large batch, a seeding pass after a schema change or a gap).
 * Its own requests to the server wait at most about a second each. Woken,
 * it answers what it has, and requests it could not finish are made by a
 * later poll. Closed meanwhile, it answers, and the next call on the handle
 * answers UnknownHandle. */
QV_EXPORT char* qv_client_poll(uint64_t handle, uint64_t wait_ms);

/* Brings the replica up to date in one go. Call it once after
 * qv_client_connect, before the first poll; calling it again runs its
 * second part again. The first call reads the client's tenants from the
 * "tenants" bucket (an array of names, or one name; with none only the
 * tables without a tenant column are followed), looks for an earlier
 * revocation, creates the outbox table, subscribes to the verdicts and takes
 * up the stale edits an earlier process left. Every call syncs the schemas
 * (creating and migrating tables), seeds what needs seeding, reads every
 * change stream to its end and sends a heartbeat. A stream that cannot be
 * read is set aside, as in a poll, and the others are read.
 *
 * Answers {"tenant","tenants","principal","first","unseeded","unreadable"}:
 *   "tenant"      the first of the tenants, or the open tenant "_default"
 *   "tenants"     the client's tenants, sorted
 *   "principal"   the client's principal
 *   "first"       true for the call that ran the first call's steps
 *   "unseeded", "unreadable"  as in qv_client_poll
 *
 * Errors: Revoked (after a purge the handle is gone), NotConnected,
 * Timeout, BucketNotFound, TenantListMalformed, NoSpaceLeft, database
 * failures with "detail", the server's stream errors, OutOfMemory.
 *
 * Waits: until it is done, with no bound: each request to the server at most
 * 5 s, and the seeding as long as its objects take to fetch and write.
 * qv_client_wake does not end it; a close ends its requests and downloads,
 * and it answers Interrupted. */
QV_EXPORT char* qv_client_sync(uint64_t handle);

/* Sends the queued writes and settles the verdicts that arrive. Writes go
 * oldest first; one sent in the last 5 s is not sent again, and one whose
 * verdict the server already holds is settled without a resend. A poll
 * never sends the queue; each write does, and a host calls this from its
 * loop while writes wait ("pending" in a poll reply); otherwise those queued
 * while the server was away wait for the next write. The outcomes of the
 * writes it settles come in the next poll reply.
 *
 * wait_ms: the wait for verdicts. The flush returns once no verdict has come
 * for 250 ms, or for wait_ms when that is shorter; wait_ms ends the wait
 * only while the verdicts that come settle nothing.
 *
 * Answers {"sent","settled","verdicts"}:
 *   "sent"      writes published by this call
 *   "settled"   writes settled by this call
 *   "verdicts"  counts, since the connect, of the verdicts taken by status:
 *               {"accepted","stale","rejected","row_deleted","failed",
 *               "rate_limited","other"}. A "failed" verdict leaves its write
 *               queued, to be sent again; a rate limit holds every send for
 *               the time the server asks, at most an hour.
 *
 * Errors: NotConnected (writes are queued and no server answers), Revoked,
 * the send's failure when no write went out (Timeout, NoResponders,
 * NoStreamResponse, StreamNotFound, ...), SlowConsumer, ConnectionClosed,
 * database failures, OutOfMemory.
 *
 * Waits: each publish for its acknowledgement (at most 5 s; the first send
 * that times out or finds no stream ends the sending), then for verdicts as
 * above. qv_client_wake does not end it; a close ends its publishes, and it
 * answers Interrupted: the writes not sent stay queued. */
QV_EXPORT char* qv_client_flush_outbox(uint64_t handle, uint64_t wait_ms);

/* Runs one read-only statement on the replica, on a connection of its own
 * that only reads. sql (NULL: the answer is NULL) is one statement that only
 * reads: SELECT, VALUES, WITH, EXPLAIN, or a PRAGMA that reads, with "?"
 * placeholders. params_json is a JSON array of the values bound to them in
 * order (NULL, "" or anything but an array: none); {"$bin":"<base64>"}
 * binds a blob, another object or array binds as its JSON text.
 *
 * Answers {"columns":[names...],"rows":[[cells...],...]}; a cell is null, a
 * number, a string, true or false, or {"$bin":"<base64>"} for a blob.
 *
 * Errors: ReadOnlyQuery, PrepareFailed, BindFailed and StepFailed with the
 * engine's "detail", the JSON names of params_json (Syntax, ...),
 * OutOfMemory.
 *
 * Waits: on the database only. */
QV_EXPORT char* qv_client_query(uint64_t handle, const char* sql, const char* params_json);

/* Writes one row of a followed table. The replica changes at once and the
 * write is queued in the outbox table "_quorvane_outbox" in the same
 * transaction; then the queue is sent as MessagePack mutations on
 * "mutation.<principal>.<table>.<op>". The server's verdict settles the
 * write later, and its outcome comes in a poll reply (qv_client_poll).
 *
 * table: a followed table. op: "insert", "update" or "delete", in any case.
 * key_json: a JSON object giving every key column a value that is not null;
 * a table with one key column also takes that value alone (5, "a").
 * values_json: a JSON object of the columns to write (NULL or "": none, as a
 * delete has). NULL table, op or key_json: the answer is NULL. The write's
 * version is stamped from the client's clock, after every version it issued
 * or saw, and fills the table's version column.
 *
 * Answers {"msgId":"<clientId>-<table>-<row id>-<version>"}: the write's
 * message id, by which its outcome names it and the server takes it once.
 *
 * A local change the engine refuses (a constraint) is logged and the write
 * queued all the same. A write never waits on a server that is away: it
 * answers its msgId and stays queued, and the queue goes out with the next
 * write or flush once the server answers. A write whose verdict has not come
 * is sent again, at most every 5 s.
 *
 * Errors (nothing changed): BadKey, UnknownOperation, UnknownTable,
 * KeyChange, MaxPayload (larger than the server takes), VersionTooLong, the
 * JSON names of key_json and values_json, database failures with "detail"
 * (a full disk, a lock held elsewhere), OutOfMemory.
 *
 * Waits: on the database, then, when the server answers, on each publish of
 * the queue for its acknowledgement (at most 5 s; the first that times out
 * or finds no stream ends the sending). qv_client_wake does not end it; a
 * close ends the sending, and the write stays queued. */
QV_EXPORT char* qv_client_mutate(uint64_t handle, const char* table, const char* op, const char* key_json,
                                 const char* values_json);

/* qv_client_mutate with the write's version given: a text of at most 64
 * bytes (VersionTooLong otherwise), a qv_client_stamp for one. A version
 * after the clock moves the clock on. NULL version: one is stamped, as
 * qv_client_mutate does. */
QV_EXPORT char* qv_client_mutate_at(uint64_t handle, const char* table, const char* op, const char* key_json,
                                    const char* values_json, const char* version);

/* A fresh version on the client's clock (its estimate of the server's):
 * {"stamp":"..."}, after every version the client issued or saw, for a host
 * that versions rows itself (qv_client_mutate_at). Errors: VersionTooLong,
 * OutOfMemory. Never waits. */
QV_EXPORT char* qv_client_stamp(uint64_t handle);

/* Writes the rows of an answer into a local table, usually an on-demand
 * one: each row is upserted with the version guard (a row older than the
 * local one is passed over) and, with a scope, the scope's local rows the
 * answer did not hold are deleted. One transaction: all or nothing.
 *
 * table: a followed or on-demand table (NULL: the answer is NULL).
 * answer_json: {"columns":[...],"rows":[[...],...]} (NULL: the answer is
 * NULL); a missing cell is null, an extra one dropped. scope_json:
 * {"where":"<one SQL expression>","params":[...]} (NULL or "": no delete);
 * its params are only ever bound. The scope deletes only in a table with a
 * one-column key that the answer's columns name; elsewhere it is passed
 * over.
 *
 * Answers {"applied":n}: the rows written.
 *
 * Errors: MalformedAnswer, MalformedScope (not JSON), UnknownTable,
 * InvalidName, Malformed (no columns or rows array), SchemaBehind (a column
 * the local table lacks yet), MultipleStatements, PrepareFailed, BindFailed
 * and StepFailed with the engine's "detail", OutOfMemory.
 *
 * Waits: on the database only. */
QV_EXPORT char* qv_client_ingest(uint64_t handle, const char* table, const char* answer_json, const char* scope_json);

/* Sends a request on any subject and answers the reply. subject: not NULL
 * (NULL: the answer is NULL). payload_json: the request's body, sent as it
 * is (NULL: empty). timeout_ms: the wait for the answer (0 counts as 1;
 * UINT64_MAX waits until woken).
 *
 * Answers the reply: a zstd frame is inflated; a reference
 * {"qv_object":{"bucket","name",...}} into a results bucket ("res-..."),
 * and only there, is fetched from its object store; a JSON object gets
 * {"qv_transport":{"via","bytes","wire_ms","fetch_ms"}} as its first member
 * (via is "inline" or "object"). Any other answer comes back as it is, and
 * need not be JSON.
 *
 * Errors: Timeout, NoResponders, Interrupted, NotConnected, AnswerTooLarge
 * (over 256 MiB, as declared, inflated, or as its object says),
 * ObjectNotFound, ZstdDecompressFailed, InvalidSubject, the object store's,
 * OutOfMemory.
 *
 * Waits: up to timeout_ms for the answer, then for an answer object's fetch
 * (5 s a request). qv_client_wake ends the wait with Interrupted, and so
 * does a wake made since the handle's last poll or request ended; a close
 * or wipe ends it too. A service that does not answer says nothing about
 * the server: later calls do not answer NotConnected for it. */
QV_EXPORT char* qv_client_request(uint64_t handle, const char* subject, const char* payload_json, uint64_t timeout_ms);

/* Answers a served request: id from a poll reply's "requests", answer_json
 * the answer's text (any text, sent as it is; NULL: NoAnswer). From 512
 * bytes it goes as a zstd frame when that is shorter; when what goes is over
 * 262,144 bytes it is stored in the object store "res-<tenant>", kept 600 s,
 * and a reference travels instead. Each id is answered once: a failed
 * answer cannot be sent again.
 *
 * Answers {"replied":id}. Errors: NoAnswer, UnknownRequest, NotConnected,
 * the publish's and the object store's, OutOfMemory.
 *
 * Waits: for the object store, for a large answer (5 s a request); not
 * woken. */
QV_EXPORT char* qv_client_reply(uint64_t handle, uint64_t id, const char* answer_json);

/* Serves named queries: subscribes "query.<tenant>.<name>" for each tenant
 * and query in a queue group, so that one client of the group gets each
 * request. opts_json: {"tenants":[...],"queries":[...],"queue":"qv"} (queue
 * defaults to "qv"). Requests then come in poll replies ("requests"), and a
 * request wakes a waiting poll. Calling again adds subscriptions; a failing
 * call subscribes nothing.
 *
 * Answers {"serving":n}: the subscriptions the client holds.
 *
 * Errors: NoOptions, BadJson, NotAnObject, NothingToServe, InvalidName (a
 * tenant that is not one subject token), NotConnected, InvalidSubject,
 * InvalidQueueName, OutOfMemory.
 *
 * Never waits for the server. */
QV_EXPORT char* qv_client_serve(uint64_t handle, const char* opts_json);

/* Adds a tenant for this handle: checks that its change stream can be read
 * with the client's credentials, routes the tenant-scoped tables to it,
 * syncs the schemas and seeds. The membership is not stored: the next
 * process takes its tenants from the "tenants" bucket again.
 *
 * Answers {"tenants":[...]}: the client's tenants after the call, sorted. A
 * tenant held already changes nothing.
 *
 * Errors: NullArgument, TenantMalformed (empty, or holding a blank, "*", "."
 * or ">"), JoinRefused (the stream could not be read: no right to it, no
 * such stream, or no answer), then the schema sync's and the seeding's: the
 * membership holds all the same, and the next poll or sync finishes the
 * work.
 *
 * Waits: on the stream's information (at most 5 s), then on the schema sync
 * and the seeding, with no bound. qv_client_wake does not end it; a close
 * ends its requests and downloads, and it answers Interrupted. */
QV_EXPORT char* qv_client_join(uint64_t handle, const char* tenant);

/* Drops a tenant for this handle: deletes its rows, generations, held
 * events, queued writes and the stale edits not yet written again from the
 * replica, and ends its tail. Each write never sent, and each edit, it
 * discards has outcome "lost" with reason "tenant_left" in the next poll
 * reply; a sent write waits for its verdict and gets its outcome (see
 * qv_client_poll); outcomes already kept for the tenant's writes are listed
 * as well, and an edit written again keeps its "rebased" outcome. The next
 * process takes its tenants from the "tenants" bucket again; a tenant the
 * replica holds that the bucket no longer names is left this way at that
 * process's first sync, before any stream is read.
 *
 * Answers {"tenants":[...]}, as qv_client_join. A tenant not held changes
 * nothing. Errors: NullArgument, database failures, OutOfMemory.
 *
 * Waits: on the database, and on the server for new consumers of the
 * streams it still reads (at most 5 s a request). */
QV_EXPORT char* qv_client_leave(uint64_t handle, const char* tenant);

#ifdef __cplusplus
}
#endif

#endif /* QVCORE_H */

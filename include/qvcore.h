/*
 * qvcore.h: the C interface of libqvcore.
 *
 * libqvcore keeps a local database replica (SQLite built in; PostgreSQL or
 * DuckDB loaded at run time) in step with server-side tables reached over
 * NATS with JetStream. A host drives it only through the functions below.
 *
 * Rules every function follows:
 *  - Text arguments are NUL-terminated UTF-8 and may be NULL.
 *  - A client is named by an opaque 64-bit handle; 0 is never a valid handle.
 *  - Functions returning char* hand over a fresh NUL-terminated string (a JSON
 *    document, except the grammar hash and the credentials text) that the host
 *    releases with qv_free(). NULL means memory ran out. Failures answer a JSON
 *    object {"error": <name>} (sometimes with "detail").
 *  - qv_last_error() returns text owned by the library, valid until the next
 *    qv_client_connect on the same thread; never pass it to qv_free().
 *  - Calls on one handle run one at a time: a call made from another thread
 *    while one runs waits for it. qv_client_wake, qv_client_revoked and
 *    qv_client_live never wait. qv_client_wake ends a poll's wait, and a
 *    request's wait with {"error":"Interrupted"}. qv_client_close and
 *    qv_client_wipe wake a running poll or request, wait for the running
 *    call to end, and then make a waiting call answer
 *    {"error":"UnknownHandle"}. Different handles are independent.
 *  - A wait in milliseconds too long to count (UINT64_MAX) waits until woken.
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

/* Frame: no client needed. */
QV_EXPORT int qv_abi_version(void);
QV_EXPORT void qv_free(char* p);
QV_EXPORT const char* qv_last_error(void);
QV_EXPORT char* qv_grammar_json(void);
QV_EXPORT char* qv_grammar_hash(void);
/* Calls a planning function by name with a JSON argument object; NULL only
 * when memory ran out. */
QV_EXPORT char* qv_call(const char* fn_name, const char* args_json);

/* Identity: a new user key pair, and a NATS credentials text. */
QV_EXPORT char* qv_create_user(void);
QV_EXPORT char* qv_creds_file_text(const char* jwt, const char* seed);

/* Clients. qv_client_connect answers 0 on failure and sets qv_last_error(). */
QV_EXPORT uint64_t qv_client_connect(const char* opts_json);
QV_EXPORT int qv_client_close(uint64_t handle);
QV_EXPORT int qv_client_wipe(uint64_t handle);
QV_EXPORT int qv_client_live(void);
QV_EXPORT int qv_client_revoked(uint64_t handle);
QV_EXPORT int qv_client_wake(uint64_t handle);
QV_EXPORT char* qv_client_poll(uint64_t handle, uint64_t wait_ms);
QV_EXPORT char* qv_client_sync(uint64_t handle);
QV_EXPORT char* qv_client_flush_outbox(uint64_t handle, uint64_t wait_ms);
QV_EXPORT char* qv_client_query(uint64_t handle, const char* sql, const char* params_json);
QV_EXPORT char* qv_client_mutate(uint64_t handle, const char* table, const char* op, const char* key_json,
                                 const char* values_json);
QV_EXPORT char* qv_client_mutate_at(uint64_t handle, const char* table, const char* op, const char* key_json,
                                    const char* values_json, const char* version);
QV_EXPORT char* qv_client_stamp(uint64_t handle);
QV_EXPORT char* qv_client_ingest(uint64_t handle, const char* table, const char* answer_json, const char* scope_json);
QV_EXPORT char* qv_client_request(uint64_t handle, const char* subject, const char* payload_json, uint64_t timeout_ms);
QV_EXPORT char* qv_client_reply(uint64_t handle, uint64_t id, const char* answer_json);
QV_EXPORT char* qv_client_serve(uint64_t handle, const char* opts_json);
QV_EXPORT char* qv_client_join(uint64_t handle, const char* tenant);
QV_EXPORT char* qv_client_leave(uint64_t handle, const char* tenant);

#ifdef __cplusplus
}
#endif

#endif /* QVCORE_H */

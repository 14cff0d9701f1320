// qv_client_mutate, qv_client_mutate_at and qv_client_query: the host's
// writes through the sync client and its read-only queries on the replica.
#include <string>

#include "capi/client_call.h"
#include "client/error.h"
#include "core/classify.h"
#include "qvcore.h"

namespace qv::capi {
namespace {

// Parses the host's texts first, so a malformed key or values text is answered before the client
// is asked to write anything. The parser's own error name goes into the reply.
char* mutateJson(client::SyncClient& c, const char* table, const char* op, const char* key_json,
                 const char* values_json, const char* version) {
  auto key = json::parse(key_json);
  if (!key) return errJson(json::parseErrorName(key.error()));
  std::optional<json::Value> values;
  // Null and the empty text both mean no values and reach mutateAt as a null pointer. The text
  // "null" is different: it parses, so a pointer to a JSON null is passed.
  if (values_json != nullptr && values_json[0] != '\0') {
    auto parsed = json::parse(values_json);
    if (!parsed) return errJson(json::parseErrorName(parsed.error()));
    values = std::move(*parsed);
  }
  std::optional<std::string_view> given;
  // Only a null pointer counts as no version; an empty string is still handed on as a given one.
  if (version != nullptr) given = version;
  auto id = c.mutateAt(table, op, *key, values ? &*values : nullptr, given);
  if (!id) return errReply(c, id.error());
  json::Object reply;
  reply.append("msgId", json::Value(std::move(*id)));
  // Going through the JSON writer escapes the id, and dupeZ gives the host a copy it can release
  // with qv_free.
  return dupeZ(json::toString(json::Value(std::move(reply))));
}

char* queryJson(client::SyncClient& c, const char* sql, const char* params_json) {
  // A writing statement is refused as such, whatever its parameters hold.
  if (!core::isReadOnlySql(sql)) return errJson("ReadOnlyQuery");
  std::optional<json::Value> params;
  // As with values above, null or empty text means no parameters at all.
  if (params_json != nullptr && params_json[0] != '\0') {
    auto parsed = json::parse(params_json);
    if (!parsed) return errJson(json::parseErrorName(parsed.error()));
    params = std::move(*parsed);
  }
  // Written in place and handed over as it is: no copy of a large reply.
  platform::HeapText reply;
  auto done = c.query(sql, params ? &*params : nullptr, reply);
  if (!done) {
    const client::Error& e = done.error();
    // These failures concern the statement itself, so the reply adds the message text as "detail".
    // That text is arbitrary, so it goes through errJsonDetail, which escapes it.
    if (e.is("PrepareFailed") || e.is("BindFailed") || e.is("StepFailed")) {
      return errJsonDetail(e.name(), c.ro->errMsg());
    }
    return errJson(e.name());
  }
  // Ownership moves to the host here, which frees the text with qv_free.
  return reply.release();
}

}  // namespace
}  // namespace qv::capi

extern "C" {

QV_EXPORT char* qv_client_mutate_at(uint64_t handle, const char* table, const char* op, const char* key_json,
                                    const char* values_json, const char* version) {
  return qv::capi::withClient(handle, [&](qv::client::SyncClient& c) -> char* {
    // A missing required argument answers NULL rather than an error document.
    if (table == nullptr || op == nullptr || key_json == nullptr) return nullptr;
    return qv::capi::mutateJson(c, table, op, key_json, values_json, version);
  });
}

QV_EXPORT char* qv_client_mutate(uint64_t handle, const char* table, const char* op, const char* key_json,
                                 const char* values_json) {
  // The null version makes this the same write as qv_client_mutate_at with none given.
  return qv_client_mutate_at(handle, table, op, key_json, values_json, nullptr);
}

QV_EXPORT char* qv_client_query(uint64_t handle, const char* sql, const char* params_json) {
  return qv::capi::withClient(handle, [&](qv::client::SyncClient& c) -> char* {
    if (sql == nullptr) return nullptr;
    return qv::capi::queryJson(c, sql, params_json);
  });
}

}  // extern "C"

// qv_client_ingest: an answer's rows written into a local table.
#include <optional>
#include <string>

#include "capi/client_call.h"
#include "client/error.h"
#include "qvcore.h"

extern "C" {

QV_EXPORT char* qv_client_ingest(uint64_t handle, const char* table, const char* answer_json, const char* scope_json) {
  return qv::capi::withClient(handle, [&](qv::client::SyncClient& c) -> char* {
    // Tested inside the call frame, so a dead handle is answered first. A null argument gives a
    // null pointer, not an error reply, and callers must test for it.
    if (table == nullptr || answer_json == nullptr) return nullptr;
    auto answer = qv::json::parse(answer_json);
    if (!answer) return qv::capi::errJson("MalformedAnswer");
    std::optional<qv::json::Value> scope;
    // A null and an empty scope text both mean no scope, and ingest then gets a null pointer.
    if (scope_json != nullptr && scope_json[0] != '\0') {
      auto parsed = qv::json::parse(scope_json);
      if (!parsed) return qv::capi::errJson("MalformedScope");
      scope = std::move(*parsed);
    }
    std::string detail;
    auto applied = c.ingest(table, *answer, scope ? &*scope : nullptr, detail);
    if (!applied) {
      // ingest may fill `detail` on failure; when it does, the reply carries it beside the error
      // name.
      if (!detail.empty()) return qv::capi::errJsonDetail(applied.error().name(), detail);
      return qv::capi::errJson(applied.error().name());
    }
    return qv::capi::dupeZ("{\"applied\":" + std::to_string(*applied) + "}");
  });
}

}  // extern "C"

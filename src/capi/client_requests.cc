// qv_client_request, qv_client_reply and qv_client_serve: the host's
// requests over NATS, its answers to the requests it serves, and the start
// of serving named queries.
#include <string>

#include "capi/call_args.h"
#include "capi/client_call.h"
#include "client/error.h"
#include "qvcore.h"

namespace qv::capi {
namespace {

// A document of one member holding an unsigned number.
char* countJson(std::string_view key, uint64_t n) {
  // The key goes in without escaping, so it has to be a plain word like the two fixed ones passed
  // here; countJson("replied", 7) gives {"replied":7}.
  std::string text = "{\"";
  text.append(key).append("\":").append(std::to_string(n)).append("}");
  return dupeZ(text);
}

// Refuses bad options one step at a time, each with its own error name, so c.serve is reached only
// with a parsed object and two non-empty lists.
char* serveJson(client::SyncClient& c, const char* opts_json) {
  if (opts_json == nullptr) return errJson("NoOptions");
  auto opts = json::parse(opts_json);
  if (!opts) return errJson("BadJson");
  if (!opts->isObject()) return errJson("NotAnObject");
  // The views here and in queue point into opts, so opts has to outlive the c.serve call below.
  const std::vector<std::string_view> tenants = strArrField(*opts, "tenants");
  const std::vector<std::string_view> queries = strArrField(*opts, "queries");
  if (tenants.empty() || queries.empty()) return errJson("NothingToServe");
  std::string_view queue = textField(*opts, "queue");
  // A host that names no queue gets the fixed name "qv".
  if (queue.empty()) queue = "qv";
  auto n = c.serve(tenants, queries, queue);
  if (!n) return errJson(n.error().name());
  return countJson("serving", *n);
}

}  // namespace
}  // namespace qv::capi

extern "C" {

QV_EXPORT char* qv_client_request(uint64_t handle, const char* subject, const char* payload_json, uint64_t timeout_ms) {
  return qv::capi::withClient(handle, [&](qv::client::SyncClient& c) -> char* {
    if (subject == nullptr) return nullptr;
    // A null payload is sent as an empty text, while a null subject has already ended the call
    // with NULL.
    auto answer = c.request(subject, payload_json != nullptr ? payload_json : "", timeout_ms);
    if (!answer) return qv::capi::errJson(answer.error().name());
    // The answer is copied as it came, with no wrapping document around it.
    return qv::capi::dupeZ(*answer);
  });
}

// The id is the one a poll reply lists under "requests"; it comes back in {"replied":id} on
// success.
QV_EXPORT char* qv_client_reply(uint64_t handle, uint64_t id, const char* answer_json) {
  return qv::capi::withClient(handle, [&](qv::client::SyncClient& c) -> char* {
    if (answer_json == nullptr) return qv::capi::errJson("NoAnswer");
    // The answer text is not parsed here; it goes to the client as the host wrote it.
    if (auto r = c.reply(id, answer_json); !r) return qv::capi::errJson(r.error().name());
    return qv::capi::countJson("replied", id);
  });
}

QV_EXPORT char* qv_client_serve(uint64_t handle, const char* opts_json) {
  return qv::capi::withClient(handle,
                              [&](qv::client::SyncClient& c) -> char* { return qv::capi::serveJson(c, opts_json); });
}

}  // extern "C"

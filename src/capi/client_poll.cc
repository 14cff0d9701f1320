// qv_client_poll, qv_client_sync and qv_client_flush_outbox: the calls that
// drive a client's work, with the handle's bookkeeping around each step (the
// server clock, the JWT renewal, the purge) and their reply documents.
#include <string>

#include "capi/client_call.h"
#include "capi/client_clock.h"
#include "client/error.h"
#include "client/waits.h"
#include "nats/connection.h"
#include "qvcore.h"

namespace qv::capi {
namespace {

json::Value count(uint64_t n) { return json::Value(static_cast<long long>(n)); }

json::Value names(const std::vector<std::string>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const std::string& name : list) out.emplace_back(name);
  return json::Value(std::move(out));
}

json::Value unseededJson(const client::SyncClient& c) {
  json::Array out;
  for (const auto& [table, why] : c.unseeded) {
    json::Object entry;
    entry.append("table", json::Value(table));
    entry.append("reason", json::Value(why.reason));
    if (!why.detail.empty()) entry.append("detail", json::Value(why.detail));
    out.emplace_back(std::move(entry));
  }
  return json::Value(std::move(out));
}

// The gaps the seeding pass holds open, each with the tables that read its
// stream and miss what it dropped.
json::Value gappedJson(const client::SyncClient& c) {
  json::Array out;
  for (const auto& [stream, gap] : c.open_gaps) {
    const std::vector<std::string> tables = c.tablesReading(stream);
    if (tables.empty()) continue;  // no longer read: the next pass forgets it
    json::Object entry;
    entry.append("stream", json::Value(stream));
    entry.append("tables", names(tables));
    out.emplace_back(std::move(entry));
  }
  return json::Value(std::move(out));
}

// A JSON text as its value; an empty or unreadable text is null.
json::Value embedded(std::string_view text) {
  if (text.empty()) return json::Value();
  auto parsed = json::parse(text);
  return parsed ? std::move(*parsed) : json::Value();
}

char* pollJson(client::SyncClient& c, const client::PollReport& report) {
  // Kept outcomes that cannot be read now stay kept for a later reply.
  auto kept = c.unlistedOutcomes();
  json::Array outcomes;
  if (kept) {
    outcomes.reserve(kept->size());
    for (const client::KeptOutcome& o : *kept) outcomes.push_back(embedded(o.text));
  }
  json::Array requests;
  requests.reserve(report.requests.size());
  for (const client::Request& r : report.requests) {
    json::Object entry;
    entry.append("id", count(r.id));
    entry.append("tenant", json::Value(r.tenant));
    entry.append("name", json::Value(r.name));
    entry.append("payload", embedded(r.payload));
    requests.emplace_back(std::move(entry));
  }
  json::Object doc;
  doc.append("applied", count(report.applied));
  doc.append("outcomes", json::Value(std::move(outcomes)));
  doc.append("pending", count(c.pendingCount()));
  doc.append("settled", count(report.settled));
  doc.append("changed_tables", names(report.changed_tables));
  doc.append("seeded", names(report.seeded));
  doc.append("unseeded", unseededJson(c));
  doc.append("requests", json::Value(std::move(requests)));
  doc.append("unreadable", names(report.unreadable));
  doc.append("gapped", gappedJson(c));
  char* reply = dupeZ(json::toString(json::Value(std::move(doc))));
  // Listed only once the reply holding them exists; they leave the replica
  // when the host's next call on the handle begins.
  if (reply != nullptr && kept && !kept->empty()) c.markListed(kept->back().id);
  return reply;
}

// The server's last refusal of the credentials, if any.
std::optional<nats::Error> authRefusal(client::SyncClient& c) {
  if (c.t == nullptr) return std::nullopt;
  return c.t->conn().finalAuthError();
}

char* pollReply(uint64_t handle, SyncBox& box, uint64_t wait_ms) {
  syncClockOffset(box);
  maybeRenew(box, false);
  if (purgeIfAsked(handle, box)) return errJson("Revoked");
  client::SyncClient& c = *box.c;
  auto report = c.poll(wait_ms);
  if (report) return pollJson(c, *report);
  const std::optional<nats::Error> refused = authRefusal(c);
  if (refused == nats::Error::AuthorizationViolation || refused == nats::Error::AuthExpired) {
    // The next reconnect then presents a fresh JWT.
    maybeRenew(box, true);
  }
  if (purgeIfAsked(handle, box)) return errJson("Revoked");
  if (refused) return errJson(nats::errorName(*refused));
  return errReply(c, report.error());
}

char* syncReply(uint64_t handle, SyncBox& box) {
  client::SyncClient& c = *box.c;
  auto report = c.syncOnce();
  if (!report) {
    if (purgeIfAsked(handle, box)) return errJson("Revoked");
    return errReply(c, report.error());
  }
  json::Object doc;
  doc.append("tenant", json::Value(report->tenant));
  doc.append("tenants", names(report->tenants));
  doc.append("principal", json::Value(c.opts.principal));
  doc.append("first", json::Value(report->first));
  doc.append("unseeded", unseededJson(c));
  doc.append("unreadable", names(report->unreadable));
  return dupeZ(json::toString(json::Value(std::move(doc))));
}

char* flushReply(client::SyncClient& c, uint64_t wait_ms) {
  auto report = c.flush(client::boundedWaitMs(wait_ms));
  if (!report) return errReply(c, report.error());
  const client::VerdictCounts& v = c.verdict_counts;
  json::Object verdicts;
  verdicts.append("accepted", count(v.accepted));
  verdicts.append("stale", count(v.stale));
  verdicts.append("rejected", count(v.rejected));
  verdicts.append("row_deleted", count(v.row_deleted));
  verdicts.append("failed", count(v.failed));
  verdicts.append("rate_limited", count(v.rate_limited));
  verdicts.append("other", count(v.other));
  json::Object doc;
  doc.append("sent", count(report->sent));
  doc.append("settled", count(report->settled));
  doc.append("verdicts", json::Value(std::move(verdicts)));
  return dupeZ(json::toString(json::Value(std::move(doc))));
}

}  // namespace
}  // namespace qv::capi

extern "C" {

QV_EXPORT char* qv_client_poll(uint64_t handle, uint64_t wait_ms) {
  return qv::capi::withBox(handle, [&](qv::capi::SyncBox& box) { return qv::capi::pollReply(handle, box, wait_ms); });
}

QV_EXPORT char* qv_client_sync(uint64_t handle) {
  return qv::capi::withBox(handle, [&](qv::capi::SyncBox& box) { return qv::capi::syncReply(handle, box); });
}

QV_EXPORT char* qv_client_flush_outbox(uint64_t handle, uint64_t wait_ms) {
  return qv::capi::withClient(handle, [&](qv::client::SyncClient& c) { return qv::capi::flushReply(c, wait_ms); });
}

}  // extern "C"

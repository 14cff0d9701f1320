// Heartbeats: one entry per tenant in the live bucket, telling the server
// that this client is alive and how far it has read each change stream.
// A plain publish, nothing awaited; the callers log a failure and go on.
#include "core/heartbeat.h"

#include <algorithm>

#include "client/names.h"
#include "client/sync_client.h"

namespace qv::client {
namespace {

constexpr std::string_view kNoPending = ",\"pending\":{}}";

}  // namespace

std::string SyncClient::heartbeatSubject(std::string_view tenant_name) const {
  std::string subject;
  if (opts.js_domain) subject.append("$JS.").append(*opts.js_domain).append(".API.");
  subject.append("$KV.").append(kv_live).append(".").append(tenant_name).append(".").append(opts.principal);
  return subject;
}

Res<void> SyncClient::heartbeatIfDue() {
  if (opts.heartbeat_ms == 0 || tenant.empty()) return {};
  const int64_t now = wall_ms();
  // Signed: a clock that went back waits until the interval has passed again.
  if (last_heartbeat_ms != 0 && now - last_heartbeat_ms < static_cast<int64_t>(opts.heartbeat_ms)) return {};
  if (!t) return fail(Code::NotConnected);
  return guardAlloc([&]() -> Res<void> {
    auto streams = cdcStreams();
    if (!streams) return unexpected(streams.error());
    std::vector<std::string_view> names;
    std::vector<uint64_t> seqs;
    std::vector<std::optional<uint64_t>> counts;
    for (const std::string& stream : *streams) {
      auto seq = storedSeq(stream);
      if (!seq) return unexpected(seq.error());
      names.push_back(stream);
      seqs.push_back(*seq);
      const uint64_t* known = last_pending.find(stream);
      counts.push_back(known != nullptr ? std::optional<uint64_t>(*known) : std::nullopt);
    }
    const bool anyKnown = std::any_of(counts.begin(), counts.end(), [](const auto& n) { return n.has_value(); });
    for (const std::string& name : tenants.empty() ? open_tenants : tenants) {
      // A name that is no single token would write another key of the bucket.
      if (subjectTokenProblem(name) != nullptr) continue;
      auto payload = core::heartbeatPayload(opts.principal, name, now, names, seqs, counts);
      if (!payload) return fail(payload.error());
      // The live entry leaves "pending" out until some count is known; the
      // core's payload always writes the member.
      if (!anyKnown && payload->ends_with(kNoPending)) {
        payload->replace(payload->size() - kNoPending.size(), kNoPending.size(), "}");
      }
      if (auto sent = t->publishCore(heartbeatSubject(name), *payload); !sent) return fail(sent.error());
    }
    last_heartbeat_ms = now;
    return {};
  });
}

}  // namespace qv::client

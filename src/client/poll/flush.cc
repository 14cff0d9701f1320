// The explicit flush, and the writes still waiting for their verdicts that
// every poll reply counts.
#include <algorithm>

#include "client/sync_client.h"

namespace qv::client {

Res<FlushReport> SyncClient::flush(uint64_t wait_ms) {
  if (auto r = refuseIfRevoked(); !r) return unexpected(r.error());
  FlushReport report;
  auto sent = flushOutbox();
  if (!sent) return unexpected(sent.error());
  report.sent = *sent;
  // A flush asks again for the verdicts of the sent writes of reset tables,
  // as it does for the queued ones it would send again; its drain looks
  // them up.
  if (auto r = lookUpUnsettled(); !r) return unexpected(r.error());
  const uint64_t per_msg_ms = std::clamp<uint64_t>(wait_ms, 1, 250);
  auto settled = drainVerdictsWith(wait_ms, per_msg_ms);
  if (!settled) return unexpected(settled.error());
  report.settled = *settled;
  drainRebase();
  // Cut by a close: what was not sent stays queued for the next process.
  if (ending()) return fail(nats::Error::Interrupted);
  return report;
}

uint64_t SyncClient::pendingCount() {
  // Sent writes of a table dropped or emptied still wait for their verdicts.
  const uint64_t unsettled_writes = unsettled.ids.size();
  // Before the first sync the table does not exist: that is 0, not an error.
  auto rows = ledger.outboxRows(*st);
  return rows ? *rows + unsettled_writes : unsettled_writes;
}

}  // namespace qv::client

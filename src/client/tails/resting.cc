// Resting tails: a stream whose batch the database could not store (a full
// disk, a lock held elsewhere) has its tail dropped, since the batch stays
// unacknowledged and a tail that pulled on would deliver what follows it.
// What was admitted and not applied is kept, and each poll applies it again
// before anything else of the stream: while the database keeps failing, the
// server makes no consumer and delivers nothing again, and once it takes the
// batch the stream's tail opens anew from the position it reached.
#include "client/names.h"
#include "client/sync_client.h"
#include "platform/log.h"

namespace qv::client {

void SyncClient::restTail(std::string_view stream, const Error& err, std::vector<jetstream::JetStreamMessage> batch) {
  dropTail(stream);
  resetFlow(stream);
  if (batch.empty()) return;
  const size_t kept = batch.size();
  try {
    resting.put(stream, Resting{std::move(batch)});
  } catch (const std::bad_alloc&) {
    return;  // the next poll opens a new tail, which delivers the batch again
  }
  log::info(log::Scope::Libqv, "{s}: {d} message(s) kept after {s} \xe2\x80\x94 applied again before the next pull",
            {printableName(stream), kept, log::Arg::error(err.name())});
}

}  // namespace qv::client

// Delivery admission: before a fetched batch is applied, keep what the
// replica still lacks, acknowledge once what it already holds, skip what a
// replaced consumer still delivers, and stop at a delivery lost in transit
// (the consumer sequence jumps), so the caller can reopen from the position.
#include "client/switches.h"
#include "client/sync_client.h"
#include "platform/log.h"

namespace qv::client {

Res<Flow*> SyncClient::flowFor(std::string_view stream) {
  return guardAlloc([&]() -> Res<Flow*> { return &flows.at(stream); });
}

void SyncClient::resetFlow(std::string_view stream) {
  if (Flow* f = flows.find(stream)) *f = Flow{};
}

Res<std::vector<jetstream::JetStreamMessage>> SyncClient::admit(std::string_view stream, std::string_view consumer,
                                                                std::span<jetstream::JetStreamMessage> messages) {
  auto flow = flowFor(stream);
  if (!flow) return unexpected(flow.error());
  Flow& f = **flow;
  if (f.consumer != consumer) {
    auto copied = guardAlloc([&]() -> Res<void> {
      f.consumer.assign(consumer);
      return {};
    });
    if (!copied) return unexpected(copied.error());
    f.cseq = 0;
    f.gap = false;
  }
  auto position = storedSeq(stream);
  if (!position) return unexpected(position.error());
  const uint64_t pos = *position;

  std::vector<jetstream::JetStreamMessage> keep;
  uint64_t dups = 0;
  uint64_t stragglers = 0;
  for (jetstream::JetStreamMessage& m : messages) {
    if (f.gap) break;
    const jetstream::SequencePair& seq = m.metadata.sequence;
    if (testDropDelivery()) {
      log::warning(log::Scope::Libqv, "test: delivery of seq {d} (consumer seq {d}) discarded as lost in transit",
                   {seq.stream, seq.consumer});
      continue;
    }
    if (m.metadata.consumer != consumer) {
      ++stragglers;
      continue;
    }
    if (seq.consumer > f.cseq + 1) {
      f.gap = true;
      log::warning(log::Scope::Libqv,
                   "{s}: delivery lost in transit on {s} (consumer seq {d} after {d}) \xe2\x80\x94 applying up to the "
                   "gap, then recreating the consumer from the position",
                   {stream, consumer, seq.consumer, f.cseq});
      break;
    }
    if (seq.consumer > f.cseq) f.cseq = seq.consumer;
    if (seq.stream > pos) {
      auto kept = guardAlloc([&]() -> Res<void> {
        keep.push_back(std::move(m));
        return {};
      });
      if (!kept) return unexpected(kept.error());
      continue;
    }
    // The replica holds it already: one "+ACK" stops the redelivery. A failed
    // publish leaves the flag clear for a later acknowledgement.
    (void)m.ack();
    ++dups;
  }
  if (dups + stragglers > 0) {
    tr("{s}: {d} redelivery(ies) acked, not applied; {d} straggler(s) of a dropped consumer left (position {d})",
       {stream, dups, stragglers, pos});
  }
  return keep;
}

}  // namespace qv::client

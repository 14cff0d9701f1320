// Stand-ins for the roles the poll step calls that are still being built;
// removed when they land.
#include "client/sync_client.h"

namespace qv::client {

Res<void> SyncClient::syncSchemas() { return {}; }
Res<void> SyncClient::drainSchemaWatch(std::vector<std::string>*, std::vector<std::string>*) { return {}; }
Res<void> SyncClient::gapAndSeed(std::vector<std::string>*) { return {}; }
Res<void> SyncClient::drainStream(std::string_view) { return {}; }
Res<std::vector<std::string>> SyncClient::cdcStreams() const {
  std::vector<std::string> out;
  for (const auto& [table, state] : states) {
    for (const std::string& r : state.routes) {
      if (!follows(out, r)) out.push_back(r);
    }
  }
  return out;
}
Res<jetstream::PullInbox*> SyncClient::tailInbox() { return fail(Code::NotConnected); }
Res<Tail*> SyncClient::tailFor(std::string_view) { return fail(Code::NotConnected); }
Res<void> SyncClient::reopenTail(Tail&) { return fail(Code::NotConnected); }
void SyncClient::dropTail(std::string_view) {}
TailHealth SyncClient::tailHealth(std::string_view, std::string_view, uint64_t pos, int64_t) {
  return TailHealth{TailHealth::Kind::fine, pos};
}
std::optional<size_t> SyncClient::firstHole(std::string_view, std::span<const jetstream::JetStreamMessage>, uint64_t) {
  return std::nullopt;
}
void SyncClient::markDark(std::string_view stream, const Error&) { dark.at(stream); }
bool SyncClient::isDark(std::string_view stream) const { return dark.contains(stream); }
void SyncClient::clearDark(std::string_view stream) { dark.erase(stream); }
Res<std::vector<std::string>> SyncClient::unreadableTenants() const { return std::vector<std::string>(); }
Res<Flow*> SyncClient::flowFor(std::string_view stream) { return &flows.at(stream); }
void SyncClient::resetFlow(std::string_view stream) { flows.erase(stream); }
Res<std::vector<jetstream::JetStreamMessage>> SyncClient::admit(std::string_view, std::string_view,
                                                                std::span<jetstream::JetStreamMessage> messages) {
  std::vector<jetstream::JetStreamMessage> out;
  for (auto& m : messages) out.push_back(std::move(m));
  return out;
}

}  // namespace qv::client
